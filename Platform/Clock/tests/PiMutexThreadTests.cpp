#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "PiMutex.h"
#include "RealTimeTrace.h"

namespace {
// While set, a mutex that asks for priority inheritance is refused, as on a
// kernel without it.
std::atomic<bool> piMutexTestRefusesInheritance{false};
}  // namespace

// Takes the place of the threads library's for the whole program (the
// locks' library calls it through the dynamic linker).
extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  int protocol = PTHREAD_PRIO_NONE;
  if (piMutexTestRefusesInheritance.load() && attributes != nullptr &&
      pthread_mutexattr_getprotocol(attributes, &protocol) == 0 && protocol == PTHREAD_PRIO_INHERIT) {
    return ENOTSUP;
  }
  // The next definition: the threads library's, or a sanitizer's in front of it.
  using Init = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
  static const auto next = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
  return next(mutex, attributes);
}

namespace {

using namespace std::chrono_literals;

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A thread's fields in /proc: its state (field 3) and the priority it runs
// at now (field 18: 20 + nice for an ordinary thread, -1 - the real-time
// priority for a real-time one, a lent priority included).
struct ProcStat {
  char state = '?';
  int priority = 0;
};

ProcStat StatOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ProcStat stat;
  const std::size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return stat;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  fields >> stat.state;  // field 3
  for (int i = 4; i < 18 && fields >> field; ++i) {
  }
  fields >> stat.priority;
  return stat;
}

template <class Condition>
bool Within(std::chrono::steady_clock::duration limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An ordinary thread that holds the lock while a real-time thread waits for
// it runs at the waiter's priority until it lets go; the recursive lock too,
// held twice.
template <class Lock>
void ExpectTheHolderRunsAtTheWaitersPriority(int depth) {
  Lock lock("the test's lock");
  std::atomic<pid_t> holder{0};
  std::atomic<bool> release{false};
  std::thread holding([&] {
    for (int i = 0; i < depth; ++i) lock.lock();
    holder = ThisThreadId();
    while (!release) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < depth; ++i) lock.unlock();
  });
  ASSERT_TRUE(Within(30s, [&] { return holder.load() != 0; }));
  const int ordinary = StatOf(holder).priority;

  std::atomic<int> raised{-1};  // 0: the waiter may not be real-time here
  std::atomic<bool> took{false};
  std::thread waiting([&] {
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      raised = 0;
      return;
    }
    raised = 1;
    std::lock_guard hold(lock);
    took = true;
  });
  ASSERT_TRUE(Within(30s, [&] { return raised.load() >= 0; }));
  if (raised == 0) {
    release = true;
    holding.join();
    waiting.join();
    GTEST_SKIP() << "this process may not run a thread in a real-time class";
  }
  int seen = ordinary;
  const bool lent = Within(30s, [&] { return (seen = StatOf(holder).priority) == -1 - 10; });
  release = true;
  holding.join();
  waiting.join();
  EXPECT_TRUE(lent) << "the holder ran at " << seen << " (as an ordinary thread: " << ordinary << ")";
  EXPECT_TRUE(took);
}

TEST(PiMutex, TheHolderRunsAtThePriorityOfARealTimeWaiter) {
  ExpectTheHolderRunsAtTheWaitersPriority<Clock::PiMutex>(1);
}

TEST(PiRecursiveMutex, TheHolderRunsAtThePriorityOfARealTimeWaiter) {
  ExpectTheHolderRunsAtTheWaitersPriority<Clock::PiRecursiveMutex>(2);
}

// A release by a thread that does not hold the lock (or a forked child of
// the thread that does) is said with the lock's name and ends the process:
// the next thread to take the lock would wait for good.
TEST(PiMutex, ARefusedReleaseIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Clock::PiMutex lock("the test's lock");
        lock.unlock();
      },
      "PiMutex: releasing the test's lock failed");
  EXPECT_DEATH(
      {
        Clock::PiRecursiveMutex lock("the test's lock");
        std::thread([&] { lock.lock(); }).join();  // held by a thread that ended
        lock.unlock();
      },
      "PiMutex: releasing the test's lock failed");
}

// Where the system cannot make a priority-inheriting mutex, a PiMutex is a
// plain one that works under contention, and the first one made says so.
TEST(PiMutex, WithoutPriorityInheritanceItIsAPlainMutexAndSaysSoOnce) {
  static bool saidBefore = false;  // said once per process: by an earlier run of this test
  // Memory as a failed initialisation leaves it: anything.
  alignas(Clock::PiMutex) unsigned char first[sizeof(Clock::PiMutex)];
  alignas(Clock::PiMutex) unsigned char second[sizeof(Clock::PiMutex)];
  std::memset(first, 0xA5, sizeof(first));
  std::memset(second, 0xA5, sizeof(second));
  testing::internal::CaptureStderr();
  piMutexTestRefusesInheritance = true;
  auto* lock = new (first) Clock::PiMutex("the test's lock");
  auto* other = new (second) Clock::PiMutex("another lock");
  piMutexTestRefusesInheritance = false;
  const std::string said = testing::internal::GetCapturedStderr();
  std::size_t times = 0;
  for (std::size_t at = said.find("PiMutex: "); at != std::string::npos; at = said.find("PiMutex: ", at + 1)) ++times;
  EXPECT_EQ(times, saidBefore ? 0u : 1u) << said;
  saidBefore = true;

  int inside = 0;
  EXPECT_NO_THROW({
    std::unique_lock hold(*lock);
    std::atomic<pid_t> waiting{0};
    std::thread contender([&] {
      waiting = ThisThreadId();
      EXPECT_NO_THROW({
        std::lock_guard wait(*lock);
        ++inside;
      });
    });
    ++inside;
    // Let go once the contender sleeps in the lock (or after the deadline).
    Within(30s, [&] { return waiting.load() != 0 && StatOf(waiting).state == 'S'; });
    hold.unlock();
    contender.join();
    std::lock_guard again(*other);
  });
  EXPECT_EQ(inside, 2);
  lock->~PiMutex();
  other->~PiMutex();

  // The recursive one stays recursive.
  alignas(Clock::PiRecursiveMutex) unsigned char third[sizeof(Clock::PiRecursiveMutex)];
  std::memset(third, 0xA5, sizeof(third));
  testing::internal::CaptureStderr();
  piMutexTestRefusesInheritance = true;
  auto* recursive = new (third) Clock::PiRecursiveMutex("a recursive lock");
  piMutexTestRefusesInheritance = false;
  testing::internal::GetCapturedStderr();
  recursive->lock();
  EXPECT_TRUE(recursive->try_lock());
  std::thread([&] { EXPECT_FALSE(recursive->try_lock()); }).join();
  recursive->unlock();
  recursive->unlock();
  std::thread([&] {
    EXPECT_TRUE(recursive->try_lock());
    recursive->unlock();
  }).join();
  recursive->~PiRecursiveMutex();
}

// The condition variable's time-out runs on the monotonic clock, and a
// notification ends the wait before it.
TEST(PiCondition, WaitsUntilNotifiedOrDue) {
  Clock::PiMutex lock;
  Clock::PiCondition changed;
  std::unique_lock hold(lock);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(changed.wait_for(hold, 20ms), std::cv_status::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

  bool set = false;
  std::thread setter([&] {
    std::lock_guard other(lock);
    set = true;
    changed.notify_all();
  });
  EXPECT_TRUE(changed.wait_until(hold, std::chrono::steady_clock::now() + 60s, [&] { return set; }));
  hold.unlock();
  setter.join();
}

// Sets an environment variable for as long as it lives, then gives back
// what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    if (m_old) {
      setenv(m_name, m_old->c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// With the trace on, a traced thread that waits for a PiMutex notes the
// lock, the thread that held it and how long; the window sums it. The
// holder is described as it named itself, even once it has ended.
TEST(RealTimeTrace, ATracedWaitForALockNamesItsHolder) {
  {
    const ScopedEnvironment trace("TESSARO_TRACE_WAITS", "1");  // read at the first use
    ASSERT_TRUE(Clock::Trace::Enabled());
  }
  Clock::Trace::Clear();
  Clock::PiMutex lock("the test's lock");
  std::atomic<pid_t> waiter{0};
  std::atomic<pid_t> holder{0};
  std::atomic<bool> taking{false};
  std::thread holding([&] {
    Clock::Trace::NameThisThread("the holding thread");
    std::lock_guard hold(lock);
    holder = ThisThreadId();
    // Held until the traced thread sleeps waiting for it.
    Within(30s, [&] { return taking.load() && StatOf(waiter).state == 'S'; });
  });
  ASSERT_TRUE(Within(30s, [&] { return holder.load() != 0; }));
  // Traced on a thread of its own, which ends with the test.
  std::thread traced([&] {
    waiter = ThisThreadId();
    Clock::Trace::TraceThisThread();
    const std::int64_t from = Clock::Trace::Now();
    taking = true;  // from here the thread runs, or sleeps in the lock
    lock.lock();
    lock.unlock();
    holding.join();  // the holder has ended when the window closes
    Clock::Trace::CloseWindow(from, Clock::Trace::Now());
  });
  traced.join();

  const std::string report = Clock::Trace::Report();
  EXPECT_NE(report.find("all windows: 1 windows,"), std::string::npos) << report;
  EXPECT_NE(report.find("the test's lock (the holding thread " + std::to_string(holder.load()) + ", ordinary, nice "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("): 1 times,"), std::string::npos) << report;
}

}  // namespace
