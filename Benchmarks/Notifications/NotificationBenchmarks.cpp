// One notification's way from the posting threads through a queue to its
// receivers on the draining thread, per notification, for 1, 10 and 100
// receivers and 1 or 3 posting threads:
//
//   Framework*  LNotificationCenter with pooled notifications: Post on the
//               posting threads, Process (drain and Notify) on this thread;
//   Plain*      the same road built from std::deque, std::mutex and
//               std::unordered_map<id, std::vector<Receiver*>>.
//
// Each iteration posts one batch of 255 notifications (split over the posting
// threads, which start together) and then drains it. The counters give the
// time per notification and the heap allocations per notification once the
// pools and rings have warmed up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "CountingNew.h"

namespace {

// Puts two notification queues under the same load. A Posters object releases its workers for one
// round, posts a share on the calling thread too, and returns once every share is posted, so the
// Process call that follows finds the whole batch queued. Framework and Plain subscribe their
// receivers first, run eight uncounted warm-up rounds, note the heap allocation count and only
// then enter the timed loop. Report turns the iterations and the growth of that count into figures
// per notification.
constexpr int kBatch = 255;

// Runs a body on `count` posting threads once per Run, all starting together.
class Posters {
 public:
  // Starts count - 1 workers, since the thread calling Run is poster 0; a count of 1 starts none.
  // The body runs on several threads at once and must allow that.
  Posters(int count, std::function<void(int thread, int notifications)> body) : m_body(std::move(body)) {
    for (int t = 1; t < count; ++t) {
      m_threads.emplace_back([this, t, count] {
        // Equals the initial m_round, so a worker first scheduled after Run has advanced the
        // counter to 1 still sees a new round.
        std::uint64_t seen = 0;
        for (;;) {
          std::uint64_t round;
          while ((round = m_round.load(std::memory_order_acquire)) == seen) {
            std::this_thread::yield();
          }
          if (round == kStop) return;
          seen = round;
          // Uses the captured count because the constructor sets m_count only after the workers
          // have started.
          m_body(t, Share(t, count));
          m_done.fetch_add(1, std::memory_order_acq_rel);
        }
      });
    }
    m_count = count;
  }
  ~Posters() {
    // Workers leave their loop only on kStop, so the joins would hang without this store before
    // them.
    m_round.store(kStop, std::memory_order_release);
    for (auto& t : m_threads) t.join();
  }

  // One batch: this thread posts its share too.
  void Run() {
    // The reset must precede the new round: done later, it could erase a fast worker's increment,
    // and the wait below would never end.
    m_done.store(0, std::memory_order_relaxed);
    m_round.fetch_add(1, std::memory_order_acq_rel);
    m_body(0, Share(0, m_count));
    while (m_done.load(std::memory_order_acquire) != m_count - 1) {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr std::uint64_t kStop = ~std::uint64_t(0);
  // The remainder goes to the lowest thread numbers, so the shares always add up to kBatch: 3
  // threads post 85 each, 2 would post 128 and 127.
  static int Share(int t, int count) { return kBatch / count + (t < kBatch % count ? 1 : 0); }

  std::function<void(int, int)> m_body;
  std::vector<std::thread> m_threads;
  std::atomic<std::uint64_t> m_round{0};
  std::atomic<int> m_done{0};
  int m_count = 1;
};

void Report(benchmark::State& state, std::uint64_t allocations) {
  const double notifications = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<std::int64_t>(notifications));
  // A rate is notifications per second; inverting it gives seconds per notification.
  state.counters["per_notification"] =
      benchmark::Counter(notifications, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_notification"] = static_cast<double>(allocations) / notifications;
}

// ---------------------------------------------------------------------------
// The framework

class LCountingClient : public PX::LNotificationClient {
 public:
  PX::PXRESULT ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>&,
                               const PX::RCPtr<PX::LNotification>&) override {
    ++received;
    return 0;
  }
  std::uint64_t received = 0;
};

void Framework(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // Pooling is switched off only after the inner block has destroyed the posters, clients and
  // center.
  PX::LNotification::SetPoolingEnabled(true);
  {
    PX::RCPtr<PX::LNotificationCenter> center = PX::LNotificationCenter::Create(PX::WString(u"bench"));
    std::vector<PX::RCPtr<LCountingClient>> clients;
    for (int i = 0; i < receivers; ++i) {
      clients.emplace_back(new LCountingClient);
      clients.back()->Subscribe(center, u"NID_PARAM_MODULE_STATE_CHANGE");
    }
    const PX::NotificationID id = PX::GetNotificationID(u"NID_PARAM_MODULE_STATE_CHANGE");
    // Declared after center, which its body captures by reference, so the workers are joined
    // before center goes away.
    Posters posters(threads, [&](int, int n) {
      for (int i = 0; i < n; ++i) {
        center->Post(PX::LNotification::Create(id));
      }
    });
    for (int warm = 0; warm < 8; ++warm) {
      posters.Run();
      center->Process(false);
    }
    const std::uint64_t before = BenchSupport::HeapAllocations();
    for (auto _ : state) {
      posters.Run();
      center->Process(false);
    }
    Report(state, BenchSupport::HeapAllocations() - before);
    for (auto& c : clients) c->UnsubscribeAll();
  }
  PX::LNotification::SetPoolingEnabled(false);
}
// Real time counts here because the default, the main thread's CPU time, would miss work done on
// the posting threads.
BENCHMARK(Framework)->ArgsProduct({{1, 10, 100}, {1, 3}})->ArgNames({"receivers", "threads"})->UseRealTime();

// ---------------------------------------------------------------------------
// The plain peer

struct Receiver {
  virtual ~Receiver() = default;
  virtual void Receive(const void* id, const std::shared_ptr<void>& payload) = 0;
};

struct CountingReceiver : Receiver {
  void Receive(const void*, const std::shared_ptr<void>&) override { ++received; }
  std::uint64_t received = 0;
};

struct PlainNotification {
  const void* id;
  std::shared_ptr<void> payload;
};

class PlainCenter {
 public:
  void Subscribe(const void* id, Receiver* r) { m_receivers[id].push_back(r); }
  void Post(PlainNotification n) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(std::move(n));
  }
  // Drains only what was queued on entry; anything posted meanwhile waits for the next call. The
  // lock is released before Receive, so a receiver may post. The unchecked front() relies on a
  // single draining thread, and m_receivers is read without the lock, so Subscribe must not run
  // concurrently.
  void Process() {
    std::size_t count;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      count = m_queue.size();
    }
    while (count-- > 0) {
      PlainNotification n;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        n = std::move(m_queue.front());
        m_queue.pop_front();
      }
      auto it = m_receivers.find(n.id);
      if (it == m_receivers.end()) continue;
      // The latest subscriber is called first.
      for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) (*r)->Receive(n.id, n.payload);
    }
  }

 private:
  std::mutex m_lock;
  std::deque<PlainNotification> m_queue;
  std::unordered_map<const void*, std::vector<Receiver*>> m_receivers;
};

void Plain(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  PlainCenter center;
  // Sized once, because center keeps raw pointers to the elements.
  std::vector<CountingReceiver> clients(static_cast<std::size_t>(receivers));
  // Only its address matters, as the key for subscribing and posting.
  static const char id = 0;
  for (auto& c : clients) center.Subscribe(&id, &c);
  Posters posters(threads, [&](int, int n) {
    for (int i = 0; i < n; ++i) center.Post(PlainNotification{&id, nullptr});
  });
  for (int warm = 0; warm < 8; ++warm) {
    posters.Run();
    center.Process();
  }
  const std::uint64_t before = BenchSupport::HeapAllocations();
  for (auto _ : state) {
    posters.Run();
    center.Process();
  }
  Report(state, BenchSupport::HeapAllocations() - before);
}
BENCHMARK(Plain)->ArgsProduct({{1, 10, 100}, {1, 3}})->ArgNames({"receivers", "threads"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
