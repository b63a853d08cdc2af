// Arbitrary WRITE requests of the control filter's MIDI client set on a
// device with two virtual output ports (looped back), from a 64-bit and a
// 32-bit process: any port, any length against the buffer given (shorter,
// longer, none), and any bytes. A buffer is either handed back at once or
// held until the device has sent it; nothing outside it is read or written.
//
// Input: byte 0 picks the process (bit 0), the port (bits 1-2: 0, 1, 2 not
// open, 40) and how the length relates to the bytes (bits 3-4: equal, 0,
// one more than mapped memory, the u32 in bytes 1-4); the rest are the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../support/TestUsbDevice.h"
#include "MidiClientProperties.h"
#include "MidiFuzzMachine.h"
#include "StreamConfiguration.h"

namespace {

// The product's audio with MIDI ports {0, -1, -2} each way.
class VirtualPortsDevice final : public TestUsbDevice {
 public:
  VirtualPortsDevice(AdapterLink* link, const WCHAR* path) : TestUsbDevice(link, path, 3) {}
  NTSTATUS Start() override {
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    ApplyStreamConfiguration(config);
    MidiConfiguration midi{};
    midi.key = 5;
    for (MidiPortGroup* group : {&midi.hostToDevice, &midi.deviceToHost}) {
      group->count = 3;
      group->identifiers[0] = 0;
      group->identifiers[1] = -1;
      group->identifiers[2] = -2;
    }
    ApplyMidiConfiguration(midi);
    return StartBase();
  }
};

struct Machine : MidiFuzzMachine {
  Machine() : MidiFuzzMachine(&CreateTestUsbDevice<VirtualPortsDevice>) {
    for (int i = 0; i < 2; ++i) {
      controls[i] = Open(i, Path(KSCATEGORY_TOPOLOGY, kSystemGuidText));
      for (ULONG port : {0u, 1u}) {
        Property(i, controls[i], KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, KSPROPERTY_TYPE_SET,
                 &port, sizeof(port));
        Property(i, controls[i], KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, KSPROPERTY_TYPE_SET,
                 &port, sizeof(port));
      }
    }
  }
  HANDLE controls[2] = {};
};

Machine& TheMachine() {
  static Machine* machine = new Machine;  // lives as long as the fuzzing process
  return *machine;
}

constexpr ULONG kPorts[] = {0, 1, 2, 40};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > 70000) return 0;
  Machine& m = TheMachine();
  const int which = data[0] & 1;
  const ULONG port = kPorts[(data[0] >> 1) & 3];
  const std::size_t bytes = size - 5;
  PEPROCESS process = m.processes[which];
  auto* buffer = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, bytes + 1));
  std::memcpy(buffer, data + 5, bytes);
  const std::size_t mapped = (bytes + 1 + 4095) & ~std::size_t{4095};
  ULONG length = static_cast<ULONG>(bytes);
  switch ((data[0] >> 3) & 3) {
    case 1: length = 0; break;
    case 2: length = static_cast<ULONG>(mapped + 1); break;
    case 3: std::memcpy(&length, data + 1, sizeof(length)); break;
    default: break;
  }
  MidiWriteData write{port, 0, 0, length, 0};
  const ULONG64 address = reinterpret_cast<ULONG64>(buffer);
  std::memcpy(&write.buffer, &address, which == 1 ? 4 : 8);
  m.Property(which, m.controls[which], KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE, KSPROPERTY_TYPE_SET, &write,
             sizeof(write));
  // The device sends what was written (and the loopback fills the input
  // rings, which keep the newest); held buffers come back.
  Clock::AdvanceBy(20 * Clock::kMillisecond);
  // Whatever is still held goes back before the buffer is freed.
  for (ULONG p : {0u, 1u}) {
    m.Property(which, m.controls[which], KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT,
               KSPROPERTY_TYPE_SET, &p, sizeof(p));
    m.Property(which, m.controls[which], KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT,
               KSPROPERTY_TYPE_SET, &p, sizeof(p));
  }
  WinKernel::FreeUserMemory(buffer);
  return 0;
}
