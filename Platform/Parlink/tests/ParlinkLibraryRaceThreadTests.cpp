// The library's threads against the real service, each interleaving brought
// about by the library's test points: the reconnector's undo beside the
// program's new connection, values asked before the reconnector's round,
// several threads that need a session at once, a Connect overtaken by
// ReleaseAll, and a service that takes no connection or no request, also
// when several threads wait for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Parlink.h"
#include "ParlinkFixture.h"
#include "ParlinkLibrary.h"
#include "ParlinkProtocol.h"
#include "ParlinkSocketServer.h"

namespace ParlinkTest {
namespace {

using Parlink::Library;
using Parlink::MessageKind;
using namespace std::chrono_literals;

constexpr auto kRacePatience = std::chrono::seconds(10);

// What the library's test points do in one test: a step per point, run by
// the thread that reaches it (with no lock of the library held).
class RaceSteps {
 public:
  using Step = std::function<void(std::uint64_t session)>;
  RaceSteps() {
    s_current = this;
    Library::SetTestHook(&Reach);
  }
  ~RaceSteps() {
    Library::SetTestHook(nullptr);
    s_current = nullptr;
  }
  RaceSteps(const RaceSteps&) = delete;
  RaceSteps& operator=(const RaceSteps&) = delete;

  void On(Library::TestPoint point, Step step) {
    std::lock_guard hold(m_lock);
    m_steps[point] = std::move(step);
  }

 private:
  static void Reach(Library::TestPoint point, std::uint64_t session) {
    RaceSteps* self = s_current;
    if (self == nullptr) return;
    Step step;
    {
      std::lock_guard hold(self->m_lock);
      auto it = self->m_steps.find(point);
      if (it != self->m_steps.end()) step = it->second;
    }
    if (step) step(session);
  }

  static inline std::atomic<RaceSteps*> s_current{nullptr};
  std::mutex m_lock;
  std::map<Library::TestPoint, Step> m_steps;
};

PX::Variant RaceInt32(std::int32_t value) {
  PX::Variant v;
  v.SetInt32(value);
  return v;
}

// Whether a change of the device's buffer size (id 2) reaches the recorder
// within the deadline: the device changes it again every 100 ms until one
// is heard, so that a connection made again meanwhile hears a later one.
bool RaceHearsAChange(Parlink::MemoryDevice& device, Recorder& recorder) {
  const auto deadline = std::chrono::steady_clock::now() + kRacePatience;
  for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
    device.Update(2, RaceInt32(n % 2 == 0 ? 256 : 512));
    recorder.WaitFor(recorder.Count() + 1, 100ms);
    for (const Received& received : recorder.Take()) {
      if (ValueOf(received, 2) != nullptr) return true;
    }
  }
  return false;
}

class ParlinkLibraryRaceTest : public ServiceTest {
 protected:
  // Stops and starts the service: the library's session ends, and its
  // reconnector reaches the service at its new address.
  void RestartServer() {
    StopServer();
    StartServer();
  }
};

// The program disconnects a device while the reconnector's Connect for it is
// answered, and connects it again: before or after the reconnector decides
// to undo its Connect. Whichever reaches the service first, afterwards the
// service holds the device once, for the program's open connection, and the
// device's changes reach it.
TEST_F(ParlinkLibraryRaceTest, AConnectionOpenedAgainDuringTheReconnectorsUndoIsHeldAfterwards) {
  struct Case {
    const char* name;
    bool undoDecidedFirst;
  };
  const Case cases[] = {
      {"the undo decided before the program's new Connect", true},
      {"the undo decided after the program's new Connect", false},
  };
  const PX::Variant device = DeviceId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartServer();
    TestSignal answered, decide, undoing, undo, again;
    std::atomic<int> rounds{0};
    RaceSteps steps;
    steps.On(Library::TestPoint::kReconnectorConnected, [&](std::uint64_t) {
      if (++rounds == 2) again.Set();
      answered.Set();
      decide.Wait();
    });
    steps.On(Library::TestPoint::kUndoing, [&](std::uint64_t) {
      undoing.Set();
      undo.Wait();
    });
    Recorder first;
    Recorder second;  // outlives the library's connections
    {
      Library library;
      ASSERT_EQ(library.Connect(device, &Recorder::OnValues, &first), 0);
      RestartServer();
      ASSERT_TRUE(answered.Wait()) << "the reconnector connected the device again";
      EXPECT_EQ(library.Disconnect(device), 0);
      if (c.undoDecidedFirst) {
        decide.Set();
        ASSERT_TRUE(undoing.Wait());
        EXPECT_EQ(library.Connect(device, &Recorder::OnValues, &second), 0);
        undo.Set();
        // The undo released the program's connection at the service: the
        // reconnector connects it once more.
        EXPECT_TRUE(again.Wait()) << "the program's connection was connected again";
      } else {
        EXPECT_EQ(library.Connect(device, &Recorder::OnValues, &second), 0);
        decide.Set();
        undo.Set();
      }
      EXPECT_TRUE(RaceHearsAChange(*memory, second)) << "the program's connection hears the device";
      EXPECT_EQ(service.ConnectionCount(deviceId), 1u);
      EXPECT_EQ(library.Call(MessageKind::IsConnected, {&device}), 0);
    }
  }
}

// The service stops and starts under a connection; before the reconnector's
// round moves the connection to the new session, the program asks for values
// or ranges: they are asked on the new session, and reach the callback.
TEST_F(ParlinkLibraryRaceTest, ValuesAskedBeforeTheReconnectorsRoundReachTheCallback) {
  struct Case {
    const char* name;
    MessageKind kind;
  };
  const Case cases[] = {
      {"values", MessageKind::RequestValues},
      {"ranges", MessageKind::RequestRanges},
  };
  const PX::Variant device = DeviceId();
  PX::ParamDescriptors descriptors;
  const PX::ParamDescriptor asked[] = {PX::ParamDescriptor(2), PX::ParamDescriptor(4)};
  descriptors.SetDescriptors(asked, 2);
  PX::ParamRanges ranges;
  const PX::ParamRange range{2, 3};  // 2, 3 and 4
  ranges.SetRanges(&range, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSignal reconnect;
    RaceSteps steps;
    steps.On(Library::TestPoint::kReconnectorHasSession, [&](std::uint64_t) { reconnect.Wait(); });
    Recorder recorder;
    {
      Library library;
      ASSERT_EQ(library.Connect(device, &Recorder::OnValues, &recorder), 0);
      ASSERT_TRUE(recorder.WaitFor(1));
      recorder.Take();
      StopServer();
      ASSERT_TRUE(recorder.WaitFor(1)) << "the loss was heard";
      recorder.Take();
      StartServer();
      const PX::Variant& selection =
          c.kind == MessageKind::RequestValues ? static_cast<const PX::Variant&>(descriptors) : ranges;
      EXPECT_EQ(library.Call(c.kind, {&device, &selection}), 0);
      EXPECT_TRUE(recorder.WaitFor(1)) << "the values asked reached the callback";
      reconnect.Set();
      const std::vector<Received> received = recorder.Take();
      ASSERT_FALSE(received.empty());
      EXPECT_NE(ValueOf(received[0], 2), nullptr);
      EXPECT_NE(ValueOf(received[0], 4), nullptr);
    }
  }
}

// Holds each thread that arrives until all `count` have (for at most
// kRacePatience each).
class RaceMeeting {
 public:
  explicit RaceMeeting(int count) : m_count(count) {}
  void Arrive() {
    std::unique_lock hold(m_lock);
    if (++m_arrived == m_count) m_met = std::chrono::steady_clock::now();
    m_changed.notify_all();
    m_changed.wait_for(hold, kRacePatience, [&] { return m_arrived >= m_count; });
  }
  bool Met() {
    std::lock_guard hold(m_lock);
    return m_arrived >= m_count;
  }
  // When the last one came.
  std::chrono::steady_clock::time_point MetAt() {
    std::lock_guard hold(m_lock);
    return m_met;
  }

 private:
  const int m_count;
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_arrived = 0;
  std::chrono::steady_clock::time_point m_met;
};

// The service has one slot left for this process. Several threads need a
// session at the same moment: one connects, the others take its session;
// every call is answered. The connect is held until every other thread has
// met it (waits for it, or connects too), so that a second connect cannot
// slip past it by chance.
TEST_F(ParlinkLibraryRaceTest, ThreadsThatNeedASessionAtOnceMakeOneConnection) {
  constexpr int kThreads = 6;
  std::vector<int> crowd;
  for (std::size_t n = 1; n < Parlink::ParlinkSocketServer::kMaxClientsPerPeer; ++n) {
    crowd.push_back(ConnectBare(address));
    ASSERT_GE(crowd.back(), 0);
  }
  ASSERT_TRUE(WaitForClientCount(*server, crowd.size()));
  std::atomic<int> connecting{0};
  RaceMeeting needing(kThreads);
  RaceMeeting meeting(kThreads);  // each thread at the connect: making it, or waiting for it
  RaceSteps steps;
  // Every thread has found no session before any goes on.
  steps.On(Library::TestPoint::kSessionNeeded, [&](std::uint64_t) { needing.Arrive(); });
  steps.On(Library::TestPoint::kSessionConnecting, [&](std::uint64_t) {
    ++connecting;
    meeting.Arrive();
  });
  steps.On(Library::TestPoint::kConnectAwaited, [&](std::uint64_t) { meeting.Arrive(); });
  {
    Library library;
    const PX::Variant none;
    std::vector<std::future<std::int32_t>> calls;
    for (int n = 0; n < kThreads; ++n) {
      calls.push_back(std::async(std::launch::async, [&] { return library.Call(MessageKind::FindDevices, {&none}); }));
    }
    for (auto& call : calls) EXPECT_EQ(call.get(), 0);
    EXPECT_TRUE(needing.Met()) << "the threads did not meet";
    EXPECT_TRUE(meeting.Met()) << "the threads did not meet at the connect";
    EXPECT_EQ(connecting.load(), 1) << "connections made";
    EXPECT_EQ(server->ClientCount(), crowd.size() + 1);
  }
  for (int s : crowd) close(s);
}

void RaceCountCallbacks(void* context, const PX::Variant*, const PX::Variant*) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

void IgnoreRaceValues(void*, const PX::Variant*, const PX::Variant*) {}

// Waits (bounded) until the service holds the device for count clients.
bool RaceHeldBy(Parlink::ParlinkService& service, const std::string& id, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kRacePatience;
  while (service.ConnectionCount(id) != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A callback that, the first time it is called, runs `first` (which may
// wait) before it returns.
struct RaceHeldCallback {
  std::function<void()> first;
  std::atomic<bool> called{false};
  static void OnValues(void* context, const PX::Variant*, const PX::Variant*) {
    auto* self = static_cast<RaceHeldCallback*>(context);
    if (!self->called.exchange(true)) self->first();
  }
};

// ReleaseAll overtakes a Connect: one that has its session and goes on
// while ReleaseAll runs (once it has marked the release, or while its Close
// waits for a callback of another connection, which lets the Connect go and
// returns once the Connect has), or one that the service answered 0 and that
// goes on once ReleaseAll has returned. The Connect answers that there is no
// service and leaves nothing open, and once ReleaseAll has returned its
// callback is never called, not even when the program connects again.
TEST_F(ParlinkLibraryRaceTest, AConnectThatReleaseAllOvertakesLeavesNothingBehind) {
  enum class LetGo { kOnceMarked, kByACallback, kOnceReleased };
  struct Case {
    const char* name;
    Library::TestPoint heldAt;  // where the Connect waits
    LetGo letGo;
  };
  const Case cases[] = {
      {"let go once ReleaseAll marked the release", Library::TestPoint::kConnectHasSession, LetGo::kOnceMarked},
      {"let go by a callback that ReleaseAll's Close waits for", Library::TestPoint::kConnectHasSession,
       LetGo::kByACallback},
      {"answered, and let go once ReleaseAll returned", Library::TestPoint::kConnectAnswered, LetGo::kOnceReleased},
  };
  const PX::Variant device = DeviceId();
  PX::Variant other;
  const std::string otherId = service.AddDevice(std::make_shared<Parlink::MemoryDevice>(
      GUID{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}}, GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}}));
  other.SetString(otherId.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RaceHeldBy(service, deviceId, 0)) << "the last case's library has let the device go";
    TestSignal held, go, done, running, closed;
    std::atomic<bool> holdNext{false};
    std::atomic<bool> releasing{false};
    RaceSteps steps;
    steps.On(c.heldAt, [&](std::uint64_t) {
      if (!holdNext.exchange(false)) return;
      held.Set();
      go.Wait();
    });
    // Lets the Connect go on, and waits until it has returned.
    const auto letGo = [&] {
      go.Set();
      done.Wait();
    };
    if (c.letGo == LetGo::kByACallback) {
      steps.On(Library::TestPoint::kClosedWaiting, [&](std::uint64_t) {
        if (releasing) closed.Set();
      });
    } else if (c.letGo == LetGo::kOnceMarked) {
      steps.On(Library::TestPoint::kReleaseMarked, [&](std::uint64_t) {
        if (releasing) letGo();
      });
    }
    RaceHeldCallback blocker;
    blocker.first = [&] {
      running.Set();
      closed.Wait();
      letGo();
    };
    std::atomic<int> stale{0};
    Recorder later;
    {
      Library library;
      if (c.letGo == LetGo::kByACallback) {
        // Its first notice's callback runs until ReleaseAll's Close waits for it.
        ASSERT_EQ(library.Connect(other, &RaceHeldCallback::OnValues, &blocker), 0);
        ASSERT_TRUE(running.Wait());
      }
      holdNext = true;
      auto connecting = std::async(std::launch::async, [&] {
        const std::int32_t result = library.Connect(device, &RaceCountCallbacks, &stale);
        done.Set();
        return result;
      });
      ASSERT_TRUE(held.Wait());
      if (c.heldAt == Library::TestPoint::kConnectAnswered) {
        EXPECT_EQ(service.ConnectionCount(deviceId), 1u) << "the service answered the Connect";
      }
      releasing = true;
      library.ReleaseAll();
      releasing = false;
      if (c.letGo == LetGo::kOnceReleased) letGo();
      const int heardBefore = stale.load();
      EXPECT_EQ(connecting.get(), PLNK_E_NO_SERVICE);
      EXPECT_TRUE(RaceHeldBy(service, deviceId, 0)) << "the service holds the device for the released library";

      // The program connects again: what the released binder left behind
      // would be delivered before this connection's first notice.
      ASSERT_EQ(library.Connect(device, &Recorder::OnValues, &later), 0);
      EXPECT_TRUE(later.WaitFor(1));
      EXPECT_EQ(stale.load(), heardBefore) << "a callback of the released binder ran after ReleaseAll";
      EXPECT_EQ(service.ConnectionCount(deviceId), 1u);
    }
  }
  service.RemoveDevice(otherId);
}

// A callback runs while a close of its connection waits for it (ReleaseAll,
// or a Disconnect of its device), or after the callback itself closed it
// (ReleaseAll there, which lets its dispatcher go) and connected the device
// again (whose first notice runs on a new dispatcher meanwhile), and the
// program disconnects the device meanwhile: that Disconnect finds the
// connection closed already, and still returns only once the callback has
// ended, so that the program may free the callback's context then.
TEST_F(ParlinkLibraryRaceTest, ADisconnectReturnsOnlyOnceItsConnectionsCallbackEnded) {
  enum class First { kReleaseAll, kDisconnect, kOwnReleaseAllThenConnect };
  struct Case {
    const char* name;
    First first;  // the first close
  };
  const Case cases[] = {
      {"closed first by ReleaseAll", First::kReleaseAll},
      {"closed first by another Disconnect", First::kDisconnect},
      {"closed first by its own ReleaseAll, then connected again there", First::kOwnReleaseAllThenConnect},
  };
  const PX::Variant device = DeviceId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RaceHeldBy(service, deviceId, 0)) << "the last case's library has let the device go";
    // The threads whose close waits (reached inside its wait) for the
    // callback: the first close's, and the second Disconnect's.
    TestSignal firstWaits, secondWaits;
    std::mutex lock;
    std::thread::id secondThread;
    RaceSteps steps;
    steps.On(Library::TestPoint::kClosedWaiting, [&](std::uint64_t) {
      std::lock_guard hold(lock);
      if (std::this_thread::get_id() == secondThread) {
        secondWaits.Set();
      } else {
        firstWaits.Set();
      }
    });
    TestSignal running, release;
    std::atomic<bool> ended{false};
    Recorder again;          // the connection the callback makes again
    Library* self = nullptr;  // for the callback
    RaceHeldCallback held;  // its first call, the presence notice, waits
    TestSignal connected;
    held.first = [&] {
      if (c.first == First::kOwnReleaseAllThenConnect) {
        // Its presence notice may come before the Connect returns, which a
        // ReleaseAll would overtake.
        connected.Wait(kRacePatience);
        self->ReleaseAll();
        EXPECT_EQ(self->Connect(device, &Recorder::OnValues, &again), 0);
        // Its presence runs on the dispatcher that Connect started, and ends.
        EXPECT_TRUE(again.WaitFor(1, kRacePatience));
      }
      running.Set();
      release.Wait();
      ended = true;
    };
    {
      Library library;
      self = &library;
      ASSERT_EQ(library.Connect(device, &RaceHeldCallback::OnValues, &held), 0);
      connected.Set();
      ASSERT_TRUE(running.Wait());
      std::future<void> first;
      if (c.first != First::kOwnReleaseAllThenConnect) {
        first = std::async(std::launch::async, [&] {
          if (c.first == First::kReleaseAll) {
            library.ReleaseAll();
          } else {
            EXPECT_EQ(library.Disconnect(device), 0);
          }
        });
        ASSERT_TRUE(firstWaits.Wait(kRacePatience)) << "the first close waits for the callback";
      }
      TestSignal secondStarts;
      auto second = std::async(std::launch::async, [&] {
        {
          std::lock_guard hold(lock);
          secondThread = std::this_thread::get_id();
        }
        secondStarts.Set();
        library.Disconnect(device);
        return ended.load();
      });
      ASSERT_TRUE(secondStarts.Wait(kRacePatience));
      // The callback goes on only once the second Disconnect waits for it,
      // or has returned: one that returns without waiting returns while the
      // callback is still held.
      const auto deadline = std::chrono::steady_clock::now() + kRacePatience;
      while (!secondWaits.Wait(1ms) && second.wait_for(1ms) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
      }
      release.Set();
      EXPECT_TRUE(second.get()) << "the Disconnect returned while its connection's callback ran";
      if (first.valid()) first.get();
    }
  }
}

// A callback lets its library go (ReleaseAll, which lets its dispatcher go
// too) and goes on calling it: a close there never waits for the callback
// that makes it, and the library's end waits for that callback to return.
TEST_F(ParlinkLibraryRaceTest, ACallbackThatReleasesAllAndGoesOnCallingReturns) {
  enum class Then { kDisconnect, kConnectThenDisconnect, kReleaseAllAgain };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"ReleaseAll, then Disconnect", Then::kDisconnect},
      {"ReleaseAll, then Connect and Disconnect", Then::kConnectThenDisconnect},
      {"ReleaseAll twice", Then::kReleaseAllAgain},
  };
  const PX::Variant device = DeviceId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left to a hung callback when the test fails, rather than hang the test.
    auto* library = new Library(400ms);
    TestSignal connected, returned;
    Recorder later;
    RaceHeldCallback self;
    self.first = [&] {
      // Its presence notice may come before the Connect returns, which a
      // ReleaseAll would overtake.
      connected.Wait(kRacePatience);
      library->ReleaseAll();
      if (c.then == Then::kReleaseAllAgain) {
        library->ReleaseAll();
      } else {
        if (c.then == Then::kConnectThenDisconnect) library->Connect(device, &Recorder::OnValues, &later);
        library->Disconnect(device);
      }
      returned.Set();
    };
    const std::int32_t result = library->Connect(device, &RaceHeldCallback::OnValues, &self);
    connected.Set();
    ASSERT_EQ(result, 0);
    if (!returned.Wait(kRacePatience)) {
      ADD_FAILURE() << "the callback's own close waits for the callback";
      return;
    }
    auto destroyed = std::make_shared<TestSignal>();
    std::thread([library, destroyed] {
      delete library;
      destroyed->Set();
    }).detach();
    ASSERT_TRUE(destroyed->Wait(kRacePatience)) << "the library's end hangs";
  }
}

// A call of the program waits for a session that another thread connects,
// and ReleaseAll comes before that connect ends: the connect's session is
// not kept, and a call made after ReleaseAll connects anew rather than take
// that outcome.
TEST_F(ParlinkLibraryRaceTest, ACallAfterReleaseAllConnectsAnewRatherThanTakeAConnectOfTheRelease) {
  TestSignal connecting, go, awaited;
  std::atomic<int> connects{0};
  RaceSteps steps;
  steps.On(Library::TestPoint::kSessionConnecting, [&](std::uint64_t) {
    if (++connects != 1) return;
    connecting.Set();
    go.Wait();
  });
  steps.On(Library::TestPoint::kConnectAwaited, [&](std::uint64_t) { awaited.Set(); });
  {
    Library library;
    const PX::Variant none;
    auto before = std::async(std::launch::async, [&] { return library.Call(MessageKind::FindDevices, {&none}); });
    ASSERT_TRUE(connecting.Wait());
    library.ReleaseAll();
    auto after = std::async(std::launch::async, [&] { return library.Call(MessageKind::FindDevices, {&none}); });
    EXPECT_TRUE(awaited.Wait()) << "the call after ReleaseAll waits for the connect under way";
    go.Set();
    EXPECT_EQ(before.get(), PLNK_E_NO_SERVICE) << "the call that ReleaseAll overtook";
    EXPECT_EQ(after.get(), 0) << "the call made after ReleaseAll";
    EXPECT_EQ(connects.load(), 2);
  }
}

// The library reads no reply until the program's Connect has failed for want
// of one (its session goes on): the service, which applied the Connect, holds
// the device for nobody no longer, and the program connects it again.
TEST_F(ParlinkLibraryRaceTest, AConnectNotAnsweredInTimeLeavesTheServiceHoldingNothing) {
  constexpr auto kPatience = 300ms;
  const PX::Variant device = DeviceId();
  TestSignal read;
  RaceSteps steps;
  steps.On(Library::TestPoint::kReaderReads, [&](std::uint64_t session) {
    if (session == 1) read.Wait();
  });
  Recorder recorder;
  {
    Library library(kPatience);
    EXPECT_EQ(library.Connect(device, &Recorder::OnValues, &recorder), PLNK_E_NO_SERVICE);
    read.Set();
    EXPECT_TRUE(RaceHeldBy(service, deviceId, 0)) << "the service holds the device for a connection closed";
    EXPECT_EQ(recorder.Count(), 0u);
    ASSERT_EQ(library.Connect(device, &Recorder::OnValues, &recorder), 0);
    EXPECT_TRUE(RaceHearsAChange(*memory, recorder));
    EXPECT_EQ(service.ConnectionCount(deviceId), 1u);
  }
}

// A listening socket published as the service's address that accepts
// nothing; its listen queue is full once one connection waits in it.
class RaceDeafListener {
 public:
  RaceDeafListener() : m_name(UniqueAddress()) {
    sockaddr_un where;
    socklen_t length = 0;
    if (!Parlink::MakeSocketAddress(m_name, where, length)) return;
    m_socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        listen(m_socket, 0) != 0) {
      close(m_socket);
      m_socket = -1;
    }
  }
  ~RaceDeafListener() {
    if (m_socket >= 0) close(m_socket);
  }
  RaceDeafListener(const RaceDeafListener&) = delete;
  RaceDeafListener& operator=(const RaceDeafListener&) = delete;

  bool Ready() const { return m_socket >= 0; }
  const std::string& Name() const { return m_name; }
  // Accepts what waits, to let a connect that waits for the queue go.
  void Drain() {
    pollfd fd{m_socket, POLLIN, 0};
    while (poll(&fd, 1, 0) == 1) {
      const int s = accept(m_socket, nullptr, nullptr);
      if (s < 0) return;
      m_accepted.push_back(s);
    }
  }
  // The next connection, accepted now, or -1 when none waits within the limit.
  int AcceptWithin(std::chrono::milliseconds limit) {
    pollfd fd{m_socket, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(limit.count())) != 1) return -1;
    const int s = accept(m_socket, nullptr, nullptr);
    if (s >= 0) m_accepted.push_back(s);
    return s;
  }
  void CloseAccepted() {
    for (int s : m_accepted) close(s);
    m_accepted.clear();
  }

 private:
  std::string m_name;
  int m_socket = -1;
  std::vector<int> m_accepted;
};

// The service's address names a listener whose queue is full and that
// accepts nothing: the reconnector's connect waits there, and ReleaseAll,
// which ends the reconnector, returns within the library's patience.
TEST_F(ParlinkLibraryRaceTest, ReleaseAllReturnsWhileTheServiceTakesNoConnection) {
  constexpr auto kPatience = 300ms;
  RaceDeafListener deaf;
  ASSERT_TRUE(deaf.Ready());
  const int filler = ConnectBare(deaf.Name());  // the queue is full now
  ASSERT_GE(filler, 0);
  const PX::Variant device = DeviceId();
  TestSignal connecting;
  RaceSteps steps;
  std::atomic<bool> lost{false};
  steps.On(Library::TestPoint::kSessionConnecting, [&](std::uint64_t) {
    if (lost) connecting.Set();
  });
  {
    Library library(kPatience);
    ASSERT_EQ(library.Connect(device, &IgnoreRaceValues, nullptr), 0);
    lost = true;
    StopServer();
    Parlink::PublishServiceAddress(deaf.Name());
    ASSERT_TRUE(connecting.Wait()) << "the reconnector tried the service";
    auto released = std::async(std::launch::async, [&] { library.ReleaseAll(); });
    const bool inTime = released.wait_for(kPatience + 5s) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "ReleaseAll waited for a connect that the service does not take";
    while (released.wait_for(10ms) != std::future_status::ready) deaf.Drain();
  }
  deaf.CloseAccepted();
  close(filler);
}

// The service's address names a listener whose queue is full and that
// accepts nothing. Several threads need a session at the same moment: one
// connects, and the others take its failure. None waits past the library's
// patience for another thread's connect and then once more for its own.
TEST_F(ParlinkLibraryRaceTest, ThreadsWaitingForAConnectThatFailsFailWithIt) {
  constexpr auto kPatience = 300ms;
  // One connect's limit, a second's would exceed it; the rest is room for
  // a busy machine.
  constexpr auto kBound = 2 * kPatience + kPatience / 2;
  constexpr int kThreads = 4;
  RaceDeafListener deaf;
  ASSERT_TRUE(deaf.Ready());
  const int filler = ConnectBare(deaf.Name());  // the queue is full now
  ASSERT_GE(filler, 0);
  StopServer();
  Parlink::PublishServiceAddress(deaf.Name());
  RaceMeeting needing(kThreads);
  RaceSteps steps;
  // Every thread has found no session before any goes on.
  steps.On(Library::TestPoint::kSessionNeeded, [&](std::uint64_t) { needing.Arrive(); });
  {
    Library library(kPatience);
    const PX::Variant none;
    std::vector<std::future<std::chrono::steady_clock::time_point>> calls;
    for (int n = 0; n < kThreads; ++n) {
      calls.push_back(std::async(std::launch::async, [&] {
        EXPECT_EQ(library.Call(MessageKind::FindDevices, {&none}), PLNK_E_NO_SERVICE);
        return std::chrono::steady_clock::now();
      }));
    }
    std::vector<std::chrono::steady_clock::time_point> ends;
    for (auto& call : calls) ends.push_back(call.get());
    ASSERT_TRUE(needing.Met()) << "the threads did not meet";
    const auto met = needing.MetAt();
    for (const auto end : ends) {
      EXPECT_LE(end - met, kBound) << "a call waited "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(end - met).count()
                                   << " ms for connects that the service does not take";
    }
  }
  close(filler);
}

// The service's address names a listener that accepts the library's
// connection and reads nothing: the calls' sends fill the socket, and the
// send that finds it full fails the call within the library's patience; the
// next call goes to a new connection.
TEST_F(ParlinkLibraryRaceTest, ACallWhoseRequestTheServiceDoesNotTakeFailsInTime) {
  constexpr auto kPatience = 300ms;
  constexpr int kCalls = 12;  // far more than the socket takes unread
  RaceDeafListener deaf;
  ASSERT_TRUE(deaf.Ready());
  StopServer();
  Parlink::PublishServiceAddress(deaf.Name());
  const PX::Variant device = DeviceId();
  PX::Variant text;
  text.SetString(std::string(50000, 'x').c_str());
  PX::ParamValues values;
  values.SetSingle(PX::ParamDescriptor(-8), text);
  std::atomic<int> sessions{0};
  RaceSteps steps;
  steps.On(Library::TestPoint::kSessionConnecting, [&](std::uint64_t) { ++sessions; });
  {
    Library library(kPatience);
    std::atomic<int> failed{0};
    auto calls = std::async(std::launch::async, [&] {
      // Each call is failed at its reply's limit until one's send stops.
      for (int n = 0; n < kCalls && sessions.load() < 2; ++n) {
        if (library.Call(MessageKind::SetValues, {&device, &values}) == PLNK_E_NO_SERVICE) ++failed;
      }
    });
    ASSERT_GE(deaf.AcceptWithin(kRacePatience), 0);
    const bool inTime = calls.wait_for(kCalls * 2 * kPatience + 5s) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "a send to a service that reads nothing waited without a limit";
    if (!inTime) {
      library.ReleaseAll();  // shuts the socket: the send returns
      calls.wait();
    }
    EXPECT_EQ(sessions.load(), 2) << "the call after the send cut short went to a new connection";
    EXPECT_GE(failed.load(), 1);
    library.ReleaseAll();
  }
  deaf.CloseAccepted();
}

}  // namespace
}  // namespace ParlinkTest
