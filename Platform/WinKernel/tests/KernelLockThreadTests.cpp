// The kernel's locks between an ordinary thread and a time-critical one, and
// the process's exit while threads still wait on the kernel's queues.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "KernelTest.h"
#include "OneCoreContention.h"

namespace {

using namespace std::chrono_literals;
using WinKernel::KernelTest;

class KernelLocks : public KernelTest {};

// A real-time thread that finds a spin lock held by an ordinary thread on
// its processor does not spin it out of the processor: the holder runs and
// lets go.
TEST_F(KernelLocks, ARealTimeWaiterGetsASpinLockFromAnOrdinaryHolderOnItsProcessor) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  const WinKernel::OneCoreContentionResult result = WinKernel::ContendOnOneCore(
      [&](const std::function<void()>& inside) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        inside();
        KeReleaseSpinLock(&lock, old);
      },
      [&] {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        KeReleaseInStackQueuedSpinLock(&handle);
      });
  if (!result.refused.empty()) GTEST_SKIP() << result.refused;
  EXPECT_TRUE(result.tookInTime) << "the waiter had the lock after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(result.waited).count()
                                 << " ms";
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

char StateOfThread(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// A thread that outlives main may be asleep in KeFlushQueuedDpcs when the
// process exits (a DPC of its still runs): the exit ends all the same.
TEST_F(KernelLocks, TheProcessExitsWhileAThreadWaitsForTheDpcQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hung exit ends by SIGALRM, which fails the expectation
        static KDPC dpc;
        static std::atomic<bool> inDpc{false};
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID, PVOID, PVOID) {
              inDpc = true;
              for (;;) std::this_thread::sleep_for(1s);
            },
            nullptr);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        std::thread([] { KeFlushQueuedDpcs(); }).detach();  // runs the DPC, which never returns
        while (!inDpc) std::this_thread::sleep_for(1ms);
        std::atomic<pid_t> flusher{0};
        std::thread([&flusher] {
          flusher = static_cast<pid_t>(::syscall(SYS_gettid));
          KeFlushQueuedDpcs();  // waits for the running DPC
        }).detach();
        while (flusher == 0 || StateOfThread(flusher) != 'S') std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs `body` in a forked child of this process and returns its exit code
// (100 + the signal when a signal ended it). The child ends by SIGALRM when
// it hangs.
int ExitCodeOfChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    _exit(body());
  }
  if (child < 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

template <class Condition>
bool WithinRealTime(std::chrono::steady_clock::duration limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool ShowsSleepers(KSPIN_LOCK* lock) { return (__atomic_load_n(lock, __ATOMIC_RELAXED) & FUTEX_WAITERS) != 0; }

// A thread that takes `lock` (sleeping in the kernel while it is held) and
// lets go; `took` says it had it.
std::thread Contender(KSPIN_LOCK* lock, std::atomic<bool>* took) {
  return std::thread([lock, took] {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    *took = true;
    KeReleaseSpinLock(lock, old);
  });
}

// A child forked without exec (as death tests and several suites do) takes
// and lets go of a spin lock that a thread of its own sleeps on, after the
// forking thread had used spin locks before the fork: the sleeper wakes.
TEST_F(KernelLocks, AForkedChildsReleaseWakesTheThreadThatSleepsOnItsSpinLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Run afresh with this test alone: this thread is the process's only one.
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
        std::exit(ExitCodeOfChild([&] {
          KeAcquireSpinLock(&lock, &old);
          static std::atomic<bool> took{false};
          Contender(&lock, &took).detach();  // a sleeper never woken ends with the child
          if (!WithinRealTime(10s, [&] { return ShowsSleepers(&lock); })) return 2;
          KeReleaseSpinLock(&lock, old);
          if (!WithinRealTime(10s, [&] { return took.load(); })) return 3;  // the sleeper was never woken
          return WithinRealTime(10s, [&] { return KeTestSpinLock(&lock) != FALSE; }) ? 0 : 4;
        }));
      },
      ::testing::ExitedWithCode(0), "");
}

// Makes the kernel answer every futex call of `operation` with `error`, for
// this thread and the threads it starts from now on. False where the
// process may not filter its system calls.
bool RefuseFutexOperation(int operation, int error) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),  // the low half, little-endian
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(operation), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{.len = static_cast<unsigned short>(std::size(program)), .filter = program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What a spin lock does when the kernel refuses it: a release refused while
// a thread sleeps on the word is reported and leaves the word as it was
// (cleared, nothing would ever wake the sleeper); a holder the kernel keeps
// calling exiting is polled for, as when the kernel cannot sleep on the word.
TEST_F(KernelLocks, ASpinLockTheKernelRefusesNeverStrandsAThreadThatSleepsOnIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    int operation;
    int error;
    int (*run)(KSPIN_LOCK* lock);  // 0: as it should be
  };
  const Case cases[] = {
      {"release refused with a sleeper", FUTEX_UNLOCK_PI_PRIVATE, EPERM,
       [](KSPIN_LOCK* lock) {
         WinKernel::ViolationCapture capture;
         KIRQL old;
         KeAcquireSpinLock(lock, &old);
         static std::atomic<bool> took{false};
         std::thread(Contender(lock, &took)).detach();  // sleeps for good; the exit ends it
         if (!WithinRealTime(10s, [&] { return ShowsSleepers(lock); })) return 2;
         KeReleaseSpinLock(lock, old);
         if (!capture.Saw(WinKernel::Violation::SpinLockNotOwned)) return 3;
         return ShowsSleepers(lock) ? 0 : 4;
       }},
      {"holder exiting for good", FUTEX_LOCK_PI_PRIVATE, EAGAIN,
       [](KSPIN_LOCK* lock) {
         KIRQL old;
         KeAcquireSpinLock(lock, &old);
         static std::atomic<bool> took{false};
         Contender(lock, &took).detach();
         std::this_thread::sleep_for(20ms);  // the waiter asks meanwhile, or after the release: both must end
         KeReleaseSpinLock(lock, old);
         if (!WithinRealTime(10s, [&] { return took.load(); })) return 2;
         return WithinRealTime(10s, [&] { return KeTestSpinLock(lock) != FALSE; }) ? 0 : 3;
       }},
  };
  if (ExitCodeOfChild([] { return RefuseFutexOperation(FUTEX_CMP_REQUEUE_PI, ENOSYS) ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "this process may not filter its system calls";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          std::exit(ExitCodeOfChild([&] {
            if (!RefuseFutexOperation(c.operation, c.error)) return 5;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            return c.run(&lock);
          }));
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
