// The inside of libParlink.so: the library's one socket to the service, the
// requests waiting for their replies, the open connections and the thread
// that delivers their values. The exports (ParlinkExports.cpp) are thin
// calls into the process's one Library.
//
//   thread       does
//   caller's     sends a request and waits for its reply (up to kReplyTimeout)
//   reader       reads the socket: replies wake their callers; notices and
//                the loss of the service become deliveries
//   dispatcher   runs the callbacks, one at a time, in arrival order, with no
//                lock held
//   reconnector  connects the connections of a lost session again
//
// The service may close the library's socket (it makes room for newcomers by
// closing connections that stay idle). Only the session's reader decides
// what became of the requests sent on it: it reads on to the socket's end,
// so every reply the service wrote reaches its caller. A request that the
// reader saw unanswered at the service's end of the socket was not read
// there (the service closes a connection that it owes an answer only when
// the answers waited unread past its stall limit, which a reader that reads
// does not let happen), and is asked once more on a new session; so is one
// that could not be sent because the session took no more requests. A send
// that fails makes the session take no new requests, and leaves those
// already sent to the reader. A disconnection is not asked again once it
// went out (the end of its session has closed the service's side already).
// Any other end (a message that cannot be read, no reply within
// kReplyTimeout, ReleaseAll) fails the pending calls with PLNK_E_NO_SERVICE
// and asks nothing again: the service may have applied them. A service that
// does not take the library's connection or its request (its listen queue
// stays full, it stopped reading) fails the call with PLNK_E_NO_SERVICE
// after kReplyTimeout too; a request that could not be sent in that time
// leaves its session taking no new requests. No call opens a session, and
// no connection opens, after a ReleaseAll that came while it ran: a Connect
// that a ReleaseAll overtook answers PLNK_E_NO_SERVICE, whatever the service
// answered it. Once ReleaseAll has returned, no callback of a connection
// opened before it runs, and no close of a connection (ReleaseAll,
// Disconnect, a failing Connect) returns while its callback runs, whichever
// of them closed it, but for a close that the callback makes itself (on the
// thread that runs it, also after a ReleaseAll there let the dispatcher go:
// the next ReleaseAll made elsewhere, the library's end among them, waits
// for that callback to return).
//
// A message from the service that cannot be read ends the session as if the
// service had gone: every open connection of that session hears an empty
// -2 (the device's presence is not known without the service). The
// connections stay open: the reconnector thread reaches the service again
// (every kReconnectInterval) and connects them anew, and each hears the
// device's presence (-2) as on its first connection. Before each
// connection's request the reconnector looks again whether the program
// closed it meanwhile, and it disconnects one that the program closed while
// its request was on the way; a program's disconnection of a connection
// that the service did not hold (yet) answers 0. A program's Connect that
// was sent and not answered in time is undone the same way. When the program
// connects the device again while an undo is on the way, the undo may reach
// the service after the program's Connect: the library looks again after the
// undo's reply, and the reconnector connects such a connection once more in
// its next round. A notice reaches every open connection of its device,
// whatever session it came on: values asked on a new session reach
// connections that still wait for the reconnector. The values lists inside
// sound messages are passed to the callbacks as they came; the callers read
// them through their own checked readers.
//
// Locks: m_lock guards the connections, the deliveries and the session
// pointer, and who connects a session; a session's own lock guards its
// pending requests. A session is connected without m_lock (connect blocks
// while the service's listen queue is full), by one thread at a time: those
// that come while it connects wait for it and take its outcome, its session
// or its failure, so that no call waits for more than one connect; a connect
// begun before a ReleaseAll that the waiting call came after has no outcome
// for it (its session is not kept), and the call looks again. No
// session is destroyed (its reader joined) while m_lock is held, by any
// thread: the reader takes m_lock to queue deliveries and to report the
// session's end, and whoever drops the last reference to a session ends it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Parlink.h"
#include "ParlinkProtocol.h"

namespace Parlink {

// How long a call waits for the service to take its connection, to take its
// request, and to answer it, each.
inline constexpr std::chrono::seconds kReplyTimeout{10};
inline constexpr std::chrono::milliseconds kReconnectInterval{100};

class Library {
 public:
  Library() = default;
  // A library that waits `patience` where kReplyTimeout is said (tests).
  explicit Library(std::chrono::milliseconds patience) : m_patience(patience) {}
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // A request and its reply: the result (the reply's, or a failure of the
  // library), with the reply's outputs in outputs.
  std::int32_t Call(MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                    std::vector<PX::Variant>* outputs = nullptr);

  std::int32_t Connect(const PX::Variant& device, PX::PLNK_ValuesCallback callback, void* context);
  std::int32_t Disconnect(const PX::Variant& device);
  // Closes every connection and ends the session and the threads.
  void ReleaseAll();

  // One message from the service on session `session` (the reader's work;
  // also the fuzz target's way in): a notice reaches the open connections of
  // its device on any session. False when it cannot be read.
  bool Receive(std::uint64_t session, const void* data, std::size_t size);

  // A connection opened without the service, for the fuzz target: values
  // received on session `session` for the device reach the callback.
  void AttachForTest(std::uint64_t session, const PX::Variant& device, PX::PLNK_ValuesCallback callback,
                     void* context);
  // Runs the queued deliveries on the calling thread (the fuzz target's).
  void DeliverQueuedForTest();

  // Points at which a test may hold the thread that reaches them, to bring
  // about an interleaving. The hook runs with no lock of the library held.
  enum class TestPoint {
    kReaderReads,            // a session's reader is about to read the socket
    kReconnectorHasSession,  // the reconnector has the session it will connect on
    kReaderEnded,            // a session's reader saw it end, before it tells the connections
    kSessionEnding,          // a session is being destroyed, before its reader is joined
    kSessionNeeded,          // a thread found no session to ask on, before it waits to connect one (0)
    kSessionConnecting,      // a thread is about to connect a new session (session 0)
    kConnectHasSession,      // a program's Connect has the session it will ask on
    kReconnectorConnected,   // the reconnector's Connect was answered 0, before it looks whether to undo it
    kUndoing,                // a Connect of a closed connection is to be undone, before the undo is sent
    kReleaseMarked,          // ReleaseAll has marked the release, before it closes the connections (0)
    kClosedWaiting,          // Close waits for the running callback of a connection closed, before each wait (0)
    kConnectAwaited,         // a thread found another thread connecting a session, before it waits for it (0)
    kConnectAnswered,        // a program's Connect has its answer, before it looks whether a release came
    kReplyAwaited,           // a thread sent a request, before it waits (up to the limit) for its reply
  };
  using TestHook = void (*)(TestPoint point, std::uint64_t session);
  // For every library of the process; null for none.
  static void SetTestHook(TestHook hook);

 private:
  struct Session;
  struct Connection {
    std::uint64_t session = 0;
    PX::Variant device;
    PX::PLNK_ValuesCallback callback = nullptr;
    void* context = nullptr;
    bool open = true;
    bool lost = false;  // its session ended: the reconnector connects it again
  };
  struct Delivery {
    std::shared_ptr<Connection> connection;
    PX::Variant device;
    PX::Variant values;
  };

  // How many times ReleaseAll has run.
  std::uint64_t Releases();
  // The live session, connected now if needed; null when the service cannot
  // be reached (also when another thread's connect that this one waited for
  // failed), or when ReleaseAll has run since `releases` was read.
  std::shared_ptr<Session> EnsureSession(std::uint64_t releases);
  // How a request's session ended under it, if it did.
  enum class SessionEnd {
    kNo,
    kBeforeSending,  // nothing was asked
    kBeforeReply,    // asked, and no answer came
  };
  // ended: set when the request was not sent because the session could
  // take no more, or when the service closed the session and the reader read
  // to its end without the reply; a new session may ask again.
  std::int32_t CallOn(Session& session, MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                      std::vector<PX::Variant>* outputs, SessionEnd* ended = nullptr);
  void ReadSession(Session* session);
  // Queues a notice for its connections: false when it is no notice.
  bool Deliver(const Message& message);
  void OnSessionLost(std::uint64_t session);
  // Queues values for the open connections to device; m_lock held.
  void QueueLocked(const PX::Variant& device, const PX::Variant& values);
  void StartDispatcherLocked();
  void Dispatch(std::uint64_t generation);
  void Reconnect(std::uint64_t generation);
  // One round of the reconnector, without m_lock.
  void ReconnectLost(std::uint64_t generation);
  // Whether an open connection waits to be connected again; m_lock held.
  bool AnyLostLocked() const;
  // Undoes a Connect of device on session that the service may hold for a
  // connection closed since, unless the program has the device open there
  // again; afterwards, gives the reconnector any connection of the device
  // that the program opened there meanwhile. Without m_lock.
  void UndoConnect(Session& session, const PX::Variant& device);
  // Whether an open connection to device is on session; m_lock held.
  bool OpenOnLocked(std::uint64_t session, const PX::Variant& device) const;
  // Closes the connections that match, and returns how many it closed;
  // waits until no callback of a closed connection that matches runs, be it
  // closed here or by another close under way (unless called from a
  // callback). `which` may be asked more than once about a connection.
  std::size_t Close(const std::function<bool(const Connection&)>& which);

  const std::chrono::milliseconds m_patience = kReplyTimeout;  // for a connect, a send and a reply, each
  std::mutex m_lock;
  bool m_connecting = false;            // a thread connects a session now
  std::uint64_t m_connectReleases = 0;  // m_releases as that connect began
  std::uint64_t m_connectsEnded = 0;    // connects of a session that ended, won or failed
  // Deliveries queued, a callback ended, a generation ended, a connect ended.
  std::condition_variable m_changed;
  std::shared_ptr<Session> m_session;
  std::uint64_t m_nextSession = 1;
  std::uint64_t m_releases = 0;  // ReleaseAll's runs
  int m_releasing = 0;           // ReleaseAll's runs under way: no connection opens meanwhile
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::deque<Delivery> m_deliveries;
  std::thread m_dispatcher;
  std::vector<std::thread> m_retired;  // dispatchers let go by a ReleaseAll from their callback
  std::thread m_reconnector;
  std::uint64_t m_generation = 0;  // a dispatcher or reconnector of an older generation ends
  // Whose callbacks run now, one for each dispatcher that runs one: a
  // dispatcher let go by a ReleaseAll from its callback may still run it
  // while a Connect there started another.
  std::vector<const Connection*> m_running;
};

// The process's library.
Library& TheLibrary();

}  // namespace Parlink
