/*
 * Feeds MIDI tests with a configurable device and checks what came through it. Port tables given
 * to UseMidiPorts wait in two file-wide vectors until the adapter's factory builds a device, which
 * copies them into its MIDI configuration on start. A StreamFrame then carries one request at a
 * time from a simulated process to a pin, in that process's 32-bit or 64-bit header layout.
 * Packets the device receives are recorded under a lock and later split into bytes by cable, and
 * the fault functions compare such streams with what was written, sent or dropped.
 */
#include "MidiTest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "TestUsbDevice.h"

namespace {

// Read when a device is constructed and again when it starts, so they must be set before the plug
// and left alone until the start is over.
std::vector<MidiPortSpec> outputPorts;
std::vector<MidiPortSpec> inputPorts;

// Expects a zeroed group: names are copied without a terminator, at most kMidiPortNameChars - 1
// characters, and the zero after them ends the string.
void Fill(MidiPortGroup* group, const std::vector<MidiPortSpec>& ports) {
  group->count = static_cast<ULONG>(ports.size());
  for (size_t i = 0; i < ports.size() && i < kMaxMidiPorts; ++i) {
    group->identifiers[i] = ports[i].id;
    for (size_t c = 0; c + 1 < kMidiPortNameChars && c < ports[i].name.size(); ++c) group->names[i][c] = ports[i].name[c];
  }
}

// The product's audio side with the test's MIDI ports.
class MidiPortsDevice final : public TestUsbDevice {
 public:
  // The output port count goes to the base class here, before Start, so the factory must run after
  // the vectors are filled.
  MidiPortsDevice(AdapterLink* link, const WCHAR* path)
      : TestUsbDevice(link, path, static_cast<ULONG>(outputPorts.size())) {}

  // Both configurations are applied before StartBase, so the device starts with its ports already
  // in place.
  NTSTATUS Start() override {
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    ApplyStreamConfiguration(config);
    MidiConfiguration midi{};
    midi.key = 5;
    Fill(&midi.hostToDevice, outputPorts);
    Fill(&midi.deviceToHost, inputPorts);
    ApplyMidiConfiguration(midi);
    return StartBase();
  }
};

}  // namespace

void UseMidiPorts(std::vector<MidiPortSpec> outputs, std::vector<MidiPortSpec> inputs) {
  outputPorts = std::move(outputs);
  inputPorts = std::move(inputs);
  KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<MidiPortsDevice>);
}

KSDATAFORMAT MidiFormat(const GUID& subFormat) {
  return {sizeof(KSDATAFORMAT), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, subFormat, KSDATAFORMAT_SPECIFIER_NONE};
}

// A zero extent still allocates one byte, so the data pointer is real while the header reports an
// extent of 0.
StreamFrame::StreamFrame(Ks::UserProcess& process, ULONG extent)
    : process_(process),
      extent_(extent),
      data_(static_cast<UCHAR*>(process.Allocate(extent > 0 ? extent : 1))),
      header_(process.Allocate(sizeof(KSSTREAM_HEADER))),
      overlapped_(process.New<OVERLAPPED>()) {
  // Manual reset keeps the event signalled after a successful wait, so Done can be polled
  // repeatedly and still answer true.
  overlapped_->hEvent = process.CreateEvent(true);
}

// Rewrites the whole header on each call, clearing flags and counts of the previous request.
// Header and OVERLAPPED are shared by all submissions of this frame, so one must be complete
// before the next.
DWORD StreamFrame::Submit(HANDLE pin, ULONG code, ULONG used, LONGLONG time) {
  const bool is32 = process_.Bitness() == 32;
  const ULONG size = is32 ? sizeof(KSSTREAM_HEADER32) : sizeof(KSSTREAM_HEADER);
  if (is32) {
    *static_cast<KSSTREAM_HEADER32*>(header_) = {
        size, 0, {time, 1, 1}, 0, extent_, used, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data_)), 0};
  } else {
    *static_cast<KSSTREAM_HEADER*>(header_) = {size, 0, {time, 1, 1}, 0, extent_, used, data_, 0, 0};
  }
  return process_.IoControl(pin, code, nullptr, 0, header_, size, nullptr, overlapped_);
}

DWORD StreamFrame::Write(HANDLE pin, ULONG used, LONGLONG time) {
  return Submit(pin, IOCTL_KS_WRITE_STREAM, used, time);
}
DWORD StreamFrame::Read(HANDLE pin) { return Submit(pin, IOCTL_KS_READ_STREAM, 0, 0); }

bool StreamFrame::Done() {
  return process_.Run([&] { return WaitForSingleObject(overlapped_->hEvent, 0) == WAIT_OBJECT_0; });
}

// Does not wait: asked before completion, it returns ERROR_IO_INCOMPLETE, so call it once Done is
// true.
DWORD StreamFrame::Result(HANDLE pin) {
  return process_.Run([&] {
    DWORD bytes = 0;
    return GetOverlappedResult(pin, overlapped_, &bytes, FALSE) ? DWORD{ERROR_SUCCESS} : GetLastError();
  });
}

// The header must be read in the layout Submit wrote, since the fields lie at different offsets
// for 32-bit and 64-bit processes.
ULONG StreamFrame::DataUsed() const {
  return process_.Bitness() == 32 ? static_cast<const KSSTREAM_HEADER32*>(header_)->DataUsed
                                  : static_cast<const KSSTREAM_HEADER*>(header_)->DataUsed;
}
ULONG StreamFrame::OptionsFlags() const {
  return process_.Bitness() == 32 ? static_cast<const KSSTREAM_HEADER32*>(header_)->OptionsFlags
                                  : static_cast<const KSSTREAM_HEADER*>(header_)->OptionsFlags;
}
LONGLONG StreamFrame::PresentationTime() const {
  return process_.Bitness() == 32 ? static_cast<const KSSTREAM_HEADER32*>(header_)->PresentationTime.Time
                                  : static_cast<const KSSTREAM_HEADER*>(header_)->PresentationTime.Time;
}

std::vector<UCHAR> MusicRecords(const std::vector<std::pair<ULONG, std::vector<UCHAR>>>& events) {
  std::vector<UCHAR> out;
  for (const auto& [delta, bytes] : events) {
    // The byte count leaves out the padding. A three-byte message gives 8 + 3 = 11 bytes, then one
    // zero to reach 12, where the next record begins.
    const KSMUSICFORMAT record = {delta, static_cast<ULONG>(bytes.size())};
    const auto* r = reinterpret_cast<const UCHAR*>(&record);
    out.insert(out.end(), r, r + sizeof(record));
    out.insert(out.end(), bytes.begin(), bytes.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

// When one stream is the start of the other, the reported position is the shorter length; for
// equal streams it is their common size.
std::string MidiMismatch(const std::vector<UCHAR>& expected, const std::vector<UCHAR>& got) {
  size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
  std::ostringstream out;
  out << "expected " << expected.size() << " bytes, got " << got.size() << "; first difference at " << at;
  return out.str();
}

std::vector<std::string> MidiFaults(const MidiRecord& record) {
  std::vector<std::string> faults;
  for (size_t cable = 0; cable < record.told.size(); ++cable) {
    const std::vector<UCHAR> none;
    // A cable the device never reported counts as having received nothing, so it is a fault only
    // if its writers were told of bytes.
    const std::vector<UCHAR>& received = cable < record.received.size() ? record.received[cable] : none;
    if (received != record.told[cable]) {
      faults.push_back("cable " + std::to_string(cable) + ": " + MidiMismatch(record.told[cable], received));
    }
  }
  size_t sent = 0;
  size_t read = 0;
  for (size_t cable = 0; cable < record.sent.size(); ++cable) {
    const std::vector<UCHAR>& from = record.sent[cable];
    const std::vector<UCHAR>& got = record.read[cable];
    sent += from.size() / 3;
    read += got.size() / 3;
    // What was read came in the device's order, dropped messages left out.
    size_t at = 0;
    // Each read message is searched for from just past the previous match, so gaps are allowed but
    // going back is not. With A, B, C sent, reading A, C passes by skipping B; reading C, A fails,
    // because the search for A starts after C.
    for (size_t r = 0; r + 3 <= got.size(); r += 3) {
      while (at + 3 <= from.size() && !std::equal(got.begin() + r, got.begin() + r + 3, from.begin() + at)) at += 3;
      if (at + 3 > from.size()) {
        faults.push_back("input cable " + std::to_string(cable) + ": message " + std::to_string(r / 3) +
                         " read out of order, twice or never sent");
        // The search has used up the sent messages, so every later one would fail too; one fault
        // per cable is enough.
        break;
      }
      at += 3;
    }
    if (got.size() % 3 != 0) faults.push_back("input cable " + std::to_string(cable) + ": a message read in part");
  }
  // Balances the totals over all input cables, as the drop count is not split by cable: 10 sent
  // with 8 read needs exactly 2 dropped.
  if (read + record.dropped != sent) {
    faults.push_back(std::to_string(sent) + " input messages sent, " + std::to_string(read) + " read and " +
                     std::to_string(record.dropped) + " counted as dropped");
  }
  return faults;
}

std::string MidiFaultAfterRemoval(const std::vector<UCHAR>& told, const std::vector<UCHAR>& received) {
  // The size test comes first because std::equal would otherwise run past the end of the told
  // bytes.
  if (received.size() <= told.size() && std::equal(received.begin(), received.end(), told.begin())) return {};
  return MidiMismatch(told, received);
}

// The assertions return from this function only, so a caller has to check for a fatal failure
// before using the handles.
void MidiOpenFilterTest::OpenMidiFilter(std::vector<MidiPortSpec> outputs, std::vector<MidiPortSpec> inputs) {
  {
    // RunSeeds reuses the same fixture object, so packets of the previous seed would otherwise be
    // counted in this run.
    std::lock_guard lock(midiOutLock_);
    midiOut_.clear();
  }
  // The device's own log stops at a bound that a long soak passes.
  Tessaro().SetMidiOutRecorder([this](const std::array<UCHAR, 4>& packet) {
    std::lock_guard lock(midiOutLock_);
    midiOut_.push_back(packet);
  });
  // The ports and factory must be in place before PlugTessaro, which leads to the device being
  // made.
  UseMidiPorts(std::move(outputs), std::move(inputs));
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  // The device's filters are made by a work item: on real time the
  // machine's workers run it when they come to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Adapter() == nullptr || Adapter()->IsRebuildPending() || WinKernel::WorkItemsQueued() != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the device's filters were never made";
    // Simulated time is advanced for the driver's timers, while the real sleep below lets the
    // worker threads run; the deadline is in real time.
    AdvanceMs(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Tessaro().SetMidiLoopback(false);
  app_ = &NewProcess(64);
  control_ = app_->Open(ControlPath(), FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(control_, INVALID_HANDLE_VALUE);
  filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO, u"TESSARO"));
  ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
}

void MidiOpenFilterTest::RunSeeds(const SoakPlan& plan,
                                  const std::function<void(std::uint32_t seed, long long milliseconds)>& run) {
  // Any failure, fatal or not, ends the loop before the fixture is torn down for another seed.
  for (size_t i = 0; i < plan.seeds.size() && !HasFailure(); ++i) {
    // The test framework has already set up the fixture for the first seed and tears it down after
    // the last, so only the seeds between need it done here.
    if (i > 0) {
      TearDown();
      SetUp();
      if (HasFatalFailure()) return;
    }
    // Attaches the seed's replay text to every failure reported inside the run.
    SCOPED_TRACE(plan.Replay(plan.seeds[i]));
    run(plan.seeds[i], plan.Milliseconds());
  }
}

std::vector<std::vector<UCHAR>> MidiOpenFilterTest::DeviceBytes(ULONG cables) {
  // Bytes a USB-MIDI event packet carries, by its code index number.
  static constexpr UCHAR kBytes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
  std::vector<std::vector<UCHAR>> bytes(cables);
  std::lock_guard lock(midiOutLock_);
  for (const auto& p : midiOut_) {
    const ULONG cable = p[0] >> 4;
    // The first byte holds the cable in its high half and the code index in its low half. A packet
    // 19 90 3C 7F in hex is cable 1, code 9, so three bytes are appended; codes 0 and 1 append
    // none.
    if (cable < cables) bytes[cable].insert(bytes[cable].end(), p.begin() + 1, p.begin() + 1 + kBytes[p[0] & 0x0F]);
  }
  return bytes;
}
