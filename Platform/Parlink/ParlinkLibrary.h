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
// closing connections that stay idle). A request whose session ended before
// it was sent, or before its reply came, is asked once more on a new
// session, and the open connections are connected again as below. Asking
// twice is safe: every request is idempotent here. Finds, gets and info only
// read; a set writes the same values again; the notice that answers a
// request for values or ranges follows its reply, so it did not come
// either; a connection made twice is one connection. A disconnection is not
// asked again once the request went out: the end of its session has closed
// the service's side already. The service never closes a connection that
// it owes an answer, so a request it read is answered on its session.
//
// A message from the service that cannot be read ends the session as if the
// service had gone: pending calls are asked once more as above (and fail
// with PLNK_E_NO_SERVICE when the service cannot be reached), and every open
// connection of that session hears an empty -2 (the device's presence is not
// known without the service). The connections stay open: the
// reconnector thread reaches the service again (every kReconnectInterval)
// and connects them anew, and each hears the device's presence (-2) as on
// its first connection. The values lists inside sound
// messages are passed to the callbacks as they came; the callers read them
// through their own checked readers.
//
// Locks: m_lock guards the connections, the deliveries and the session
// pointer; a session's own lock guards its pending requests. No session is
// destroyed (its reader joined) while m_lock is held, by any thread: the
// reader takes m_lock to queue deliveries and to report the session's end,
// and whoever drops the last reference to a session ends it.
#pragma once

#include <chrono>
#include <condition_variable>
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

inline constexpr std::chrono::seconds kReplyTimeout{10};
inline constexpr std::chrono::milliseconds kReconnectInterval{100};

class Library {
 public:
  Library() = default;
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
  // also the fuzz target's way in). False when it cannot be read.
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

  // The live session, connected now if needed; null when the service cannot
  // be reached.
  std::shared_ptr<Session> EnsureSession();
  // How a request's session ended under it, if it did.
  enum class SessionEnd {
    kNo,
    kBeforeSending,  // nothing was asked
    kBeforeReply,    // asked, and no answer came
  };
  // ended: set when the session ended before the request was sent or
  // before its reply came (the service closed it); a new session may ask
  // again.
  std::int32_t CallOn(Session& session, MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                      std::vector<PX::Variant>* outputs, SessionEnd* ended = nullptr);
  void ReadSession(Session* session);
  // Queues a notice for its connections: false when it is no notice.
  bool Deliver(std::uint64_t session, const Message& message);
  void OnSessionLost(std::uint64_t session);
  // Queues values for the open connections of session to device; m_lock held.
  void QueueLocked(std::uint64_t session, const PX::Variant& device, const PX::Variant& values);
  void StartDispatcherLocked();
  void Dispatch(std::uint64_t generation);
  void Reconnect(std::uint64_t generation);
  // One round of the reconnector, without m_lock.
  void ReconnectLost(std::uint64_t generation);
  // Whether an open connection waits to be connected again; m_lock held.
  bool AnyLostLocked() const;
  // Closes the connections that match; waits until none of their callbacks
  // runs (unless called from a callback).
  void Close(const std::function<bool(const Connection&)>& which);

  std::mutex m_lock;
  std::condition_variable m_changed;  // deliveries queued, a callback ended, a generation ended
  std::shared_ptr<Session> m_session;
  std::uint64_t m_nextSession = 1;
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::deque<Delivery> m_deliveries;
  std::thread m_dispatcher;
  std::thread m_reconnector;
  std::uint64_t m_generation = 0;  // a dispatcher or reconnector of an older generation ends
  const Connection* m_running = nullptr;  // whose callback runs now
};

// The process's library.
Library& TheLibrary();

}  // namespace Parlink
