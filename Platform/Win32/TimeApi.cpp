#include "TimeApi.h"

#include <map>
#include <mutex>

#include "Clock.h"
#include "ProfileApi.h"
#include "Win32Test.h"

namespace {

struct Periods {
  std::mutex lock;
  std::map<UINT, int> requested;  // period -> Begin calls not yet ended
};

Periods& Requests() {
  static Periods periods;
  return periods;
}

}  // namespace

DWORD timeGetTime() { return static_cast<DWORD>(Clock::Now() / Clock::kMillisecond); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) {
    return FALSE;
  }
  lpPerformanceCount->QuadPart = Clock::PerformanceCounter();
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) {
    return FALSE;
  }
  lpFrequency->QuadPart = Clock::PerformanceFrequency();
  return TRUE;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
  if (uPeriod == 0) {
    return TIMERR_NOCANDO;
  }
  Periods& periods = Requests();
  std::lock_guard hold(periods.lock);
  ++periods.requested[uPeriod];
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
  Periods& periods = Requests();
  std::lock_guard hold(periods.lock);
  const auto found = periods.requested.find(uPeriod);
  if (found == periods.requested.end()) {
    return TIMERR_NOCANDO;
  }
  if (--found->second == 0) {
    periods.requested.erase(found);
  }
  return TIMERR_NOERROR;
}

namespace Win32Test {

int TimerPeriodRequests(UINT period) {
  Periods& periods = Requests();
  std::lock_guard hold(periods.lock);
  const auto found = periods.requested.find(period);
  return found == periods.requested.end() ? 0 : found->second;
}

}  // namespace Win32Test
