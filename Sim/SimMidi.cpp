// The MIDI part of tessaro-sim. See SimMidi.h.
#include "SimMidi.h"

#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "IoApi.h"
#include "KsUser.h"
#include "MidiFilter.h"
#include "MidiPortManager.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Reads queued ahead, and the data bytes of each: after the 8-byte KSMUSICFORMAT a 64-byte frame
// has room for 56 bytes of MIDI.
constexpr ULONG kCaptureFrames = 16;
constexpr ULONG kFrameBytes = 64;

std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // High digit first, with a space between bytes: {0x90, 0x3C} becomes "90 3C".
  for (UCHAR b : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// The interface of `category` whose reference string is `reference`.
std::u16string FindMidiFilter(const GUID& category, const std::u16string& reference) {
  for (const std::u16string& path : WinKernel::DeviceInterfacePaths(&category)) {
    // The text after the last backslash must equal the reference in full, case included. Without a
    // match the result is an empty path.
    const size_t slash = path.rfind(u'\\');
    if (slash != std::u16string::npos && path.compare(slash + 1, std::u16string::npos, reference) == 0) return path;
  }
  return {};
}

// One frame of a stream request in the process's memory.
struct Frame {
  UCHAR* data;
  KSSTREAM_HEADER* header;
  OVERLAPPED* overlapped;
};

// A user process's pins on the MIDI filter, MIDI byte stream.
class MidiClient {
 public:
  // If the filter does not open, both pins stay null and Ready() is false; the destructor copes
  // with any of the three handles missing.
  explicit MidiClient(PEPROCESS process) : process_(process) {
    filter_ = CreateFileW(FindMidiFilter(KSCATEGORY_AUDIO, u"TESSARO").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (filter_ == INVALID_HANDLE_VALUE) return;
    render_ = NewPin(kMidiRenderPin);
    capture_ = NewPin(kMidiCapturePinKind2);
  }
  ~MidiClient() {
    for (HANDLE pin : {render_, capture_}) {
      if (pin == nullptr) continue;
      // Pins are stopped and closed before the frames are freed, because reads still queued refer
      // to those buffers. The filter the pins were made on is closed last.
      SetState(pin, KSSTATE_STOP);
      CloseHandle(pin);
    }
    for (const Frame& f : frames_) {
      CloseHandle(f.overlapped->hEvent);
      for (void* p : {static_cast<void*>(f.data), static_cast<void*>(f.header), static_cast<void*>(f.overlapped)}) {
        WinKernel::FreeUserMemory(p);
      }
    }
    if (filter_ != INVALID_HANDLE_VALUE) CloseHandle(filter_);
  }

  bool Ready() const { return render_ != nullptr && capture_ != nullptr; }
  // Capture runs first, so that it is already listening when the render pin sends; if it fails,
  // render is not started.
  bool Run() { return SetState(capture_, KSSTATE_RUN) && SetState(render_, KSSTATE_RUN); }

  // A write of byte-stream records {delta ms, count, bytes}, each padded to four bytes.
  void Write(const std::vector<std::pair<ULONG, Bytes>>& events) {
    Bytes records;
    for (const auto& [delta, bytes] : events) {
      // ByteCount is the unpadded size. With RunMidi's data the note takes 8 + 3 + 1 = 12 bytes
      // and the system-exclusive message 8 + 10 + 2 = 20, so the write is 32 bytes long.
      const KSMUSICFORMAT record = {delta, static_cast<ULONG>(bytes.size())};
      records.insert(records.end(), reinterpret_cast<const UCHAR*>(&record),
                     reinterpret_cast<const UCHAR*>(&record) + sizeof(record));
      records.insert(records.end(), bytes.begin(), bytes.end());
      while (records.size() % 4 != 0) records.push_back(0);
    }
    const Frame& f = NewFrame(static_cast<ULONG>(records.size()));
    std::memcpy(f.data, records.data(), records.size());
    // NewFrame leaves DataUsed at 0, right for a read; a write must say how much it holds.
    f.header->DataUsed = static_cast<ULONG>(records.size());
    DeviceIoControl(render_, IOCTL_KS_WRITE_STREAM, nullptr, 0, f.header, sizeof(KSSTREAM_HEADER), nullptr,
                    f.overlapped);
  }
  void QueueReads(ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
      // Keeps an index, since a pointer into frames_ would dangle when the vector grows.
      reads_.push_back(frames_.size());
      const Frame& f = NewFrame(kFrameBytes);
      DeviceIoControl(capture_, IOCTL_KS_READ_STREAM, nullptr, 0, f.header, sizeof(KSSTREAM_HEADER), nullptr,
                      f.overlapped);
    }
  }
  // The events of the completed capture frames, in order: {ms since RUN, bytes}.
  std::vector<std::pair<ULONG, Bytes>> Captured() const {
    std::vector<std::pair<ULONG, Bytes>> events;
    for (size_t index : reads_) {
      const Frame& f = frames_[index];
      // A timeout of 0 polls without waiting. Stopping at the first unfinished read keeps the
      // events in queue order, and as the event handles are manual-reset a later call sees the
      // same frames again, with any new ones after them.
      if (WaitForSingleObject(f.overlapped->hEvent, 0) != WAIT_OBJECT_0) break;
      KSMUSICFORMAT record;
      std::memcpy(&record, f.data, sizeof(record));
      // The first test keeps the unsigned subtraction from wrapping. A note frame with DataUsed 11
      // leaves 11 - 8 = 3, so a ByteCount up to 3 passes; a frame that fails is skipped, not
      // treated as the end.
      if (f.header->DataUsed < sizeof(record) || record.ByteCount > f.header->DataUsed - sizeof(record)) continue;
      events.push_back({record.TimeDeltaMs, Bytes(f.data + sizeof(record), f.data + sizeof(record) + record.ByteCount)});
    }
    return events;
  }

 private:
  HANDLE NewPin(ULONG id) {
    // A KSPIN_CONNECT must be followed directly in memory by its data format, hence one block with
    // 64 more bytes, the size of KSDATAFORMAT.
    auto* connect = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPIN_CONNECT) + 64));
    KSPIN_CONNECT c{};
    c.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    c.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    c.PinId = id;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    const KSDATAFORMAT format = {64, 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                                 KSDATAFORMAT_SPECIFIER_NONE};
    std::memcpy(connect, &c, sizeof(c));
    std::memcpy(connect + sizeof(c), &format, sizeof(format));
    HANDLE pin = nullptr;
    if (KsCreatePin(filter_, reinterpret_cast<PKSPIN_CONNECT>(connect), GENERIC_READ | GENERIC_WRITE, &pin) !=
        ERROR_SUCCESS) {
      // Null is the mark for a missing pin that Ready() and the destructor test.
      pin = nullptr;
    }
    WinKernel::FreeUserMemory(connect);
    return pin;
  }
  bool SetState(HANDLE pin, KSSTATE state) {
    auto* request = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPROPERTY)));
    auto* value = static_cast<KSSTATE*>(WinKernel::AllocateUserMemory(process_, sizeof(KSSTATE)));
    *request = {{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}}};
    *value = state;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(pin, IOCTL_KS_PROPERTY, request, sizeof(*request), value, sizeof(*value),
                                    &returned, nullptr);
    WinKernel::FreeUserMemory(request);
    WinKernel::FreeUserMemory(value);
    return ok != FALSE;
  }
  // The reference returned points into frames_ and holds until the next NewFrame; Write and
  // QueueReads are done with it before that. The destructor frees the blocks.
  const Frame& NewFrame(ULONG extent) {
    Frame f{static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process_, extent)),
            static_cast<KSSTREAM_HEADER*>(WinKernel::AllocateUserMemory(process_, sizeof(KSSTREAM_HEADER))),
            static_cast<OVERLAPPED*>(WinKernel::AllocateUserMemory(process_, sizeof(OVERLAPPED)))};
    *f.header = {sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, extent, 0, f.data, 0, 0};
    f.overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    frames_.push_back(f);
    return frames_.back();
  }

  PEPROCESS process_;
  HANDLE filter_ = INVALID_HANDLE_VALUE;
  HANDLE render_ = nullptr;
  HANDLE capture_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<size_t> reads_;
};

}  // namespace

int RunMidi(std::FILE* out, const SimStreamingOptions& options) {
  SimMachine machine(options.realTime);
  VirtualTessaro::Device& tessaro = machine.Tessaro();
  tessaro.SetMidiLoopback(true);
  std::fprintf(out, "\nMIDI loopback (%s time): a frame through the render pin of the MIDI filter \"Tessaro\", back "
               "through its capture pin\n", options.realTime ? "real" : "virtual");
  SimDriver driver(machine);
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  int result = 1;
  PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim MIDI client");
  {
    // Declared before the client, so the client's destructor still runs inside the process; the
    // block ends before the process is terminated.
    WinKernel::CurrentProcessScope scope(process);
    MidiClient client(process);
    if (!client.Ready() || !client.Run()) {
      std::fprintf(out, "  the pins could not be made or run\n");
    } else {
      const Bytes note = {0x90, 0x3C, 0x64};
      const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0xF8, 0x03, 0x04, 0x05, 0x06, 0xF7};
      // Reads go first, so the capture pin has frames to fill when the data returns.
      client.QueueReads(kCaptureFrames);
      client.Write({{0, note}, {5, sysex}});
      Bytes sent = note;
      for (UCHAR b : sysex) {
        // Bytes from F8 up are real-time messages and are expected apart from the rest: 3 note
        // bytes and 9 of the 10 system-exclusive ones make 12 in sent.
        if (b < 0xF8) sent.push_back(b);
      }
      Bytes received;
      Bytes realTime;
      std::vector<std::pair<ULONG, Bytes>> events;
      // Polls in steps of 1 ms of machine time, for at most 100 ms. Captured() returns all events
      // so far, so both lists are rebuilt on each pass; adding to them would double the bytes.
      for (int ms = 0; ms < 100 && received.size() < sent.size(); ++ms) {
        machine.Wait(Clock::kMillisecond);
        events = client.Captured();
        received.clear();
        realTime.clear();
        for (const auto& [delta, bytes] : events) {
          // A real-time byte comes as a message of its own, where it was sent.
          Bytes& into = bytes.size() == 1 && bytes[0] >= 0xF8 ? realTime : received;
          into.insert(into.end(), bytes.begin(), bytes.end());
        }
      }
      std::fprintf(out, "  sent:     %s, and F8 inside the system-exclusive message\n", Hex(sent).c_str());
      std::fprintf(out, "  received: %s, and %s on its own\n", Hex(received).c_str(),
                   realTime.empty() ? "nothing" : Hex(realTime).c_str());
      std::fprintf(out, "  capture frames: %zu, the first at %u ms after RUN, the last at %u ms\n", events.size(),
                   events.empty() ? 0 : events.front().first, events.empty() ? 0 : events.back().first);
      std::fprintf(out, "  USB-MIDI event packets on the OUT pipe: %zu\n", tessaro.MidiOut().size());
      const ULONGLONG dropped = driver.Adapter()->MidiPorts()->InputEventsDropped();
      std::fprintf(out, "  input messages dropped for want of room: %llu\n", static_cast<unsigned long long>(dropped));
      // Needs the same bytes in the same order, exactly one F8 apart from them, and no dropped
      // input.
      result = received == sent && realTime == Bytes{0xF8} && dropped == 0 ? 0 : 1;
    }
  }
  WinKernel::TerminateUserProcess(process);
  return result;
}
