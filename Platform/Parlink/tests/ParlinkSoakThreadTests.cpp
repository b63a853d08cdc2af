// A seeded random-schedule soak of the library against the real service and
// socket server: program threads connect, disconnect, ask for values and set
// them on a few in-memory devices while the service stops and starts, the
// devices are unplugged and plugged, and the library's reader stalls past
// the library's limit; ReleaseAll ends it while the threads still call.
//
// At rest it checks that each open connection is held by the service once
// and the service holds nothing else, and that each open connection hears
// its device. Throughout: every call answered 0 had its effect (values asked
// reached the callback, each set was applied once, counted by the device;
// a set that failed was applied at most once), nothing reaches a callback
// after its Disconnect or after ReleaseAll, and no call waits past its
// bound. A call's bound is what it waited for: each of the library's limited
// waits it passed through (a connect, a reply, another thread's connect, a
// stalled reader's end), counted at the library's test points on the call's
// thread up to the most its kind of call can pass through, and a little room
// for a busy machine; not a wall time that hides a call held ten times the
// limit. After ReleaseAll the program connects again:
// a Connect that fails is asked again only when the service itself answered
// it after the library's limit, as the service's test point saw it hand the
// reply over (however soon or late the library read it). Its
// seeds and length come from Soak.h ("parlink-service"): a second of it is
// six events, with at least thirty calls of each thread; unset, seeds 1 and 2
// run a second each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Parlink.h"
#include "ParlinkFixture.h"
#include "ParlinkLibrary.h"
#include "ParlinkProtocol.h"
#include "ParlinkService.h"
#include "Soak.h"

namespace ParlinkTest {
namespace {

using Parlink::Library;
using Parlink::MessageKind;
using Parlink::ParlinkService;
using namespace std::chrono_literals;

// The library's limit for each wait on the service.
constexpr auto kSoakPatience = 400ms;
// How long the library may take to come to rest, and a notice to arrive.
constexpr auto kSoakSettle = 10s;
// How long the library's reader stalls at a stall event: past the limit.
constexpr auto kSoakStall = kSoakPatience + 100ms;
// What a call may take beyond the waits it passed through: its own work and
// a busy machine's scheduling, well under the limit ten times over.
constexpr auto kSoakCallSlack = 2s;
constexpr int kSoakThreads = 3;              // each owns (connects and disconnects) one device
constexpr double kSoakMinOpsPerSecond = 30;  // each thread's calls in a second of the run, at least
constexpr double kSoakEventsPerSecond = 6;   // service restarts, plugs and stalls in a second
constexpr int kSoakOpsPerEvent = 8;          // calls by all threads between two events
constexpr std::int32_t kSoakAskedId = 4;    // asked for, and changed by nothing else
constexpr std::int32_t kSoakChangedId = 2;  // changed by the device at rest
constexpr std::int32_t kSoakTextId = -8;    // set by the threads

// A device that counts how often each device text was set.
class SoakDevice : public Parlink::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  std::int32_t SetValues(const std::vector<PX::ParamValue>& values) override {
    const std::int32_t result = MemoryDevice::SetValues(values);
    if (result == 0) {
      std::lock_guard hold(m_countLock);
      for (const PX::ParamValue& v : values) {
        if (v.descriptor.id == kSoakTextId && v.value.GetString() != nullptr) ++m_applied[v.value.GetString()];
      }
    }
    return result;
  }
  int Applied(const std::string& text) {
    std::lock_guard hold(m_countLock);
    auto it = m_applied.find(text);
    return it == m_applied.end() ? 0 : it->second;
  }

 private:
  std::mutex m_countLock;
  std::map<std::string, int> m_applied;
};

class SoakRun;

// The context of one Connect.
struct SoakConnection {
  SoakRun* run = nullptr;
  std::atomic<bool> disconnected{false};  // its Disconnect returned
  // The run's step when its Connect returned; max while it runs.
  std::atomic<std::uint64_t> returnedAt{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<int> heardAsked{0};    // notices with kSoakAskedId
  std::atomic<int> heardChanged{0};  // notices with kSoakChangedId
  std::atomic<int> heard{0};         // every notice
};

struct SoakSet {
  int device;
  std::string text;
  std::int32_t result;
};

// One seed's run.
class SoakRun {
 public:
  explicit SoakRun(std::uint32_t seed) : seed(seed) {}

  void Fail(const std::string& what) {
    std::lock_guard hold(m_failLock);
    if (m_failures.size() < 20) m_failures.push_back(what);
  }
  std::vector<std::string> Failures() {
    std::lock_guard hold(m_failLock);
    return m_failures;
  }

  static void OnValues(void* context, const PX::Variant*, const PX::Variant* values) {
    auto* connection = static_cast<SoakConnection*>(context);
    SoakRun& run = *connection->run;
    if (connection->disconnected) run.Fail("a callback ran after its Disconnect");
    if (run.released && connection->returnedAt < run.markedAt) {
      run.Fail("a callback of a connection opened before ReleaseAll ran after it returned");
    }
    const PX::ParamValues list(*values);
    for (std::uint32_t i = 0; i < list.GetArrayCount(); ++i) {
      PX::Variant value, qualifier;
      std::int32_t id = 0;
      if (list.GetParamValue(i, value, id, qualifier) != 0) continue;
      if (id == kSoakAskedId) ++connection->heardAsked;
      if (id == kSoakChangedId) ++connection->heardChanged;
    }
    ++connection->heard;
    run.Notify();
  }

  // A new context, kept until the run ends.
  SoakConnection* NewConnection() {
    std::lock_guard hold(m_lock);
    m_connections.push_back(std::make_unique<SoakConnection>());
    m_connections.back()->run = this;
    return m_connections.back().get();
  }

  // Runs f under the run's lock, and wakes the waiters.
  template <class F>
  void Locked(F f) {
    std::lock_guard hold(m_lock);
    f();
    m_changed.notify_all();
  }
  // Waits (bounded) until the condition holds; false at the deadline.
  template <class Condition>
  bool WaitUntil(std::chrono::milliseconds limit, Condition condition) {
    std::unique_lock hold(m_lock);
    return m_changed.wait_for(hold, limit, condition);
  }
  void Notify() {
    std::lock_guard hold(m_lock);
    m_changed.notify_all();
  }
  void CountOp() {
    std::lock_guard hold(m_lock);
    ++ops;
    m_changed.notify_all();
  }

  // The library's reader waits here while a stall lasts (it ends early
  // when the run ends).
  void StallReader() {
    std::unique_lock hold(m_lock);
    m_changed.wait_until(hold, stallUntil, [&] { return ending; });
  }

  const std::uint32_t seed;
  std::atomic<std::uint64_t> step{0};
  // The step at which ReleaseAll marked the release (no connection opens
  // after it); max before.
  std::atomic<std::uint64_t> markedAt{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<bool> released{false};  // ReleaseAll has returned
  // Under m_lock:
  int ops = 0;
  bool eventsDone = false;
  bool ending = false;
  std::chrono::steady_clock::time_point stallUntil;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<SoakConnection>> m_connections;
  std::mutex m_failLock;
  std::vector<std::string> m_failures;
};

// The library's limited waits of each kind that a call passed through.
struct SoakWaits {
  int connecting = 0;      // connects of its own
  int connectAwaited = 0;  // other threads' connects
  int replies = 0;
  int sessionsEnded = 0;  // readers joined, each perhaps in a stall
};
// The most of each that one call may pass through: two attempts, each with a
// connect of its own or two of other threads, a reply (and, for a Connect,
// its undo's), and the sessions it let go. A call that loops through more
// is not credited for them, and so stays bounded.
constexpr SoakWaits kSoakCallWaits{2, 4, 2, 4};
constexpr SoakWaits kSoakConnectWaits{2, 4, 3, 4};

// What the waits a call passed through, up to its kind's most, let it take.
std::chrono::nanoseconds SoakWaitedFor(const SoakWaits& passed, const SoakWaits& most) {
  return std::min(passed.connecting, most.connecting) * kSoakPatience +
         std::min(passed.connectAwaited, most.connectAwaited) * kSoakPatience +
         std::min(passed.replies, most.replies) * kSoakPatience +
         std::min(passed.sessionsEnded, most.sessionsEnded) * std::chrono::nanoseconds(kSoakStall);
}

// Whether a call kept its bound: it took no longer than the limited waits it
// passed through and the room for a busy machine.
bool SoakCallKeptItsBound(std::chrono::nanoseconds took, std::chrono::nanoseconds waitedFor) {
  return took <= waitedFor + kSoakCallSlack;
}

// What a failing Connect after ReleaseAll tells, from its answer, its time
// and when the service answered it, counted from the moment the library
// began waiting for that answer (none: the service did not answer).
enum class SoakAfterRelease { kConnected, kAskAgain, kFault };
SoakAfterRelease JudgeConnectAfterRelease(std::int32_t result, std::chrono::nanoseconds took,
                                          std::optional<std::chrono::nanoseconds> answeredAfter) {
  if (result == 0) return SoakAfterRelease::kConnected;
  // Only the service's own answer past the limit excuses a failure: a call
  // that failed sooner did not wait for the service, and one whose answer the
  // service sent in time failed while the service was there to answer, even
  // when the library read that answer late.
  return result == PLNK_E_NO_SERVICE && took >= kSoakPatience && answeredAfter.has_value() &&
                 *answeredAfter > kSoakPatience
             ? SoakAfterRelease::kAskAgain
             : SoakAfterRelease::kFault;
}

std::atomic<SoakRun*> g_soakRun{nullptr};
// The library's limited waits that the calling thread passed through since
// its call began.
thread_local SoakWaits t_waits;
// The Connect requests the calling thread's call sent (not an undo's
// Disconnect), and when the library began waiting for the last one's reply.
thread_local int t_connectsAsked = 0;
thread_local bool t_undoing = false;
thread_local std::chrono::steady_clock::time_point t_connectWaitBegan;

void BeginCall() {
  t_waits = {};
  t_connectsAsked = 0;
  t_undoing = false;
}

// When the service handed over each of its answers to a Connect, in order.
struct SoakConnectAnswers {
  std::mutex lock;
  std::condition_variable sent;
  std::vector<std::chrono::steady_clock::time_point> at;
};
SoakConnectAnswers g_connectAnswers;

std::size_t ConnectAnswersSoFar() {
  std::lock_guard hold(g_connectAnswers.lock);
  return g_connectAnswers.at.size();
}

void SoakServiceHook(ParlinkService::TestPoint point, Parlink::ClientId, MessageKind kind) {
  if (point != ParlinkService::TestPoint::kReplySent || kind != MessageKind::Connect) return;
  std::lock_guard hold(g_connectAnswers.lock);
  g_connectAnswers.at.push_back(std::chrono::steady_clock::now());
  g_connectAnswers.sent.notify_all();
}

// When the service answered the last Connect that the calling thread's call
// sent, counted from the moment the library began waiting for it. Waits (up
// to the settle time) for the service's answers to every Connect the call
// sent, the service having answered `answersBefore` before the call: an
// answer that comes after the call returned counts. None when the call sent
// no Connect or the service did not answer them.
std::optional<std::chrono::nanoseconds> ServiceAnsweredConnect(std::size_t answersBefore) {
  if (t_connectsAsked == 0) return std::nullopt;
  const std::size_t asked = answersBefore + static_cast<std::size_t>(t_connectsAsked);
  std::unique_lock hold(g_connectAnswers.lock);
  if (!g_connectAnswers.sent.wait_for(hold, kSoakSettle, [&] { return g_connectAnswers.at.size() >= asked; })) {
    return std::nullopt;
  }
  return g_connectAnswers.at.back() - t_connectWaitBegan;
}

// Why a Connect after ReleaseAll that answered `result` in `took` is the
// library's fault; empty when it connected or is asked again.
std::string ConnectAfterReleaseFault(std::int32_t result, std::chrono::nanoseconds took, std::size_t answersBefore) {
  if (result == 0) return "";
  const std::optional<std::chrono::nanoseconds> answered = ServiceAnsweredConnect(answersBefore);
  if (JudgeConnectAfterRelease(result, took, answered) != SoakAfterRelease::kFault) return "";
  return "a Connect after ReleaseAll answered " + std::to_string(result) + " in " + std::to_string(took / 1ms) +
         " ms, and the service " +
         (answered.has_value() ? "answered it " + std::to_string(*answered / 1ms) + " ms into the library's wait"
                               : std::string("did not answer it"));
}

void SoakHook(Library::TestPoint point, std::uint64_t) {
  SoakRun* run = g_soakRun.load();
  if (run == nullptr) return;
  switch (point) {
    case Library::TestPoint::kReaderReads:
      run->StallReader();
      break;
    case Library::TestPoint::kReleaseMarked:
      if (!run->released) run->Locked([&] { run->markedAt = ++run->step; });
      break;
    case Library::TestPoint::kReplyAwaited:  // a reply
      if (!t_undoing) {
        ++t_connectsAsked;
        t_connectWaitBegan = std::chrono::steady_clock::now();
      }
      ++t_waits.replies;
      break;
    case Library::TestPoint::kUndoing:  // what follows is the undo's Disconnect
      t_undoing = true;
      break;
    case Library::TestPoint::kSessionConnecting:  // a connect, bounded by the limit
      ++t_waits.connecting;
      break;
    case Library::TestPoint::kConnectAwaited:  // another thread's connect
      ++t_waits.connectAwaited;
      break;
    case Library::TestPoint::kSessionEnding:  // joins a reader that may be in a stall
      ++t_waits.sessionsEnded;
      break;
    default:
      break;
  }
}

class ParlinkSoakTest : public ServiceTest {
 protected:
  void TearDown() override {
    Library::SetTestHook(nullptr);
    ParlinkService::SetTestHook(nullptr);
    g_soakRun = nullptr;
    ServiceTest::TearDown();
  }

  // Runs one seed: `events` events, and at least `minOps` calls of each
  // thread.
  void RunSeed(std::uint32_t seed, long long events, long long minOps);
};

// One program thread: it owns device `own` (connects and disconnects it),
// asks for its values while connected, and sets the text of any device.
// Runs until it made minOps calls and `more` says no more.
class SoakProgram {
 public:
  SoakProgram(SoakRun& run, Library& library, const std::vector<PX::Variant>& ids, int own, std::uint32_t seed)
      : m_run(run), m_library(library), m_ids(ids), m_own(own), m_random(seed) {}

  template <class More>
  void Run(long long minOps, More more) {
    for (long long n = 0; n < minOps || more(); ++n) Step();
  }

  SoakConnection* open = nullptr;  // the connection to its device, while it has one
  std::vector<SoakSet> sets;

 private:
  // Runs a call and checks its time, which it gives in *took.
  template <class Call>
  std::int32_t Timed(const char* what, Call call, std::chrono::nanoseconds* took = nullptr) {
    BeginCall();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = call();
    const std::chrono::nanoseconds tookNow = std::chrono::steady_clock::now() - start;
    if (took != nullptr) *took = tookNow;
    const std::chrono::nanoseconds waitedFor =
        SoakWaitedFor(t_waits, std::string(what) == "Connect" ? kSoakConnectWaits : kSoakCallWaits);
    if (!SoakCallKeptItsBound(tookNow, waitedFor)) {
      m_run.Fail(std::string(what) + " took " + std::to_string(tookNow / 1ms) + " ms, past its bound (" +
                 std::to_string(waitedFor / 1ms) + " ms of waits)");
    }
    m_run.CountOp();
    return result;
  }

  void Step() {
    const PX::Variant& own = m_ids[m_own];
    const unsigned pick = m_random() % 10;
    if (open == nullptr && pick < 4) {
      SoakConnection* connection = m_run.NewConnection();
      // Once ReleaseAll has returned the service is up and nothing stalls:
      // a Connect made then connects, or fails only for the service's answer
      // past the limit. (With another thread connecting at the same time,
      // the later of their answers stands for both.)
      const bool afterRelease = m_run.released;
      const std::size_t answersBefore = ConnectAnswersSoFar();
      std::chrono::nanoseconds took{};
      const std::int32_t result =
          Timed("Connect", [&] { return m_library.Connect(own, &SoakRun::OnValues, connection); }, &took);
      connection->returnedAt = ++m_run.step;
      if (afterRelease) {
        if (const std::string fault = ConnectAfterReleaseFault(result, took, answersBefore); !fault.empty()) {
          m_run.Fail(fault);
        }
      }
      if (result == 0) {
        open = connection;
      } else {
        connection->disconnected = true;  // closed by the library
      }
    } else if (open != nullptr && pick < 2) {
      Timed("Disconnect", [&] { return m_library.Disconnect(own); });
      open->disconnected = true;
      open = nullptr;
    } else if (open != nullptr && pick < 5) {
      PX::ParamDescriptors asked;
      const PX::ParamDescriptor descriptors[] = {PX::ParamDescriptor(kSoakAskedId), PX::ParamDescriptor(-9)};
      asked.SetDescriptors(descriptors, 2);
      const int before = open->heardAsked;
      const std::int32_t result =
          Timed("RequestParamValues", [&] { return m_library.Call(MessageKind::RequestValues, {&own, &asked}); });
      // A ReleaseAll that came meanwhile closes the connection first.
      SoakConnection* connection = open;
      const auto releasing = [&] { return m_run.markedAt != std::numeric_limits<std::uint64_t>::max(); };
      if (result == 0 &&
          !m_run.WaitUntil(kSoakSettle, [&] { return connection->heardAsked > before || releasing(); })) {
        m_run.Fail("values asked (answered 0) did not reach the callback");
      }
    } else {
      const int device = static_cast<int>(m_random() % m_ids.size());
      const std::string text = "soak-" + std::to_string(m_run.seed) + "-" + std::to_string(m_own) + "-" +
                               std::to_string(sets.size());
      PX::Variant value;
      value.SetString(text.c_str());
      PX::ParamValues values;
      values.SetSingle(PX::ParamDescriptor(kSoakTextId), value);
      const std::int32_t result =
          Timed("SetParamValues", [&] { return m_library.Call(MessageKind::SetValues, {&m_ids[device], &values}); });
      sets.push_back({device, text, result});
    }
  }

  SoakRun& m_run;
  Library& m_library;
  const std::vector<PX::Variant>& m_ids;
  const int m_own;
  std::mt19937 m_random;
};

void ParlinkSoakTest::RunSeed(std::uint32_t seed, long long events, long long minOps) {
  SoakRun run(seed);
  g_soakRun = &run;
  {
    std::lock_guard hold(g_connectAnswers.lock);
    g_connectAnswers.at.clear();
  }
  Library::SetTestHook(&SoakHook);
  ParlinkService::SetTestHook(&SoakServiceHook);
  std::vector<std::shared_ptr<SoakDevice>> devices;
  std::vector<std::string> names;
  std::vector<PX::Variant> ids;
  for (int d = 0; d < kSoakThreads; ++d) {
    const auto instance = static_cast<unsigned char>(d);
    devices.push_back(std::make_shared<SoakDevice>(GUID{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}},
                                                   GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, instance}}));
    names.push_back(service.AddDevice(devices.back()));
    ids.emplace_back();
    ids.back().SetString(names.back().c_str());
  }
  std::mt19937 random(seed);
  std::vector<std::unique_ptr<SoakProgram>> programs;
  {
    Library library(kSoakPatience);
    for (int t = 0; t < kSoakThreads; ++t) {
      const std::uint32_t programSeed = seed * 101 + static_cast<std::uint32_t>(t);
      programs.push_back(std::make_unique<SoakProgram>(run, library, ids, t, programSeed));
    }

    // The run: the program threads call while the events come, each after
    // the threads made a few more calls.
    {
      std::vector<std::thread> threads;
      for (auto& program : programs) {
        threads.emplace_back([&run, minOps, p = program.get()] {
          p->Run(minOps, [&] {
            bool done = false;
            run.Locked([&] { done = run.eventsDone; });
            return !done;
          });
        });
      }
      std::vector<bool> attached(kSoakThreads, true);
      const auto calls = [&](int count) {
        int target = 0;
        run.Locked([&] { target = run.ops + count; });
        if (!run.WaitUntil(kSoakSettle, [&] { return run.ops >= target; })) run.Fail("the threads made no calls");
      };
      for (long long e = 0; e < events; ++e) {
        calls(kSoakOpsPerEvent);
        switch (random() % 3) {
          case 0:  // the service stops, and starts again after a few calls
            StopServer();
            calls(3);
            StartServer();
            break;
          case 1: {  // a device is unplugged or plugged
            const auto d = random() % devices.size();
            attached[d] = !attached[d];
            devices[d]->SetAttached(attached[d]);
            break;
          }
          default:  // the library's reader stalls past the library's limit
            run.Locked([&] { run.stallUntil = std::chrono::steady_clock::now() + kSoakStall; });
            break;
        }
      }
      for (std::size_t d = 0; d < devices.size(); ++d) {
        if (!attached[d]) devices[d]->SetAttached(true);
      }
      run.Locked([&] {
        run.eventsDone = true;
        run.stallUntil = {};  // the last stall ends with the events
      });
      for (auto& thread : threads) thread.join();
    }

    // At rest: the service holds each open connection once and nothing
    // else, and each open connection hears its device.
    const auto deadline = std::chrono::steady_clock::now() + kSoakSettle;
    const auto held = [&] {
      for (int d = 0; d < kSoakThreads; ++d) {
        if (service.ConnectionCount(names[d]) != (programs[d]->open != nullptr ? 1u : 0u)) return false;
      }
      return true;
    };
    while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    for (int d = 0; d < kSoakThreads; ++d) {
      EXPECT_EQ(service.ConnectionCount(names[d]), programs[d]->open != nullptr ? 1u : 0u)
          << "connections to device " << d << " held by the service";
      SoakConnection* connection = programs[d]->open;
      if (connection == nullptr) continue;
      const int before = connection->heardChanged;
      PX::Variant size;
      size.SetInt32(1024 + 32 * d);
      devices[d]->Update(kSoakChangedId, size);
      EXPECT_TRUE(run.WaitUntil(kSoakSettle, [&] { return connection->heardChanged > before; }))
          << "the open connection to device " << d << " hears it";
    }

    // ReleaseAll while the threads call.
    {
      std::vector<std::thread> threads;
      for (auto& program : programs) {
        threads.emplace_back([&run, p = program.get()] { p->Run(0, [&] { return !run.released.load(); }); });
      }
      int target = 0;
      run.Locked([&] { target = run.ops + static_cast<int>(random() % 12); });
      run.WaitUntil(kSoakSettle, [&] { return run.ops >= target; });
      library.ReleaseAll();
      run.released = true;
      for (auto& thread : threads) thread.join();
    }
    // What a released binder left behind would run before a new
    // connection's first notice.
    // On a busy machine the service may answer past the library's limit,
    // which the Connect answers as no service: it is asked again, until the
    // settle time ends, when the service itself answered late (as its test
    // point saw the answer handed over, waited for at rest when it comes
    // after the Connect returned). Any other failure is the library's.
    SoakConnection* last = nullptr;
    std::int32_t connected = PLNK_E_NO_SERVICE;
    const auto settled = std::chrono::steady_clock::now() + kSoakSettle;
    while (connected != 0 && std::chrono::steady_clock::now() < settled) {
      last = run.NewConnection();
      const std::size_t answersBefore = ConnectAnswersSoFar();
      BeginCall();
      const auto start = std::chrono::steady_clock::now();
      connected = library.Connect(ids[0], &SoakRun::OnValues, last);
      const auto took = std::chrono::steady_clock::now() - start;
      if (const std::string fault = ConnectAfterReleaseFault(connected, took, answersBefore); !fault.empty()) {
        ADD_FAILURE() << fault;
        break;
      }
    }
    EXPECT_EQ(connected, 0) << "the Connect after ReleaseAll within the settle time";
    if (connected == 0) {
      EXPECT_TRUE(run.WaitUntil(kSoakSettle, [&] { return last->heard > 0; }));
    }
    run.Locked([&] { run.ending = true; });
  }

  // Each set answered 0 was applied once; one that failed, at most once.
  for (const auto& program : programs) {
    for (const SoakSet& set : program->sets) {
      const int applied = devices[set.device]->Applied(set.text);
      if (set.result == 0 ? applied != 1 : applied > 1) {
        ADD_FAILURE() << "a set answered " << set.result << " was applied " << applied << " times";
      }
    }
  }
  for (const std::string& failure : run.Failures()) ADD_FAILURE() << failure;
  Library::SetTestHook(nullptr);
  ParlinkService::SetTestHook(nullptr);
  g_soakRun = nullptr;
  for (const std::string& name : names) service.RemoveDevice(name);
}

// The soak's checks against the faults they are there to catch: a call held
// ten times the library's limit, and a Connect after ReleaseAll that failed
// late while the service was there to answer (also when the library read
// the service's prompt answer past its limit), pass none of them; what a
// busy machine does to a sound library passes.
TEST(ParlinkSoakChecksTest, TheBoundsFailTheFaultsTheyGuardAgainst) {
  const struct {
    const char* name;
    std::chrono::milliseconds took;
    std::chrono::milliseconds waitedFor;
    bool kept;
  } calls[] = {
      {"a call that waited for nothing, at once", 5ms, 0ms, true},
      {"a call slowed by a busy machine", 1500ms, 0ms, true},
      {"a Connect through two connects, two replies and a stalled reader's end", 2500ms,
       4 * kSoakPatience + kSoakStall, true},
      {"a Disconnect held ten times the limit, through one reply", 4000ms, kSoakPatience, false},
      {"a call held ten times the limit, through nothing the library limits", 4000ms, 0ms, false},
  };
  for (const auto& c : calls) {
    EXPECT_EQ(SoakCallKeptItsBound(c.took, c.waitedFor), c.kept) << c.name;
  }
  // A call is credited for the waits its kind can pass through, no more: one
  // that loops through limited waits is still bounded.
  const struct {
    const char* name;
    SoakWaits passed;
    SoakWaits most;
    std::chrono::milliseconds took;
    bool kept;
  } credited[] = {
      {"a Connect through the most waits it can pass", kSoakConnectWaits, kSoakConnectWaits, 5000ms, true},
      {"a set looping through twenty replies", {0, 0, 20, 0}, kSoakCallWaits, 20 * kSoakPatience, false},
      {"a Connect looping through ten connects of other threads", {0, 10, 1, 0}, kSoakConnectWaits,
       11 * kSoakPatience, false},
  };
  for (const auto& c : credited) {
    EXPECT_EQ(SoakCallKeptItsBound(c.took, SoakWaitedFor(c.passed, c.most)), c.kept) << c.name;
  }
  const struct {
    const char* name;
    std::int32_t result;
    std::chrono::milliseconds took;
    std::optional<std::chrono::milliseconds> answeredAfter;  // the service's answer, into the library's wait
    SoakAfterRelease verdict;
  } connects[] = {
      {"connected", 0, 3ms, 1ms, SoakAfterRelease::kConnected},
      {"no service, the service answered past the limit", PLNK_E_NO_SERVICE, kSoakPatience + 20ms,
       kSoakPatience + 50ms, SoakAfterRelease::kAskAgain},
      {"no service, the service answered past the limit after the Connect returned", PLNK_E_NO_SERVICE,
       kSoakPatience + 20ms, 3 * kSoakPatience, SoakAfterRelease::kAskAgain},
      {"no service, the service answered at once and the library read its answer past the limit",
       PLNK_E_NO_SERVICE, kSoakPatience + 20ms, 2ms, SoakAfterRelease::kFault},
      {"no service past the limit while the service was up and never answered", PLNK_E_NO_SERVICE,
       kSoakPatience + 20ms, std::nullopt, SoakAfterRelease::kFault},
      {"no service before the limit", PLNK_E_NO_SERVICE, 10ms, kSoakPatience + 50ms, SoakAfterRelease::kFault},
      {"another failure", PLNK_E_UNKNOWN_DEVICE, kSoakPatience + 20ms, kSoakPatience + 50ms,
       SoakAfterRelease::kFault},
  };
  for (const auto& c : connects) {
    EXPECT_EQ(JudgeConnectAfterRelease(c.result, c.took, c.answeredAfter), c.verdict) << c.name;
  }
}

// Each seed runs with a library and devices of its own: a failed seed does
// not stop the others.
TEST_F(ParlinkSoakTest, RandomSchedulesKeepConnectionsCallsAndCallbacksWhole) {
  const SoakPlan plan = SoakPlan::Of("parlink-service", {1, 2}, 1.0);
  const long long events = plan.Scaled(kSoakEventsPerSecond);
  const long long minOps = plan.Scaled(kSoakMinOpsPerSecond);
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    RunSeed(seed, events, minOps);
  }
}

}  // namespace
}  // namespace ParlinkTest
