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
// closing connections that stay idle): a request that finds its session
// ended before it was sent is sent once more on a new session, and the open
// connections are connected again as below.
//
// A message from the service that cannot be read ends the session as if the
// service had gone: pending calls fail with PLNK_E_NO_SERVICE and every open
// connection of that session hears an empty -2 (the device's presence is not
// known without the service). The connections stay open: the
// reconnector thread reaches the service again (every kReconnectInterval)
// and connects them anew, and each hears the device's presence (-2) as on
// its first connection. The values lists inside sound
// messages are passed to the callbacks as they came; the callers read them
// through their own checked readers.
//
// Locks: m_lock guards the connections, the deliveries and the session
// pointer; a session's own lock guards its pending requests. A session is
// never ended (its reader joined) while m_lock is held, since the reader
// takes m_lock to queue deliveries.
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
  // unsent: set when the session had ended before the request could be
  // sent (the service closed it), so that nothing was asked; a new session
  // may ask again.
  std::int32_t CallOn(Session& session, MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                      std::vector<PX::Variant>* outputs, bool* unsent = nullptr);
  void ReadSession(Session* session);
  // Queues a notice for its connections: false when it is no notice.
  bool Deliver(std::uint64_t session, const Message& message);
  void OnSessionLost(std::uint64_t session);
  // Queues values for the open connections of session to device; m_lock held.
  void QueueLocked(std::uint64_t session, const PX::Variant& device, const PX::Variant& values);
  void StartDispatcherLocked();
  void Dispatch(std::uint64_t generation);
  void Reconnect(std::uint64_t generation);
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
