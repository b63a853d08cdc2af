// Start-up and shut-down, pixel conversions, and the tests' counters and
// injected failures.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "GdiPlusInternal.h"
#include "GdiPlusTest.h"

namespace {

// Keeps the process-wide state behind the other functions: how often GDI+ was started, the
// counters of work done and objects alive, and the failures that tests inject. Startup and
// shutdown move the start count, and RefusedWhileStopped reads it to turn calls away and record
// them. Tests queue failures with FailNext, InjectedFailure uses them up, and the GdiPlusTest
// functions read or reset the figures.
std::atomic<int> g_startups{0};
std::atomic<long> g_counters[GdiPlusInternal::kCounterCount];
std::atomic<long> g_live{0};

// Calls made while GDI+ was not started, and the name of the last one (a
// literal). Plain atomics: a release may come during the process's exit,
// after objects with destructors have gone.
std::atomic<long> g_stoppedCalls{0};
std::atomic<const char*> g_lastStoppedCall{nullptr};

struct Failures {
  std::mutex lock;
  // By call name: how many more times it fails, and with which status. Guarded by the lock.
  std::map<std::string, std::pair<int, GpStatus>> pending;
  // Whether pending holds anything, so that calls without injected failures skip the lock.
  std::atomic<bool> any{false};
};

Failures& Pending() {
  static Failures failures;
  return failures;
}

}  // namespace

GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
  if (!token || !input) return InvalidParameter;
  // Checked before the count goes up, so a refused start needs no matching shutdown.
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  *token = static_cast<ULONG_PTR>(++g_startups);
  return Ok;
}

void GdiplusShutdown(ULONG_PTR) {
  int n = g_startups.load();
  // Stops at zero: a surplus shutdown that left -1 would make the next start reach only 0, and
  // Started would still say no. A failed exchange reloads n, so the test runs on the current
  // count.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
}

namespace GdiPlusInternal {

bool Started() { return g_startups.load() > 0; }

bool RefusedWhileStopped(const char* call) {
  if (Started()) return false;
  g_lastStoppedCall = call;
  ++g_stoppedCalls;
  return true;
}

void NoteIfStopped(const char* call) { RefusedWhileStopped(call); }

bool InjectedFailure(const char* call, GpStatus* status) {
  Failures& f = Pending();
  if (!f.any.load()) return false;
  std::lock_guard guard(f.lock);
  auto it = f.pending.find(call);
  if (it == f.pending.end()) return false;
  *status = it->second.second;
  // The status is read first, since erasing ends the entry's life. With a count of 2, the first
  // call leaves 1 and the second removes the entry.
  if (--it->second.first <= 0) f.pending.erase(it);
  f.any = !f.pending.empty();
  return true;
}

void Count(Counter counter, long n) { g_counters[counter] += n; }

void Born() { ++g_live; }
void Died() { --g_live; }

std::uint32_t Premultiply(std::uint32_t argb) {
  const std::uint32_t a = argb >> 24;
  if (a == 255) return argb;
  if (a == 0) return 0;
  // Rounds to nearest: alpha 128 and channel 100 give (12800 + 127) / 255 = 50.
  auto mul = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (mul((argb >> 16) & 0xff) << 16) | (mul((argb >> 8) & 0xff) << 8) | mul(argb & 0xff);
}

std::uint32_t Unpremultiply(std::uint32_t pargb) {
  const std::uint32_t a = pargb >> 24;
  if (a == 255) return pargb;
  if (a == 0) return 0;
  auto div = [a](std::uint32_t c) {
    // Rounds to nearest as well: 50 at alpha 128 gives (12750 + 64) / 128 = 100. Very low alpha
    // loses colour for good, as 100 at alpha 1 was premultiplied to 0.
    const std::uint32_t v = (c * 255 + a / 2) / a;
    // A channel above its alpha would exceed 8 bits and spill into its neighbour: 200 at alpha 128
    // gives 398.
    return v > 255 ? 255u : v;
  };
  return (a << 24) | (div((pargb >> 16) & 0xff) << 16) | (div((pargb >> 8) & 0xff) << 8) | div(pargb & 0xff);
}

}  // namespace GdiPlusInternal

namespace GdiPlusTest {

using namespace GdiPlusInternal;

long Decodes() { return g_counters[kDecodes].load(); }
long CachedBitmapsCreated() { return g_counters[kCachedBitmaps].load(); }
long PathsCreated() { return g_counters[kPaths].load(); }
long FontsCreated() { return g_counters[kFonts].load(); }
long StringFormatsCreated() { return g_counters[kStringFormats].load(); }
long SetPixelCalls() { return g_counters[kSetPixels].load(); }
long PixelsTaken() { return g_counters[kPixelsTaken].load(); }

void ResetCounts() {
  // Live objects and calls made while stopped are kept apart and not reset.
  for (auto& c : g_counters) c = 0;
}

long LiveObjects() { return g_live.load(); }

bool Running() { return Started(); }

long CallsWhileStopped() { return g_stoppedCalls.load(); }

std::string LastCallWhileStopped() {
  const char* last = g_lastStoppedCall.load();
  // A std::string must not be built from a null pointer.
  return last != nullptr ? last : "";
}

void FailNext(const std::string& call, int count, GpStatus status) {
  Failures& f = Pending();
  std::lock_guard guard(f.lock);
  // Replaces what was still pending for this call; counts do not add up.
  f.pending[call] = {count, status};
  f.any = true;
}

void ClearFailures() {
  Failures& f = Pending();
  std::lock_guard guard(f.lock);
  f.pending.clear();
  f.any = false;
}

}  // namespace GdiPlusTest
