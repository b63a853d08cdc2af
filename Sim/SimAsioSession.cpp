// The ASIO part of tessaro-sim. See SimAsioSession.h.
#include "SimAsioSession.h"

#include <string>

#include "AsioTestClient.h"
#include "KsGuids.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

constexpr ULONG kBufferFrames = 256;

// The control filter's interface: the one whose reference string is the system GUID.
std::u16string ControlFilterPath() {
  // The reference string ends an interface path, so comparing the tail is enough. The size test
  // comes first because the subtraction would wrap on a path shorter than the GUID text.
  const std::u16string reference = kSystemGuidText;
  for (const std::u16string& path : WinKernel::DeviceInterfacePaths(&KSCATEGORY_TOPOLOGY)) {
    if (path.size() >= reference.size() && path.compare(path.size() - reference.size(), reference.size(), reference) == 0) {
      return path;
    }
  }
  // Empty when no topology interface has that ending; the caller hands it to the client as it is.
  return {};
}

}  // namespace

int RunAsioSession(std::FILE* out, const SimStreamingOptions& options) {
  SimMachine machine(options.realTime);
  VirtualTessaro::Device& tessaro = machine.Tessaro();
  // The clock offset and the loopback are set before the driver loads, so its start already sees
  // the device as the run wants it.
  tessaro.SetRatePpm(options.ratePpm);
  tessaro.SetAudioLoopback(true);
  SimDriver driver(machine);
  std::fprintf(out, "\nASIO session (%s time, device clock %+.0f ppm): a 64-bit host, buffers of %u frames\n",
               options.realTime ? "real" : "virtual", options.ratePpm, kBufferFrames);
  if (!driver.Started()) {
    std::fprintf(out, "  the driver did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim ASIO host");
  int result = 0;
  {
    // The braces end the client before its process is terminated and before the driver is
    // unloaded.
    AsioTestClient client(process, ControlFilterPath());
    // Each step runs only if the one before it succeeded, so the error printed is that of the
    // first failure.
    DWORD error = client.OpenError();
    if (error == ERROR_SUCCESS) error = client.Prepare(kBufferFrames, AsioTestClient::Signal::Ramp);
    if (error == ERROR_SUCCESS) error = client.Start();
    if (error != ERROR_SUCCESS) {
      std::fprintf(out, "  the session did not start (error %u)\n", static_cast<unsigned>(error));
      result = 1;
    } else {
      const int milliseconds = static_cast<int>(options.seconds * 1000);
      if (options.realTime) {
        // The host's buffer-switch thread waits on the half events.
        client.StartHostThread();
        machine.Wait(milliseconds * Clock::kMillisecond);
        client.StopHostThread();
      } else {
        // On virtual time the host answers every half within its millisecond.
        for (int ms = 0; ms < milliseconds; ++ms) {
          // Time moves first, so the poll finds the half that came due in this step. A half of 256
          // frames lasts about 5.8 ms at 44100 Hz, which leaves several polls for each.
          machine.Wait(Clock::kMillisecond);
          client.Poll();
        }
      }
      client.Stop();
      client.Release();
      // A reference into the client, so the report has to be printed before the scope closes.
      const AsioTestClient::Report& report = client.GetReport();
      const ULONG reported = report.latencies.input + report.latencies.output;
      std::fprintf(out, "  halves switched %llu, late halves %llu (status seen 0x%02X)\n",
                   static_cast<unsigned long long>(report.halves), static_cast<unsigned long long>(report.lateHalves),
                   static_cast<unsigned>(report.statusSeen));
      std::fprintf(out, "  round trip: reported %u frames (input %u + output %u), measured %lld frames (%+lld)\n",
                   reported, report.latencies.input, report.latencies.output,
                   static_cast<long long>(report.roundTrip), static_cast<long long>(report.roundTrip - reported));
      std::fprintf(out, "  ramp: %llu samples came back, %llu out of place\n",
                   static_cast<unsigned long long>(report.samplesChecked),
                   static_cast<unsigned long long>(report.rampErrors));
      // The ramp must have been found and samples checked. Misplaced samples are forgiven only on
      // real time and only beside a late half: 40 errors with one late half pass, 40 with none
      // fail.
      const bool whole = report.roundTrip >= 0 && report.samplesChecked != 0 &&
                         (report.rampErrors == 0 || (options.realTime && report.lateHalves != 0));
      // On virtual time the load of the machine cannot delay the host, so even one late half fails
      // the run.
      if (!whole || (!options.realTime && report.lateHalves != 0)) result = 1;
    }
  }
  WinKernel::TerminateUserProcess(process);
  return result;
}
