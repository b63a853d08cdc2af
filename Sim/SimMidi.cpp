// The MIDI part of tessaro-sim. See SimMidi.h.
#include "SimMidi.h"
#include "SimMachine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "MidiPortManager.h"
#include "StreamingEngine.h"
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
  std::string s;
  char text[4];
  for (UCHAR b : bytes) {
    std::snprintf(text, sizeof text, "%02X", b);
    s += (s.empty() ? "" : " ") + std::string(text);
  }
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
    AdapterLink& link = machine.Link();

    std::fprintf(out, "\nMIDI loopback (%s time): one output stream, one input stream\n",
                 options.realTime ? "real" : "virtual");
    auto engine = std::make_unique<StreamingEngine>();
    engine->SetAdapterLink(&link);
    MidiRouter* router = nullptr;
    if (!NT_SUCCESS(engine->Start()) || !NT_SUCCESS(MidiRouter::Create(engine.get(), 1, &router))) {
      std::fprintf(out, "  the device or the MIDI router did not start\n");
    } else {
      MidiRouterClockSource source(router);
      auto manager = std::make_unique<MidiPortManager>(router, engine.get());
      engine->SetMidiRouter(&source);
      engine->SetMidiPortManager(manager.get());
      MidiConfiguration config{};
      config.key = 1;
      config.deviceToHost.count = 1;
      config.hostToDevice.count = 1;
      router->SetConfiguration(config);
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
      engine->Stop();
      WinKernel::RunPending();
      manager.reset();
      MidiRouter::Destroy(router);
    }
    engine->Stop();
    WinKernel::RunPending();
    // As at removal: a work item the clock queued, and the last completions,
    // hold the remove lock until they let go of the engine.
    machine.WaitForRemoveLock();
    engine.reset();
  }
  return result;
}
