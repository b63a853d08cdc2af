// Received MIDI IN transfers of any length and content, taken apart into
// packets as the engine does and delivered to the client input streams of two
// ports, with reads of varying sizes in between: only whole packets are
// read, no read returns more than it was given room for, time stamps never
// go back, a stream with nothing readable holds nothing, and nothing is left
// over once the streams are closed (the kernel stand-in aborts on a leak).
//
// Input: byte 0 chooses the read sizes and how often the reader reads; the
// rest is the transfer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MidiOutEvent.h"
#include "MidiPortManager.h"
#include "UsbMidiPacketReader.h"
#include "WinKernel.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class NullEngine final : public IMidiRouterEngine {
 public:
  void SetMidiActive(LONG) override {}
  bool IsClockActive() override { return false; }
  void OnMidiConfigurationChanged(const MidiConfiguration&) override {}
};

// Queues everything; the fuzzer reads it.
class QueueingOwner final : public IMidiInStreamOwner {
 public:
  LONG OnInputEvent(MidiInPortStream*, ULONGLONG, const UCHAR*, ULONG length, bool) override {
    Check(length >= 1 && length <= 3);
    return 1;
  }
  void OnInputAvailable(MidiInPortStream*) override {}
  void OnConfigurationChanged(MidiInPortStream*, ULONG) override {}
};

// Reads up to `count` messages, checking each.
void ReadSome(MidiInPortStream* stream, ULONG size, int count, ULONGLONG* last) {
  std::vector<UCHAR> buffer(size);
  for (int i = 0; i < count && stream->HasPendingEvent(); ++i) {
    ULONGLONG t = 0;
    bool isShort = false;
    const HRESULT n = stream->ReadEvent(&t, buffer.data(), size, &isShort);
    if (n == E_INVALIDARG) {
      Check(isShort == false && size < 3);  // a short message larger than the buffer stays
      return;
    }
    Check(n >= 0 && static_cast<ULONG>(n) <= size);
    if (isShort) Check(n >= 1 && n <= 3);
    Check(t >= *last);
    *last = t;
  }
}

void Run(const UCHAR* data, size_t size) {
  const UCHAR options = data[0];
  const ULONG readSize = 1 + (options & 0x0F) * (options & 0x10 ? 64 : 1);
  const int readEvery = 1 + ((options >> 5) & 7);
  std::vector<UCHAR> transfer(data + 1, data + size);  // exactly the transfer's length

  NullEngine engine;
  MidiRouter* router = nullptr;
  Check(NT_SUCCESS(MidiRouter::Create(&engine, 1, &router)));
  MidiConfiguration config{};
  config.key = 1;
  config.deviceToHost.count = 2;
  config.hostToDevice.count = 1;
  Check(router->SetConfiguration(config) == S_OK);
  {
    MidiPortManager manager(router, &engine);
    QueueingOwner owner;
    MidiInPortStream* streams[2] = {manager.CreateInputStream(&owner, 0), manager.CreateInputStream(&owner, 1)};
    ULONGLONG last[2] = {};
    for (MidiInPortStream* s : streams) {
      Check(s != nullptr);
      manager.SetInputStreamState(s, true);
    }
    UsbMidiPacketReader reader(transfer.empty() ? nullptr : transfer.data(), static_cast<ULONG>(transfer.size()));
    UsbMidiInEvent e;
    size_t packets = 0;
    LONGLONG timestamp = 1000;
    while (reader.Next(&e)) {
      const UCHAR* raw = transfer.data() + packets * 4;
      Check(e.cable == raw[0] >> 4 && e.event[0] == (raw[0] & 0x0F));
      Check(std::memcmp(e.event + 1, raw + 1, 3) == 0);
      Check(UsbMidiEventLength(e.event) <= 3);
      Check(manager.DeliverInput(config.key, timestamp, e.cable, e.event) == 0);
      timestamp += (raw[1] & 1) * 10000;
      ++packets;
      if (packets % readEvery == 0) {
        for (int p = 0; p < 2; ++p) ReadSome(streams[p], readSize, 2, &last[p]);
      }
    }
    Check(packets == transfer.size() / 4 && reader.PartialBytes() == transfer.size() % 4);
    for (int p = 0; p < 2; ++p) {
      ReadSome(streams[p], readSize, 1 << 20, &last[p]);
      if (readSize < 3 || streams[p]->HasPendingEvent()) continue;
      // Nothing readable means nothing left: no message hides behind an
      // entry that has nothing to read.
      UCHAR buffer[4];
      ULONGLONG t;
      bool isShort;
      for (int k = 0; k < 2; ++k) Check(streams[p]->ReadEvent(&t, buffer, sizeof buffer, &isShort) == 0);
    }
    for (MidiInPortStream* s : streams) manager.DestroyInputStream(s);
  }
  MidiRouter::Destroy(router);
  // A leftover of any kind is reported, which aborts.
  WinKernel::CheckTeardown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  WinKernel::ResetMachine();
  Run(data, size);
  return 0;
}
