// Arbitrary frames written to the MIDI render pins of the product's MIDI
// filter, MIDI byte stream and DirectMusic, from a 64-bit and a 32-bit
// process: any records, byte counts, event sizes, time deltas and
// presentation times. Each frame must be complete once the pin stops (its
// events sent, dropped or refused), without a read or write outside it; a
// contract violation of the kernel stand-in or a sanitizer report is a crash.
//
// Input: byte 0 picks the process (bit 0), the DirectMusic pin (bit 1) and
// whether bytes 1-8 are the frame's presentation time (bit 2); the rest is
// the frame's data, all of it used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MidiFilter.h"
#include "MidiFuzzMachine.h"

namespace {

struct Machine : MidiFuzzMachine {
  Machine() {
    for (int i = 0; i < 2; ++i) {
      filters[i] = Open(i, Path(KSCATEGORY_RENDER, u"TESSARO"));
      pins[i][0] = Pin(i, filters[i], kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
      pins[i][1] = Pin(i, filters[i], kDirectMusicRenderPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
      for (HANDLE pin : pins[i]) SetState(i, pin, KSSTATE_RUN);
    }
  }
  HANDLE filters[2] = {};
  HANDLE pins[2][2] = {};
};

Machine& TheMachine() {
  static Machine* machine = new Machine;  // lives as long as the fuzzing process
  return *machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 8192) return 0;
  Machine& m = TheMachine();
  const int which = data[0] & 1;
  HANDLE pin = m.pins[which][(data[0] >> 1) & 1];
  if (pin == nullptr) std::abort();  // the machine did not come up
  LONGLONG time = 0;
  std::size_t at = 1;
  if ((data[0] & 4) != 0 && size >= 9) {
    std::memcpy(&time, data + 1, sizeof(time));
    at = 9;
  }
  const ULONG bytes = static_cast<ULONG>(size - at);
  PEPROCESS process = m.processes[which];
  WinKernel::CurrentProcessScope scope(process);
  auto* frame = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, bytes + 1));
  auto* header = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, sizeof(KSSTREAM_HEADER)));
  auto* overlapped = static_cast<OVERLAPPED*>(WinKernel::AllocateUserMemory(process, sizeof(OVERLAPPED)));
  std::memcpy(frame, data + at, bytes);
  overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ULONG headerSize;
  if (which == 1) {
    const KSSTREAM_HEADER32 h = {sizeof(KSSTREAM_HEADER32), 0, {time, 1, 1}, 0, bytes, bytes,
                                 static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(frame)), 0};
    std::memcpy(header, &h, sizeof(h));
    headerSize = sizeof(h);
  } else {
    const KSSTREAM_HEADER h = {sizeof(KSSTREAM_HEADER), 0, {time, 1, 1}, 0, bytes, bytes, frame, 0, 0};
    std::memcpy(header, &h, sizeof(h));
    headerSize = sizeof(h);
  }
  DeviceIoControl(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, header, headerSize, nullptr, overlapped);
  Clock::AdvanceBy(20 * Clock::kMillisecond);
  // What is not due yet still refers to the frame: stopping the pin lets go
  // of it, and then the frame must be complete.
  m.SetState(which, pin, KSSTATE_STOP);
  if (WaitForSingleObject(overlapped->hEvent, 0) != WAIT_OBJECT_0) std::abort();
  m.SetState(which, pin, KSSTATE_RUN);
  CloseHandle(overlapped->hEvent);
  WinKernel::FreeUserMemory(overlapped);
  WinKernel::FreeUserMemory(header);
  WinKernel::FreeUserMemory(frame);
  return 0;
}
