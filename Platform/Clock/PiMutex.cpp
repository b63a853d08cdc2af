#include "PiMutex.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "RealTimeTrace.h"

namespace Clock {

namespace {

// Kept per thread: read for every lock taken and released. A forked child's
// one thread is a new thread with the forking thread's copy: made again
// there.
thread_local pid_t threadTid = 0;
const int forgetTidInChild = pthread_atfork(nullptr, nullptr, [] { threadTid = 0; });

// Where the kernel or the threads library cannot lend priority, the locks
// are plain mutexes: said once per process, on the first lock made.
void SayNoInheritanceOnce(const char* what, int error) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr, "PiMutex: %s failed (%s): the machine's locks do not lend priority\n", what,
               std::strerror(error));
}

}  // namespace

pid_t PiMutex::ThisThreadTid() {
  (void)forgetTidInChild;
  if (threadTid == 0) threadTid = static_cast<pid_t>(::syscall(SYS_gettid));
  return threadTid;
}

PiMutex::PiMutex(const char* name, int type) : m_name(name) {
  pthread_mutexattr_t attributes;
  int error = pthread_mutexattr_init(&attributes);
  if (error == 0) error = pthread_mutexattr_settype(&attributes, type);
  if (error == 0) {
    error = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (error == 0) {
      error = pthread_mutex_init(&m_mutex, &attributes);
      if (error != 0) SayNoInheritanceOnce("pthread_mutex_init with PTHREAD_PRIO_INHERIT", error);
    } else {
      SayNoInheritanceOnce("pthread_mutexattr_setprotocol(PTHREAD_PRIO_INHERIT)", error);
    }
    pthread_mutexattr_destroy(&attributes);
  } else {
    SayNoInheritanceOnce("pthread_mutexattr_init", error);
  }
  if (error != 0) {
    // A failed init leaves the mutex undefined: made again as a plain one of
    // the same type (the threads library does not refuse those).
    pthread_mutexattr_t plain;
    pthread_mutexattr_init(&plain);
    pthread_mutexattr_settype(&plain, type);
    pthread_mutex_init(&m_mutex, &plain);
    pthread_mutexattr_destroy(&plain);
  }
}

// Not destroyed, as a std::mutex is not: the machine's locks are statics,
// and threads that run on while the process exits (detached workers, a
// handle closed by a late destructor) still take them after the statics'
// destructors ran. A priority-inheriting mutex holds nothing outside its
// own memory.
PiMutex::~PiMutex() = default;

void PiMutex::lock() {
  // Uncontended, a priority-inheriting mutex is taken without the kernel.
  if (pthread_mutex_trylock(&m_mutex) == 0) {
    Held();
    return;
  }
  const bool traced = Trace::Traced();
  const pid_t holder = m_holder.load(std::memory_order_relaxed);
  const std::int64_t from = traced ? Trace::Now() : 0;
  const int error = pthread_mutex_lock(&m_mutex);
  if (error != 0) throw std::system_error(error, std::generic_category(), "PiMutex::lock");
  Held();
  if (traced) Trace::NoteWait(m_name, holder, from, Trace::Now());
}

bool PiMutex::try_lock() {
  if (pthread_mutex_trylock(&m_mutex) != 0) return false;
  Held();
  return true;
}

void PiMutex::unlock() {
  // Only the holder may let go; the holder field is this thread's own
  // store when it holds the lock.
  if (m_holder.load(std::memory_order_relaxed) != ThisThreadTid()) ReleaseFailed(EPERM);
  if (--m_depth == 0) m_holder.store(0, std::memory_order_relaxed);
  const int error = pthread_mutex_unlock(&m_mutex);
  if (error != 0) ReleaseFailed(error);
}

void PiMutex::ReleaseFailed(int error) const {
  std::fprintf(stderr, "PiMutex: releasing %s failed (%s)\n", m_name, std::strerror(error));
  std::abort();
}

PiCondition::PiCondition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);  // steady_clock's
  pthread_cond_init(&m_condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

PiCondition::~PiCondition() { pthread_cond_destroy(&m_condition); }

void PiCondition::notify_one() noexcept { pthread_cond_signal(&m_condition); }

void PiCondition::notify_all() noexcept { pthread_cond_broadcast(&m_condition); }

void PiCondition::wait(std::unique_lock<PiMutex>& lock) {
  PiMutex& mutex = *lock.mutex();
  mutex.m_holder.store(0, std::memory_order_relaxed);
  mutex.m_depth = 0;
  pthread_cond_wait(&m_condition, mutex.native_handle());
  mutex.Held();
}

std::cv_status PiCondition::wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point due) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  timespec until{};
  if (ns > 0) until = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000), .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
  PiMutex& mutex = *lock.mutex();
  mutex.m_holder.store(0, std::memory_order_relaxed);
  mutex.m_depth = 0;
  const int result = pthread_cond_timedwait(&m_condition, mutex.native_handle(), &until);
  mutex.Held();
  return result == ETIMEDOUT ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace Clock
