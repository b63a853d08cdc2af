// The streaming part of tessaro-sim. See SimStreaming.h.
//
// The audio stream router is not part of the machine yet: a counting router
// stands in for it, sending silence and reading what the device captures.
#include "SimStreaming.h"
#include "SimMachine.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "StreamingEngine.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

// Runs the streaming engine against the virtual device for a number of whole seconds and prints a
// line for each, then the totals. The engine hands its packets to the router, which fills output
// with silence and adds up frames, status flags and resets. RunStreaming reads those counters
// while the engine runs, which is why they are atomic, and takes the FIFO figures from the device
// itself. The router must be set before the engine starts and must outlive it.
class CountingRouter final : public IStreamRouter {
 public:
  PUCHAR FillOutputPacket(ULONG, ULONG frames, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override {
    // A frame takes 16 bytes here, so 44 frames clear 704 bytes; the buffer must have room for
    // that many.
    std::memset(buffer, 0, static_cast<size_t>(frames) * 16);
    framesOut += frames;
    return buffer;
  }
  void RemovePendingOutput(ULONG, ULONG, ULONG, PUCHAR) override {}
  LONG ProcessPeriod(const UCHAR* const*, ULONG frames, ULONG statusFlags, ULONG, ULONG leadFrames) override {
    framesIn += frames;
    // Flags gather by OR until the reporting loop takes them, so an error in one period still
    // shows at the end of its second, and a repeated one shows once.
    flags |= statusFlags;
    lead = leadFrames;
    return 0;
  }
  void Reset(bool) override { ++resets; }
  void ResetPositions(bool) override {}
  void NotifyStreamingStarts() override {}
  ULONG CurrentRate() const override { return 44100; }
  ULONG CurrentRateIndex() const override { return 0; }
  ULONG CurrentKey() const override { return 0; }

  std::atomic<ULONGLONG> framesOut{0};
  std::atomic<ULONGLONG> framesIn{0};
  std::atomic<ULONG> flags{0};
  std::atomic<ULONG> lead{0};
  std::atomic<ULONG> resets{0};
};

}  // namespace

int RunStreaming(std::FILE* out, const SimStreamingOptions& options) {
  int result = 0;
  {
    SimMachine machine(options.realTime);
    VirtualTessaro::Device& tessaro = machine.Tessaro();
    tessaro.SetRatePpm(options.ratePpm);
    AdapterLink& link = machine.Link();

    CountingRouter router;
    // The engine gets plain pointers to the link and the router, so both exist before it and are
    // destroyed after it.
    auto engine = std::make_unique<StreamingEngine>();
    engine->SetAdapterLink(&link);
    engine->SetRouter(&router);
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    engine->OnConfigurationChanged(config);

    std::fprintf(out, "\nStreaming (%s time, device clock %+.0f ppm)\n", options.realTime ? "real" : "virtual",
                 options.ratePpm);
    const NTSTATUS started = engine->Start();
    UsbTransport& transport = engine->Transport();
    std::fprintf(out, "  device %04X:%04X, %s speed, %u in / %u out channels, start 0x%08X\n",
                 engine->GetVendorId(), engine->GetProductId(), transport.IsHighSpeed() ? "high" : "full",
                 transport.InputChannels(), transport.OutputChannels(), static_cast<unsigned>(started));
    // A failed start doesn't end the run: the report is still printed, and result stays 1 because
    // nothing sets it back to 0.
    if (!NT_SUCCESS(started)) result = 1;
    engine->RequestStreamState(kStreamStart, false);
    // Frames moved during this wait fall into the first line of the table, since lastOut and
    // lastIn begin at 0.
    machine.Wait(Clock::kMillisecond);
    std::fprintf(out, "  %5s  %9s  %9s  %11s  %10s  %6s  %9s  %s\n", "s", "frames out", "frames in", "measured Hz",
                 "feedback", "offset", "FIFO", "errors");
    ULONGLONG lastOut = 0;
    ULONGLONG lastIn = 0;
    ULONG lastUnderruns = 0;
    ULONG lastOverflows = 0;
    // Resets counted up to here are the baseline, so the first line leaves them out, while the
    // total at the end includes them.
    ULONG lastResets = router.resets.load();
    // The cast drops the fraction: 2.9 seconds gives two lines, and anything below 1 gives none.
    const int whole = static_cast<int>(options.seconds);
    for (int s = 1; s <= whole; ++s) {
      machine.Wait(Clock::kSecond);
      const auto stats = tessaro.GetStats();
      const ULONGLONG o = router.framesOut.load();
      const ULONGLONG i = router.framesIn.load();
      // Reading and clearing in one step loses no flag that the router sets in between; with a
      // separate load and store, such a flag would be wiped unseen.
      const ULONG flags = router.flags.exchange(0);
      const ULONG resets = router.resets.load();
      // What went wrong in this second: endpoint errors, FIFO underruns and
      // overflows, stream resets.
      std::string errors;
      // Zero counts add nothing, and the rest are joined by commas: 2 underruns, no overflow and 1
      // reset give "2 underrun, 1 reset".
      const auto add = [&errors](ULONG count, const char* what) {
        if (count == 0) return;
        if (!errors.empty()) errors += ", ";
        errors += std::to_string(count) + " " + what;
      };
      if (flags & kStatusInEndpointError) add(1, "IN error");
      if (flags & kStatusOutEndpointError) add(1, "OUT error");
      // The device's counts are running totals, so the second's share is the difference: 5 now
      // after 3 before gives 2.
      add(stats.fifoUnderruns - lastUnderruns, "underrun");
      add(stats.fifoOverflows - lastOverflows, "overflow");
      add(resets - lastResets, "reset");
      std::fprintf(out, "  %5d  %9llu  %9llu  %11u  %#10x  %4d ms  %9d  %s\n", s,
                   static_cast<unsigned long long>(o - lastOut), static_cast<unsigned long long>(i - lastIn),
                   transport.MeasuredRate(), stats.lastFeedbackValue, engine->GetSafetyOffset(), stats.fifoLevel,
                   errors.empty() ? "none" : errors.c_str());
      lastOut = o;
      lastIn = i;
      lastUnderruns = stats.fifoUnderruns;
      lastOverflows = stats.fifoOverflows;
      lastResets = resets;
    }
    const auto stats = tessaro.GetStats();
    const ULONGLONG restarts = router.resets.load();
    std::fprintf(out, "  total: %llu frames out, %llu in; FIFO %d-%d frames, %u underruns, %u overflows; "
                      "%llu stream resets; streaming %s\n",
                 static_cast<unsigned long long>(router.framesOut.load()),
                 static_cast<unsigned long long>(router.framesIn.load()), stats.fifoMin, stats.fifoMax,
                 stats.fifoUnderruns, stats.fifoOverflows, static_cast<unsigned long long>(restarts),
                 engine->IsStreaming() ? "on" : "off");
    // The FIFO counts cover the whole run, so a single underrun in an early second still makes the
    // result 1. The streaming state has to be read before Stop.
    if (!engine->IsStreaming() || stats.fifoUnderruns || stats.fifoOverflows) result = 1;

    // The order matters: the engine stops, the remove lock is waited for, and only then is the
    // engine deleted, while the router and the machine it points to still exist.
    engine->Stop();
    machine.WaitForRemoveLock();
    engine.reset();
  }
  return result;
}
