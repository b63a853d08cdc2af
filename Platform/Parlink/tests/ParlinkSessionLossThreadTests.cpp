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
#include <set>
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
  // backlog: connections that wait to be accepted before the next connect
  // blocks (one more than it, for a Unix socket).
  explicit StandInListener(bool publish = true, int backlog = 8) : m_name(UniqueAddress()) {
    sockaddr_un where;
    socklen_t length = 0;
    if (!Parlink::MakeSocketAddress(m_name, where, length)) return;
    m_socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_socket < 0 || bind(m_socket, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        listen(m_socket, backlog) != 0) {
      return;
    }
    if (publish) Publish();
  }
  void Publish() { Parlink::PublishServiceAddress(m_name); }
  const std::string& Name() const { return m_name; }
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
  // The next session that asks something: a session that two of the
  // library's threads connected at once, and that the library closed
  // unused, is passed over. -1 when none comes in time.
  int AcceptAsking();
  // Whether a connection waits to be accepted now.
  bool Pending() {
    pollfd fd{m_socket, POLLIN, 0};
    return poll(&fd, 1, 0) == 1;
  }

 private:
  std::string m_name;
  int m_socket = -1;
};

// Waits until a message from the library waits on s; false when none comes
// in time or the library closed it.
bool StandInRequestWaits(int s) {
  pollfd fd{s, POLLIN, 0};
  char byte = 0;
  return poll(&fd, 1, 10000) == 1 && recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int StandInListener::AcceptAsking() {
  for (;;) {
    const int s = Accept();
    if (s < 0 || StandInRequestWaits(s)) return s;
    close(s);
  }
}

// Reads one request; false when none comes in time or the library closed
// the session.
bool StandInRead(int s, Parlink::Message& request) {
  if (!StandInRequestWaits(s)) return false;
  std::vector<std::uint8_t> buffer(Parlink::kMaxMessageSize);
  const ssize_t size = recv(s, buffer.data(), buffer.size(), 0);
  return size > 0 && Parlink::DecodeMessage(buffer.data(), static_cast<std::size_t>(size), request);
}

bool StandInAnswer(int s, const Parlink::Message& request, std::int32_t result) {
  const PX::Variant answer = Parlink::Int32Value(result);
  const std::vector<std::uint8_t> reply = Parlink::EncodeMessage(MessageKind::Reply, request.sequence, {&answer});
  return send(s, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// Reads one request and answers it with result; false when none comes in
// time or the library closed the session.
bool StandInServeOne(int s, Parlink::Message& request, std::int32_t result = 0) {
  return StandInRead(s, request) && StandInAnswer(s, request, result);
}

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

// The test point hook of the lost reply cases: the first session's reader
// reads nothing until the stand-in lets it.
TestSignal* g_releaseFirstReader = nullptr;

void HoldFirstReader(Library::TestPoint point, std::uint64_t session) {
  if (point == Library::TestPoint::kReaderReads && session == 1) g_releaseFirstReader->Wait();
}

// The service closes the library's session with requests of it answered
// (the answers not read yet) and one request unread, as it may when it
// makes room; or a call comes after the close, and its send fails before the
// reader has read the answers. Each request is answered once, by the
// session that applied it: an answer already sent is read, and a request
// the service never read is asked again on a new session, so every set is
// applied once.
TEST_F(ParlinkSessionLossTest, ARequestWhoseSessionClosesBeforeItsReplyIsAnsweredOnceOnANewSession) {
  struct Case {
    const char* name;
    int calls;     // sets made at once, each of its own value
    int answered;  // of them, answered before the session closes
    bool late;     // one more set after the close, whose send fails
  };
  const Case cases[] = {
      {"the one request unread", 1, 0, false},
      {"one answered, one unread", 2, 1, false},
      {"one answered, reply unread, then a call whose send fails after the close", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInListener listener;
    TestSignal closed;
    TestSignal releaseFirstReader;
    g_releaseFirstReader = &releaseFirstReader;
    Library::SetTestHook(&HoldFirstReader);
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
    // Each session answers with its own number.
    std::thread service([&] {
      const int first = listener.AcceptAsking();
      for (int n = 0; n < c.answered; ++n) {
        Parlink::Message request;
        if (!StandInServeOne(first, request, 1)) break;
        apply(request, 1);
      }
      if (c.calls > c.answered) StandInRequestWaits(first);
      close(first);  // with a request unread, or none
      closed.Set();
      if (!c.late) releaseFirstReader.Set();
      const int second = listener.AcceptAsking();
      releaseFirstReader.Set();
      for (Parlink::Message request; StandInServeOne(second, request, 2);) apply(request, 2);
      close(second);
    });
    std::map<std::int32_t, std::int32_t> results;  // value: what its caller got
    {
      Library library;
      const PX::Variant device = DeviceId();
      const auto set = [&library, &device](std::int32_t v) {
        PX::Variant value;
        value.SetInt32(v);
        PX::ParamValues values;
        values.SetSingle(PX::ParamDescriptor(2), value);
        return library.Call(MessageKind::SetValues, {&device, &values});
      };
      std::map<std::int32_t, std::future<std::int32_t>> calls;
      for (int n = 0; n < c.calls; ++n) calls[100 + n] = std::async(std::launch::async, set, 100 + n);
      if (c.late) {
        ASSERT_TRUE(closed.Wait());
        results[100 + c.calls] = set(100 + c.calls);
      }
      for (auto& [value, result] : calls) results[value] = result.get();
    }  // the library's end ends the second session
    service.join();
    Library::SetTestHook(nullptr);
    const int sets = c.calls + (c.late ? 1 : 0);
    ASSERT_EQ(applied.size(), static_cast<std::size_t>(sets));
    int askedAgain = 0;
    for (const auto& [value, sessions] : applied) {
      ASSERT_EQ(sessions.size(), 1u) << "value " << value << " applied more than once";
      EXPECT_EQ(results[value], sessions[0]) << "value " << value << ": its caller got the answer of the session that applied it";
      askedAgain += sessions[0] == 2 ? 1 : 0;
    }
    EXPECT_EQ(askedAgain, sets - c.answered);
  }
}

// The end of a session that ReleaseAll made: the hook notes that the first
// session's reader has ended.
std::atomic<bool> g_firstReaderEnded{false};

void NoteFirstReaderEnded(Library::TestPoint point, std::uint64_t session) {
  if (point == Library::TestPoint::kReaderEnded && session == 1) g_firstReaderEnded = true;
}

// A call waits for its reply when the program releases the library: the call
// fails, nothing is asked again on a new session, and the session's reader
// has ended by the time ReleaseAll returns.
TEST_F(ParlinkSessionLossTest, ACallPendingAtReleaseAllFailsAndLeavesNoSessionBehind) {
  StandInListener listener;
  g_firstReaderEnded = false;
  Library::SetTestHook(&NoteFirstReaderEnded);
  TestSignal asked;
  TestSignal done;
  std::thread service([&] {
    const int first = listener.Accept();
    if (StandInRequestWaits(first)) asked.Set();  // and never answered
    done.Wait();
    close(first);
  });
  Library library;
  const PX::Variant none;
  auto call = std::async(std::launch::async, [&] { return library.Call(MessageKind::FindDevices, {&none}); });
  ASSERT_TRUE(asked.Wait());
  library.ReleaseAll();
  EXPECT_TRUE(g_firstReaderEnded.load()) << "the session's reader outlived ReleaseAll";
  EXPECT_EQ(call.get(), PLNK_E_NO_SERVICE);
  EXPECT_FALSE(listener.Pending()) << "a session was opened after ReleaseAll";
  done.Set();
  service.join();
}

// The interleaving of the reconnector's round: its session ends and another
// thread replaces it while the reconnector still holds it, so the
// reconnector's reference is the last one; the session's reader is held
// before it reports the end until the session is being destroyed.
struct ReconnectRace {
  TestSignal reconnectorHasSession;
  TestSignal readerEnded;
  TestSignal replaced;
  TestSignal ending;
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
  TestSignal dropFirst;
  TestSignal connectedOnThird;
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

void IgnoreValues(void*, const PX::Variant*, const PX::Variant*) {}

PX::Variant DeviceNamed(const char* text) {
  PX::Variant value;
  value.SetString(text);
  return value;
}

// The program disconnects a device while the reconnector connects the
// connections of a lost session again, its Connect for the first of them
// held at the service: the program's disconnection answers 0, and afterwards
// the service holds the others and not that device, whether the
// reconnector's Connect for it was on the way (it is undone) or not yet sent
// (it is not sent).
TEST_F(ParlinkSessionLossTest, ADeviceDisconnectedWhileTheReconnectorConnectsItIsNotHeldAfterwards) {
  struct Case {
    const char* name;
    const char* disconnected;  // by the program while the Connect for "A" is held
    std::set<std::string> held;  // by the service afterwards
    std::vector<std::string> requests;  // on the new session, as the service applied them
  };
  const Case cases[] = {
      {"its Connect on the way",
       "A",
       {"B", "C"},
       {"disconnect A", "connect A", "disconnect A", "connect B", "connect C"}},
      {"its Connect not sent yet", "B", {"A", "C"}, {"disconnect B", "connect A", "connect C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInListener listener;
    TestSignal connectHeld;
    TestSignal programAnswered;
    TestSignal lastConnected;
    std::mutex heldLock;
    std::set<std::string> held;  // by the second session
    std::vector<std::string> log;
    // Applies a request to held and answers it as the service would.
    const auto apply = [&](int s, const Parlink::Message& request) {
      const std::string device = request.arguments.empty() || request.arguments[0].GetString() == nullptr
                                     ? std::string()
                                     : request.arguments[0].GetString();
      std::int32_t result = 0;
      {
        std::lock_guard hold(heldLock);
        if (request.kind == MessageKind::Connect) {
          held.insert(device);
          log.push_back("connect " + device);
        } else if (request.kind == MessageKind::Disconnect) {
          result = held.erase(device) != 0 ? 0 : PLNK_E_NOT_CONNECTED;
          log.push_back("disconnect " + device);
        }
      }
      StandInAnswer(s, request, result);
      if (request.kind == MessageKind::Connect && device == "C") lastConnected.Set();
    };
    std::thread service([&] {
      Parlink::Message request;
      const int first = listener.Accept();
      for (int n = 0; n < 3 && StandInServeOne(first, request); ++n) {
      }
      close(first);  // the reconnector's round follows
      const int second = listener.Accept();
      Parlink::Message connect;
      if (!StandInRead(second, connect)) {
        close(second);
        return;
      }
      connectHeld.Set();
      if (StandInRead(second, request)) apply(second, request);  // the program's disconnection
      programAnswered.Wait();
      apply(second, connect);
      while (StandInRead(second, request)) apply(second, request);
      close(second);
    });
    {
      Library library;
      for (const char* device : {"A", "B", "C"}) {
        ASSERT_EQ(library.Connect(DeviceNamed(device), &IgnoreValues, nullptr), 0);
      }
      ASSERT_TRUE(connectHeld.Wait());
      EXPECT_EQ(library.Disconnect(DeviceNamed(c.disconnected)), 0);
      programAnswered.Set();
      EXPECT_TRUE(lastConnected.Wait());
      std::lock_guard hold(heldLock);
      EXPECT_EQ(held, c.held);
      EXPECT_EQ(log, c.requests);
    }
    service.join();
  }
}

// The hook of the blocked connection case: the first session's reader is
// held after it read its first message, until the test lets it go; a thread
// about to connect a new session is noted.
struct BlockedConnect {
  TestSignal readerHeld;
  TestSignal releaseReader;
  TestSignal connecting;
  int firstReads = 0;
  std::atomic<bool> armed{false};  // the call that is to connect has started
};
BlockedConnect* g_blockedConnect = nullptr;

void HoldForTheBlockedConnect(Library::TestPoint point, std::uint64_t session) {
  if (point == Library::TestPoint::kReaderReads && session == 1 && ++g_blockedConnect->firstReads == 2) {
    g_blockedConnect->readerHeld.Set();
    g_blockedConnect->releaseReader.Wait();
  } else if (point == Library::TestPoint::kSessionConnecting && g_blockedConnect->armed) {
    g_blockedConnect->connecting.Set();
  }
}

// A new session cannot be connected for a while: the service accepts nothing
// and its listen queue is full. Meanwhile the reader of the old session
// delivers what it reads, and a disconnection closes its connection.
TEST_F(ParlinkSessionLossTest, ASessionThatCannotConnectYetHoldsUpNoReaderNorClose) {
  StandInListener first;
  StandInListener full(false, 0);
  const int filler = ConnectBare(full.Name());  // the queue is full now
  ASSERT_GE(filler, 0);
  BlockedConnect blocked;
  g_blockedConnect = &blocked;
  Library::SetTestHook(&HoldForTheBlockedConnect);
  TestSignal firstClosed;
  const PX::Variant device = DeviceId();
  std::thread service([&] {
    Parlink::Message request;
    const int s = first.Accept();
    StandInServeOne(s, request);  // the connection
    blocked.readerHeld.Wait();
    // A notice the reader has not read yet, then the end.
    PX::Variant size;
    size.SetInt32(256);
    PX::ParamValues values;
    values.SetSingle(PX::ParamDescriptor(2), size);
    const std::vector<std::uint8_t> notice = Parlink::EncodeMessage(MessageKind::Values, 0, {&device, &values});
    send(s, notice.data(), notice.size(), MSG_NOSIGNAL);
    close(s);
    firstClosed.Set();
  });
  Library library;
  Recorder recorder;
  ASSERT_EQ(library.Connect(device, &Recorder::OnValues, &recorder), 0);
  ASSERT_TRUE(firstClosed.Wait());
  full.Publish();
  // Its send fails on the closed session: it connects a new one, and waits.
  const PX::Variant none;
  blocked.armed = true;
  auto call = std::async(std::launch::async, [&] { return library.Call(MessageKind::FindDevices, {&none}); });
  ASSERT_TRUE(blocked.connecting.Wait());
  Parlink::PublishServiceAddress("");  // a disconnection finds no service, and is made here alone
  blocked.releaseReader.Set();

  // Checked without returning early: the call's thread is let go below.
  EXPECT_TRUE(recorder.WaitFor(1)) << "the reader's delivery waited for the connection";
  const std::vector<Received> received = recorder.Take();
  const PX::Variant* heard = received.empty() ? nullptr : ValueOf(received[0], 2);
  EXPECT_TRUE(heard != nullptr && heard->GetInt32() == 256) << "the notice the reader read came first";
  auto disconnected = std::async(std::launch::async, [&] { return library.Disconnect(device); });
  EXPECT_EQ(disconnected.wait_for(kStandInPatience), std::future_status::ready)
      << "the disconnection waited for the connection";

  // The service accepts again: the call is served on the new session.
  std::thread later([&] {
    close(full.Accept());  // the one that filled the queue
    const int s = full.Accept();
    Parlink::Message request;
    while (StandInServeOne(s, request)) {
    }
    close(s);
  });
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(disconnected.get(), 0);
  library.ReleaseAll();
  later.join();
  service.join();
  close(filler);
}

}  // namespace
}  // namespace ParlinkTest
