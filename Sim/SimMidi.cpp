// The MIDI part of tessaro-sim. See SimMidi.h.
#include "SimMidi.h"
#include "SimDriver.h"
#include "SimMachine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "MidiPortManager.h"
#include "UsbAudioDevice.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

// The owners of the two streams: the output's buffers stay in the sim's
// vectors until the run ends; input is always queued and read by the sim.
class SimOutOwner final : public IMidiOutStreamOwner {
 public:
  void OnOutputDone(MidiOutPortStream*, const UCHAR*) override { ++done; }
  void OnConfigurationChanged(MidiOutPortStream*, ULONG) override {}
  ULONG done = 0;
};

class SimInOwner final : public IMidiInStreamOwner {
 public:
  LONG OnInputEvent(MidiInPortStream*, ULONGLONG, const UCHAR*, ULONG, bool) override { return 1; }
  void OnInputAvailable(MidiInPortStream*) override {}
  void OnConfigurationChanged(MidiInPortStream*, ULONG) override {}
};

std::string Hex(const std::vector<UCHAR>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (UCHAR b : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// The port names are plain ASCII product names.
std::string Narrow(const WCHAR* name) {
  std::string s;
  for (; *name != 0; ++name) s += *name < 0x80 ? static_cast<char>(*name) : '?';
  return s;
}

LONGLONG Now100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  return counter.QuadPart / frequency.QuadPart * 10'000'000LL +
         counter.QuadPart % frequency.QuadPart * 10'000'000LL / frequency.QuadPart;
}

}  // namespace

int RunMidi(std::FILE* out, const SimStreamingOptions& options) {
  int result = 1;
  {
    SimMachine machine(options.realTime);
    VirtualTessaro::Device& tessaro = machine.Tessaro();
    tessaro.SetMidiLoopback(true);

    std::fprintf(out, "\nMIDI loopback (%s time): one output stream, one input stream\n",
                 options.realTime ? "real" : "virtual");
    // The device as the loaded driver's device context has it: the engine's
    // MIDI router takes the product's MIDI configuration at start, and the
    // port manager sits on that router.
    SimDriver driver(machine);
    UsbAudioDevice* device = driver.Adapter() != nullptr ? driver.Adapter()->Device() : nullptr;
    const NTSTATUS started = driver.Started() ? STATUS_SUCCESS : driver.Status();
    if (device == nullptr) {
      std::fprintf(out, "  the driver did not load (0x%08X)\n", static_cast<unsigned>(driver.Status()));
      return 1;
    }
    MidiPortManager* manager = driver.Adapter()->MidiPorts();
    if (!NT_SUCCESS(started) || manager == nullptr) {
      std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(started));
    } else {
      const MidiConfiguration& ports = manager->Configuration();
      std::fprintf(out, "  ports: out \"%s\", in \"%s\"\n", Narrow(ports.hostToDevice.names[0]).c_str(),
                   Narrow(ports.deviceToHost.names[0]).c_str());
      SimOutOwner outOwner;
      SimInOwner inOwner;
      MidiOutPortStream* writer = manager->CreateOutputStream(&outOwner, 0);
      MidiInPortStream* reader = manager->CreateInputStream(&inOwner, 0);
      const std::vector<UCHAR> note = {0x90, 0x3C, 0x64};
      const std::vector<UCHAR> sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
      std::vector<UCHAR> sent;
      std::vector<UCHAR> received;
      if (writer != nullptr && reader != nullptr) {
        manager->SetInputStreamState(reader, true);
        const LONGLONG due = Now100ns() + 50000;  // 5 ms from now
        writer->Write(due, note.data(), static_cast<ULONG>(note.size()));
        writer->Write(due, sysex.data(), static_cast<ULONG>(sysex.size()));
        sent = note;
        sent.insert(sent.end(), sysex.begin(), sysex.end());
        for (int ms = 0; ms < 100 && received.size() < sent.size(); ++ms) {
          machine.Wait(Clock::kMillisecond);
          UCHAR bytes[64];
          ULONGLONG timestamp;
          bool isShort;
          while (reader->HasPendingEvent()) {
            const HRESULT n = reader->ReadEvent(&timestamp, bytes, sizeof bytes, &isShort);
            if (n <= 0) break;
            received.insert(received.end(), bytes, bytes + n);
          }
        }
      }
      std::fprintf(out, "  sent:     %s\n", Hex(sent).c_str());
      std::fprintf(out, "  received: %s\n", Hex(received).c_str());
      std::fprintf(out, "  USB-MIDI event packets on the OUT pipe: %zu\n", tessaro.MidiOut().size());
      result = !sent.empty() && received == sent ? 0 : 1;
      if (writer != nullptr) manager->DestroyOutputStream(writer);
      if (reader != nullptr) manager->DestroyInputStream(reader);
    }
  }
  return result;
}
