// A mutex that lends its holder the priority of the threads waiting for it,
// and the condition variable that goes with it.
//
// The machine's time-critical threads (interrupts, DPCs, the "Pro Audio"
// task's threads: ThreadScheduling.h) share some locks with ordinary
// threads: the dispatcher's, the clock's, the DPC and work queues'. With a
// plain mutex, an ordinary thread that holds one and is preempted by the
// rest of the system keeps a real-time thread waiting for as long as it does
// not run. A PiMutex is a pthread mutex with PTHREAD_PRIO_INHERIT: while a
// raised thread waits, the holder runs at the waiter's priority. Where the
// system cannot make one, it is a plain mutex, and the first lock made says
// so once on stderr.
//
// Both are drop-in types for std::mutex and std::condition_variable with
// std::unique_lock / std::lock_guard; neither allocates. PiRecursiveMutex is
// the same for std::recursive_mutex.
//
// A release the threads library refuses (a thread that does not hold the
// lock, or a forked child releasing what its parent took) is said on stderr
// with the lock's name and ends the process: the lock's state is lost, and
// the next thread to take it would wait for good. With the wait trace
// on (RealTimeTrace.h) a traced thread that has to wait for a PiMutex
// records how long and which thread held it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Clock {

class PiMutex {
 public:
  // `name` says which lock this is in the wait trace (a literal).
  explicit PiMutex(const char* name = "a lock") : PiMutex(name, PTHREAD_MUTEX_DEFAULT) {}
  ~PiMutex();
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  pthread_mutex_t* native_handle() { return &m_mutex; }
  const char* Name() const { return m_name; }

 protected:
  // `type`: PTHREAD_MUTEX_DEFAULT or PTHREAD_MUTEX_RECURSIVE.
  PiMutex(const char* name, int type);

 private:
  friend class PiCondition;
  void Held() {
    m_holder.store(ThisThreadTid(), std::memory_order_relaxed);
    ++m_depth;
  }
  [[noreturn]] void ReleaseFailed(int error) const;
  static pid_t ThisThreadTid();

  pthread_mutex_t m_mutex;
  const char* m_name;
  // The holding thread, for the wait trace and the release's check; 0: none.
  std::atomic<pid_t> m_holder{0};
  int m_depth = 0;  // times the holder took it; only the holder changes it
};

// A PiMutex that its holder may take again (as std::recursive_mutex), with
// the same fallback where priority inheritance is refused: a plain
// recursive mutex. Not for PiCondition.
class PiRecursiveMutex : public PiMutex {
 public:
  explicit PiRecursiveMutex(const char* name = "a lock") : PiMutex(name, PTHREAD_MUTEX_RECURSIVE) {}
};

// A condition variable for std::unique_lock<PiMutex>, on the monotonic clock
// (steady_clock).
class PiCondition {
 public:
  PiCondition();
  ~PiCondition();
  PiCondition(const PiCondition&) = delete;
  PiCondition& operator=(const PiCondition&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<PiMutex>& lock);
  template <class Predicate>
  void wait(std::unique_lock<PiMutex>& lock, Predicate satisfied) {
    while (!satisfied()) wait(lock);
  }
  std::cv_status wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point due);
  template <class Predicate>
  bool wait_until(std::unique_lock<PiMutex>& lock, std::chrono::steady_clock::time_point due, Predicate satisfied) {
    while (!satisfied()) {
      if (wait_until(lock, due) == std::cv_status::timeout) return satisfied();
    }
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<PiMutex>& lock, std::chrono::duration<Rep, Period> interval) {
    return wait_until(lock, std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval));
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<PiMutex>& lock, std::chrono::duration<Rep, Period> interval, Predicate satisfied) {
    return wait_until(lock,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval),
                      satisfied);
  }

 private:
  pthread_cond_t m_condition;
};

}  // namespace Clock
