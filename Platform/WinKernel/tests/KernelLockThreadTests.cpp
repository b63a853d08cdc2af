// The kernel's locks between an ordinary thread and a time-critical one, and
// the process's exit while threads still wait on the kernel's queues.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

}  // namespace
