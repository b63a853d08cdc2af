// The library against a stand-in service that closes its sessions at chosen
// moments; the library's test points hold its threads where an interleaving
// needs them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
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

constexpr auto kStandInPatience = std::chrono::seconds(10);

// A listening socket published as the service's address; the test's own
// thread plays the service on it.
class StandInListener {
 public:
  StandInListener() {
    const std::string name = UniqueAddress();
    sockaddr_un where;
    socklen_t length = 0;
    if (!Parlink::MakeSocketAddress(name, where, length)) return;
    m_socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        listen(m_socket, 8) != 0) {
      return;
    }
    Parlink::PublishServiceAddress(name);
  }
  ~StandInListener() {
    if (m_socket >= 0) close(m_socket);
  }
  StandInListener(const StandInListener&) = delete;
  StandInListener& operator=(const StandInListener&) = delete;

  // The next session, or -1 when none comes in time.
  int Accept() {
    pollfd fd{m_socket, POLLIN, 0};
    if (poll(&fd, 1, 10000) != 1) return -1;
    return accept(m_socket, nullptr, nullptr);
  }

 private:
  int m_socket = -1;
};

// Waits until a message from the library waits on s; false when none comes
// in time or the library closed it.
bool StandInRequestWaits(int s) {
  pollfd fd{s, POLLIN, 0};
  char byte = 0;
  return poll(&fd, 1, 10000) == 1 && recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Reads one request and answers it with result 0; false when none comes in
// time or the library closed the session.
bool StandInServeOne(int s, Parlink::Message& request) {
  if (!StandInRequestWaits(s)) return false;
  std::vector<std::uint8_t> buffer(Parlink::kMaxMessageSize);
  const ssize_t size = recv(s, buffer.data(), buffer.size(), 0);
  if (size <= 0 || !Parlink::DecodeMessage(buffer.data(), static_cast<std::size_t>(size), request)) return false;
  const PX::Variant ok = Parlink::Int32Value(0);
  const std::vector<std::uint8_t> reply = Parlink::EncodeMessage(MessageKind::Reply, request.sequence, {&ok});
  return send(s, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// A flag that threads wait for, with a deadline.
class StandInSignal {
 public:
  void Set() {
    std::lock_guard hold(m_lock);
    m_set = true;
    m_changed.notify_all();
  }
  bool Wait() {
    std::unique_lock hold(m_lock);
    return m_changed.wait_for(hold, kStandInPatience, [&] { return m_set; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

class ParlinkSessionLossTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StopServer();  // the stand-in plays the service
  }
  void TearDown() override {
    Library::SetTestHook(nullptr);
    ServiceTest::TearDown();
  }
};

// The test point hook of the lost reply case: the first session's reader
// reads nothing until the stand-in has closed that session.
StandInSignal* g_firstSessionClosed = nullptr;

void HoldFirstReaderUntilClosed(Library::TestPoint point, std::uint64_t session) {
  if (point == Library::TestPoint::kReaderReads && session == 1) g_firstSessionClosed->Wait();
}

// The service closes the library's session with requests of it answered
// (the answers not read yet) and one request unread, as it may when it
// makes room. Each request is answered once: an answer already sent is
// read, and the unread request is asked again on a new session, so every
// set is applied once.
TEST_F(ParlinkSessionLossTest, ARequestWhoseSessionClosesBeforeItsReplyIsAnsweredOnceOnANewSession) {
  struct Case {
    const char* name;
    int calls;     // sets made at once, each of its own value
    int answered;  // of them, answered before the session closes
  };
  const Case cases[] = {
      {"the one request unread", 1, 0},
      {"one answered, one unread", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInListener listener;
    StandInSignal closed;
    g_firstSessionClosed = &closed;
    Library::SetTestHook(&HoldFirstReaderUntilClosed);
    std::mutex appliedLock;
    std::map<std::int32_t, std::vector<int>> applied;  // value: the sessions that applied it
    const auto apply = [&](const Parlink::Message& request, int session) {
      PX::Variant value, qualifier;
      std::int32_t id = 0;
      if (request.kind != MessageKind::SetValues || request.arguments.size() != 2 ||
          PX::ParamValues(request.arguments[1]).GetParamValue(0, value, id, qualifier) != 0) {
        return;
      }
      std::lock_guard hold(appliedLock);
      applied[value.GetInt32()].push_back(session);
    };
    std::thread service([&] {
      const int first = listener.Accept();
      for (int n = 0; n < c.answered; ++n) {
        Parlink::Message request;
        if (!StandInServeOne(first, request)) break;
        apply(request, 1);
      }
      StandInRequestWaits(first);
      close(first);  // with a request unread
      closed.Set();
      const int second = listener.Accept();
      for (Parlink::Message request; StandInServeOne(second, request);) apply(request, 2);
      close(second);
    });
    {
      Library library;
      const PX::Variant device = DeviceId();
      std::vector<std::future<std::int32_t>> results;
      for (int n = 0; n < c.calls; ++n) {
        results.push_back(std::async(std::launch::async, [&library, &device, n] {
          PX::Variant value;
          value.SetInt32(100 + n);
          PX::ParamValues values;
          values.SetSingle(PX::ParamDescriptor(2), value);
          return library.Call(MessageKind::SetValues, {&device, &values});
        }));
      }
      for (auto& result : results) EXPECT_EQ(result.get(), 0);
    }  // the library's end ends the second session
    service.join();
    Library::SetTestHook(nullptr);
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(c.calls));
    int askedAgain = 0;
    for (const auto& [value, sessions] : applied) {
      EXPECT_EQ(sessions.size(), 1u) << "value " << value << " applied more than once";
      askedAgain += sessions.back() == 2 ? 1 : 0;
    }
    EXPECT_EQ(askedAgain, c.calls - c.answered);
  }
}

// The interleaving of the reconnector's round: its session ends and another
// thread replaces it while the reconnector still holds it, so the
// reconnector's reference is the last one; the session's reader is held
// before it reports the end until the session is being destroyed.
struct ReconnectRace {
  StandInSignal reconnectorHasSession;
  StandInSignal readerEnded;
  StandInSignal replaced;
  StandInSignal ending;
};
ReconnectRace* g_reconnectRace = nullptr;

// The race is run on the second session, the one the reconnector opens.
void HoldTheReconnectRace(Library::TestPoint point, std::uint64_t session) {
  if (session != 2) return;
  switch (point) {
    case Library::TestPoint::kReconnectorHasSession:
      g_reconnectRace->reconnectorHasSession.Set();
      g_reconnectRace->replaced.Wait();
      break;
    case Library::TestPoint::kReaderEnded:
      g_reconnectRace->readerEnded.Set();
      g_reconnectRace->ending.Wait();
      break;
    case Library::TestPoint::kSessionEnding:
      g_reconnectRace->ending.Set();
      break;
    default:
      break;
  }
}

void CountCallbacks(void* context, const PX::Variant*, const PX::Variant*) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// The reconnector ends the session it held last while its reader still has
// to report the end, which takes the library's lock: the reader reports it,
// the connection is made again on the session that replaced it, and nothing
// waits for ever.
TEST_F(ParlinkSessionLossTest, TheReconnectorsLastHoldOnAReplacedSessionEndsItWithoutADeadlock) {
  StandInListener listener;
  ReconnectRace race;
  g_reconnectRace = &race;
  Library::SetTestHook(&HoldTheReconnectRace);
  StandInSignal dropFirst;
  StandInSignal connectedOnThird;
  std::thread service([&] {
    Parlink::Message request;
    const int first = listener.Accept();
    StandInServeOne(first, request);  // the connection
    dropFirst.Wait();
    close(first);
    close(listener.Accept());  // the reconnector's session, closed at once
    const int third = listener.Accept();
    while (StandInServeOne(third, request)) {
      if (request.kind == MessageKind::Connect) connectedOnThird.Set();
    }
    close(third);
  });
  std::atomic<int> callbacks{0};
  {
    Library library;
    const PX::Variant device = DeviceId();
    ASSERT_EQ(library.Connect(device, &CountCallbacks, &callbacks), 0);
    dropFirst.Set();
    ASSERT_TRUE(race.reconnectorHasSession.Wait());
    ASSERT_TRUE(race.readerEnded.Wait());
    const PX::Variant none;
    EXPECT_EQ(library.Call(MessageKind::FindDevices, {&none}), 0) << "asked on a third session";
    race.replaced.Set();
    if (!connectedOnThird.Wait()) {
      // The reconnector and the reader wait for each other: nothing can end.
      ADD_FAILURE() << "the connection was not made again: the reconnector ended the session under its lock";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    EXPECT_TRUE(race.ending.Wait());
  }
  service.join();
  EXPECT_GE(callbacks.load(), 1) << "the end of the first session was reported";
}

}  // namespace
}  // namespace ParlinkTest
