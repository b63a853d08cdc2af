/*
 * Answers time queries from two sources: the machine clock for tick counts and performance
 * counters, and the host's calendar clock for dates. A test can replace the calendar with a chosen
 * instant, which then advances with the machine clock. Timer resolution requests change no clock;
 * they are counted per period so that unmatched ends can be refused and tests can read the
 * balance. The date and the counts each have their own lock, taken inside the functions here.
 */
#include "TimeApi.h"

#include <time.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>

#include "Clock.h"
#include "ProfileApi.h"
#include "SysInfoApi.h"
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

// The date a test set: unix milliseconds at machine time `at`.
struct SetDate {
  std::mutex lock;
  bool set = false;          // guarded by lock
  std::int64_t unixMs = 0;   // guarded by lock
  Clock::Time at = 0;        // guarded by lock
};

SetDate& TestDate() {
  static SetDate date;
  return date;
}

std::int64_t NowUnixMilliseconds() {
  SetDate& date = TestDate();
  {
    std::lock_guard hold(date.lock);
    if (date.set) {
      // A date set to 1000 ms, read after the machine clock has moved on by 250 ms, gives 1250.
      // The lock keeps the date and its starting point a matching pair.
      return date.unixMs + (Clock::Now() - date.at) / Clock::kMillisecond;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

DWORD timeGetTime() { return static_cast<DWORD>(Clock::Now() / Clock::kMillisecond); }

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime == nullptr) {
    return;
  }
  const std::int64_t ms = NowUnixMilliseconds();
  // Whole seconds rounded down, so that an instant before 1970 keeps its
  // milliseconds within 0-999.
  std::int64_t seconds = ms / 1000;
  // The remainder takes the sign of ms: for -1 it is -1 with seconds 0, corrected below to 999 ms
  // of second -1.
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  // gmtime_r fills the caller's own record, so concurrent calls share no buffer.
  gmtime_r(&whole, &utc);
  lpSystemTime->wYear = static_cast<WORD>(utc.tm_year + 1900);
  lpSystemTime->wMonth = static_cast<WORD>(utc.tm_mon + 1);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  lpSystemTime->wDay = static_cast<WORD>(utc.tm_mday);
  lpSystemTime->wHour = static_cast<WORD>(utc.tm_hour);
  lpSystemTime->wMinute = static_cast<WORD>(utc.tm_min);
  lpSystemTime->wSecond = static_cast<WORD>(utc.tm_sec);
  lpSystemTime->wMilliseconds = static_cast<WORD>(rest);
}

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
  // A period seen for the first time enters the map with 0 and becomes 1.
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
  // Entries are erased at zero, so a stored count is at least 1 and a surplus End finds no entry.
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

void SetSystemTime(std::int64_t unixMilliseconds) {
  SetDate& date = TestDate();
  std::lock_guard hold(date.lock);
  date.set = true;
  date.unixMs = unixMilliseconds;
  // Taken under the same lock as the date, so a reader cannot combine a new date with an old
  // starting point.
  date.at = Clock::Now();
}

void ClearSystemTime() {
  SetDate& date = TestDate();
  std::lock_guard hold(date.lock);
  // The old date and starting point may stay, since they are read only while set is true.
  date.set = false;
}

}  // namespace Win32Test
