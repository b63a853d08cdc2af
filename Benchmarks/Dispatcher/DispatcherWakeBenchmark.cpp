// From an event's signal to its waiter running, on real time.
//
// BM_EventSetToWaiterRunning/others:N: one thread waits on a kernel event
// (KeWaitForSingleObject) while N other threads wait on events of their own;
// the time is taken from just before KeSetEvent to the first thing the waiter
// does once it returns. Beside it, in the same run and alternating with it,
// the same with a plain std::condition_variable (the two take turns): one waiter on its own
// condition, N others on theirs, the signaller setting a flag under the mutex
// and notifying after it. Reported: both medians in microseconds, and their
// ratio (kernel / plain; goal: at most 1.3 at every N), with the 99th
// percentiles beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Clock.h"
#include "WinKernel.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr double kGoalRatio = 1.3;

Steady::rep Now() { return Steady::now().time_since_epoch().count(); }

double Microseconds(Steady::rep ticks) {
  return std::chrono::duration<double, std::micro>(Steady::duration(ticks)).count();
}

// Lets a waiter that was just seen waiting fall asleep for real.
void Settle() {
  const auto until = Steady::now() + std::chrono::microseconds(50);
  while (Steady::now() < until) {
  }
}

void AwaitStamp(std::atomic<Steady::rep>& woke) {
  while (woke.load(std::memory_order_acquire) == 0) std::this_thread::yield();
}

// A thread waiting on a kernel event of its own until told to end.
class KernelWaiter {
 public:
  explicit KernelWaiter(bool measured) : measured_(measured) {
    KeInitializeEvent(&event_, SynchronizationEvent, FALSE);
    thread_ = std::thread([this] { Run(); });
  }
  ~KernelWaiter() {
    stop_ = true;
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    thread_.join();
  }
  // Whether the thread is inside its wait: its wait block is on the event.
  bool Waiting() {
    std::lock_guard hold(WinKernel::DispatcherLock());
    const LIST_ENTRY* head = &event_.Header.WaitListHead;
    return head->Flink != nullptr && head->Flink != head;
  }
  // Wakes the waiter; the time it took, in steady-clock ticks.
  Steady::rep Wake() {
    while (!Waiting()) std::this_thread::yield();
    Settle();
    woke_.store(0, std::memory_order_relaxed);
    const Steady::rep start = Now();
    KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    AwaitStamp(woke_);
    return woke_.load(std::memory_order_relaxed) - start;
  }

 private:
  void Run() {
    for (;;) {
      KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
      if (measured_) woke_.store(Now(), std::memory_order_release);
      if (stop_) return;
    }
  }

  const bool measured_;
  KEVENT event_;
  std::atomic<bool> stop_{false};
  std::atomic<Steady::rep> woke_{0};
  std::thread thread_;
};

// The same with a plain condition variable.
class PlainWaiter {
 public:
  explicit PlainWaiter(bool measured) : measured_(measured) { thread_ = std::thread([this] { Run(); }); }
  ~PlainWaiter() {
    {
      std::lock_guard hold(lock_);
      stop_ = true;
      set_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  Steady::rep Wake() {
    for (;;) {
      {
        std::lock_guard hold(lock_);
        if (waiting_) break;
      }
      std::this_thread::yield();
    }
    Settle();
    woke_.store(0, std::memory_order_relaxed);
    const Steady::rep start = Now();
    {
      std::lock_guard hold(lock_);
      set_ = true;
    }
    changed_.notify_one();
    AwaitStamp(woke_);
    return woke_.load(std::memory_order_relaxed) - start;
  }

 private:
  void Run() {
    std::unique_lock hold(lock_);
    for (;;) {
      waiting_ = true;
      changed_.wait(hold, [this] { return set_; });
      waiting_ = false;
      set_ = false;
      if (measured_) woke_.store(Now(), std::memory_order_release);
      if (stop_) return;
    }
  }

  const bool measured_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;      // lock_
  bool waiting_ = false;  // lock_
  bool stop_ = false;     // lock_
  std::atomic<Steady::rep> woke_{0};
  std::thread thread_;
};

double Percentile(std::vector<Steady::rep> values, double p) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return Microseconds(values[at]);
}

void BM_EventSetToWaiterRunning(benchmark::State& state) {
  Clock::UseRealTime();
  const int others = static_cast<int>(state.range(0));
  KernelWaiter kernel(true);
  PlainWaiter plain(true);
  std::vector<std::unique_ptr<KernelWaiter>> kernelOthers;
  std::vector<std::unique_ptr<PlainWaiter>> plainOthers;
  for (int i = 0; i < others; ++i) {
    kernelOthers.push_back(std::make_unique<KernelWaiter>(false));
    plainOthers.push_back(std::make_unique<PlainWaiter>(false));
  }
  for (auto& waiter : kernelOthers) {
    while (!waiter->Waiting()) std::this_thread::yield();
  }
  std::vector<Steady::rep> kernelTimes;
  std::vector<Steady::rep> plainTimes;
  kernelTimes.reserve(1 << 16);
  plainTimes.reserve(1 << 16);
  bool kernelFirst = true;
  for (auto _ : state) {
    // Turn about, so that neither gains from going first.
    Steady::rep k;
    if (kernelFirst) {
      k = kernel.Wake();
      plainTimes.push_back(plain.Wake());
    } else {
      plainTimes.push_back(plain.Wake());
      k = kernel.Wake();
    }
    kernelFirst = !kernelFirst;
    kernelTimes.push_back(k);
    state.SetIterationTime(std::chrono::duration<double>(Steady::duration(k)).count());
  }
  const double kernelMedian = Percentile(kernelTimes, 0.5);
  const double plainMedian = Percentile(plainTimes, 0.5);
  const double ratio = plainMedian > 0 ? kernelMedian / plainMedian : 0;
  state.counters["kernel_med_us"] = kernelMedian;
  state.counters["plain_med_us"] = plainMedian;
  state.counters["ratio"] = ratio;
  state.counters["kernel_p99_us"] = Percentile(kernelTimes, 0.99);
  state.counters["plain_p99_us"] = Percentile(plainTimes, 0.99);
  std::printf("others %2d: kernel event %.2f us, plain condition %.2f us (medians), ratio %.2f (goal <= %.1f): %s\n",
              others, kernelMedian, plainMedian, ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "NOT met");
  std::fflush(stdout);
}
BENCHMARK(BM_EventSetToWaiterRunning)->ArgName("others")->Arg(0)->Arg(4)->Arg(16)->UseManualTime()
    ->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
