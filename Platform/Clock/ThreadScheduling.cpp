#include "ThreadScheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "Clock.h"
#include "RealTimeTrace.h"

namespace Clock {
namespace {

// SCHED_FIFO priorities by role, kept apart and below the top of the range
// that the system's own threads use.
constexpr int kFifoPriority[] = {80, 78, 76};
constexpr const char* kRoleName[] = {"interrupt", "DPC", "Pro Audio"};
constexpr const char* kThreadName[] = {"the interrupt thread", "the DPC thread", "a Pro Audio thread"};

struct Granted {
  std::mutex lock;
  int fifo[3] = {0, 0, 0};     // priority got per role, 0: none
  int nice[3] = {99, 99, 99};  // nice value got per role when not FIFO, 99: none
  bool asked[3] = {false, false, false};
};

Granted& TheGranted() {
  static auto* granted = new Granted;  // threads may raise themselves during exit
  return *granted;
}

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// With SCHED_RESET_ON_FORK: a thread the raised one starts runs at the
// ordinary class again instead of inheriting the real-time one.
bool TryFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return sched_setscheduler(ThisThreadId(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

ThreadScheduling RaiseThisThread(ThreadRole role) {
  ThreadScheduling before;
  if (CurrentMode() != Mode::Real) return before;
  const int index = static_cast<int>(role);
  // The thread's own scheduling as the kernel holds it (the threads
  // library's copy does not see sched_setscheduler).
  sched_param param{};
  const int policy = sched_getscheduler(ThisThreadId());
  if (policy < 0 || sched_getparam(ThisThreadId(), &param) != 0) return before;
  errno = 0;
  const int oldNice = getpriority(PRIO_PROCESS, static_cast<id_t>(ThisThreadId()));
  before.policy = policy & ~SCHED_RESET_ON_FORK;
  before.priority = param.sched_priority;
  before.nice = errno == 0 ? oldNice : 0;

  // SCHED_FIFO at the role's priority, or as high as RLIMIT_RTPRIO lets,
  // keeping the roles in order below it.
  int fifo = 0;
  if (TryFifo(kFifoPriority[index])) {
    fifo = kFifoPriority[index];
  } else {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
      const int ceiling = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
      const int wanted = std::max(1, ceiling - (kFifoPriority[0] - kFifoPriority[index]));
      if (TryFifo(wanted)) fifo = wanted;
    }
  }
  int nice = 99;
  if (fifo == 0) {
    // The lowest nice value allowed: RLIMIT_NICE's, or -20 for a process that
    // may set any.
    const id_t self = static_cast<id_t>(ThisThreadId());
    if (setpriority(PRIO_PROCESS, self, -20) == 0) {
      nice = -20;
    } else {
      rlimit limit{};
      if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur > 0) {
        const int lowest = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
        if (lowest < before.nice && setpriority(PRIO_PROCESS, self, lowest) == 0) nice = lowest;
      }
    }
  }
  if (fifo == 0 && nice == 99) before.policy = -1;  // nothing changed
  Trace::NameThisThread(kThreadName[index]);  // with the scheduling it got

  Granted& granted = TheGranted();
  std::lock_guard hold(granted.lock);
  granted.asked[index] = true;
  if (fifo != 0) granted.fifo[index] = fifo;
  if (nice != 99) granted.nice[index] = std::min(granted.nice[index], nice);
  return before;
}

void RestoreThisThread(const ThreadScheduling& before) {
  if (before.policy < 0) return;
  sched_param param{};
  param.sched_priority = before.priority;
  sched_setscheduler(ThisThreadId(), before.policy, &param);
  setpriority(PRIO_PROCESS, static_cast<id_t>(ThisThreadId()), before.nice);
}

std::string SchedulingReport() {
  Granted& granted = TheGranted();
  std::lock_guard hold(granted.lock);
  std::string fifo;
  std::string nice;
  std::string none;
  for (int i = 0; i < 3; ++i) {
    if (!granted.asked[i]) continue;
    if (granted.fifo[i] != 0) {
      fifo += std::string(fifo.empty() ? "" : ", ") + kRoleName[i] + " " + std::to_string(granted.fifo[i]);
    } else if (granted.nice[i] != 99) {
      nice += std::string(nice.empty() ? "" : ", ") + kRoleName[i] + " " + std::to_string(granted.nice[i]);
    } else {
      none += std::string(none.empty() ? "" : ", ") + kRoleName[i];
    }
  }
  std::string report;
  auto add = [&report](const std::string& part) { report += (report.empty() ? "" : "; ") + part; };
  if (!fifo.empty()) add("SCHED_FIFO (" + fifo + ")");
  if (!nice.empty()) add("no real-time class allowed, nice (" + nice + ")");
  if (!none.empty()) add("ordinary priority, no raise allowed (" + none + ")");
  return report;
}

}  // namespace Clock
