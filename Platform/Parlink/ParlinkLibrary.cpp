#include "ParlinkLibrary.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "DeviceParameters.h"
#include "Parlink.h"
#include "TextEncoding.h"
#include "Windows.h"

namespace Parlink {

namespace {

// The address the service published, or empty.
std::string ServiceAddress() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  char16_t text[128] = {};
  DWORD type = 0;
  DWORD size = sizeof(text) - sizeof(char16_t);
  const LSTATUS status =
      RegQueryValueExW(key, kAddressValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) {
    return {};
  }
  return WinTypes::Utf16ToUtf8(text);
}

std::atomic<Library::TestHook> g_parlinkLibraryTestHook{nullptr};

// The library whose callback this thread runs now, if any: a close that this
// callback makes cannot wait for the callback itself. Told by the thread, not
// by the dispatcher's handle: a ReleaseAll from a callback lets that handle
// go, and a Connect there starts another dispatcher.
thread_local const Library* t_inCallbackOf = nullptr;

// Marks the calling thread as running a callback of `library` while it lives.
class InCallback {
 public:
  explicit InCallback(const Library* library) : m_outer(t_inCallbackOf) { t_inCallbackOf = library; }
  ~InCallback() { t_inCallbackOf = m_outer; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  const Library* m_outer;
};

void ReachTestPoint(Library::TestPoint point, std::uint64_t session) {
  if (const Library::TestHook hook = g_parlinkLibraryTestHook.load()) hook(point, session);
}

// A socket connected to the service, or -1. The socket's send time limit
// bounds both the connect (which waits while the service's listen queue is
// full) and every send on it (which waits while the service reads nothing).
int ConnectTo(const std::string& name, std::chrono::milliseconds patience) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeSocketAddress(name, address, length)) {
    return -1;
  }
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return -1;
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(patience).count();
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(micros / 1000000);
  limit.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

// One socket to the service and the requests waiting on it.
struct Library::Session {
  struct Pending {
    bool done = false;
    Message reply;
  };

  std::uint64_t id = 0;
  int socket = -1;
  std::thread reader;
  std::mutex joinLock;  // one thread joins the reader
  std::mutex sendLock;  // one message at a time
  std::mutex lock;      // guards the fields below
  std::condition_variable replied;
  std::map<std::int32_t, Pending*> pending;
  std::int32_t nextSequence = 1;
  bool dead = false;        // the reader has ended: no reply comes any more
  bool atEnd = false;       // it ended at the socket's end, which the service made
  bool unusable = false;    // a send failed: no new request goes out on it
  bool closedHere = false;  // the library shut the socket

  ~Session() {
    ReachTestPoint(TestPoint::kSessionEnding, id);
    End();
    if (socket >= 0) close(socket);
  }
  // Shuts the socket and waits for the reader to end: its pending requests
  // fail, and are not asked again. Not from the reader, nor with m_lock held.
  void End() {
    {
      std::lock_guard hold(lock);
      closedHere = true;
    }
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
    std::lock_guard hold(joinLock);
    if (reader.joinable()) reader.join();
  }
  // Whether a new request may be asked on it.
  bool Usable() {
    std::lock_guard hold(lock);
    return UsableLocked();
  }
  // The same, under `lock`.
  bool UsableLocked() const { return !dead && !unusable && !closedHere; }
};

Library& TheLibrary() {
  static Library library;
  return library;
}

Library::~Library() {
  ReleaseAll();
  // Left only when a callback destroys its library.
  for (std::thread& thread : m_retired) thread.detach();
}

void Library::SetTestHook(TestHook hook) { g_parlinkLibraryTestHook = hook; }

std::uint64_t Library::Releases() {
  std::lock_guard hold(m_lock);
  return m_releases;
}

std::shared_ptr<Library::Session> Library::EnsureSession(std::uint64_t releases) {
  // The session to ask on, if there is one; m_lock held.
  const auto live = [&]() -> std::shared_ptr<Session> {
    if (m_releases != releases || m_session == nullptr || !m_session->Usable()) return nullptr;
    return m_session;
  };
  {
    std::lock_guard hold(m_lock);
    if (m_releases != releases) return nullptr;
    if (auto session = live()) return session;
  }
  // Without a published service there is nothing to connect to, nor to wait
  // for another thread's connect.
  if (ServiceAddress().empty()) return nullptr;
  ReachTestPoint(TestPoint::kSessionNeeded, 0);
  {
    // One connect at a time: a second socket would take another of the
    // service's slots, and when the service is full it refuses all but one,
    // which need not be the one kept here. A thread that comes while another
    // connects takes that connect's outcome, its session or its failure:
    // connecting again after a failed one would make the waiting threads
    // wait the full limit once more each, one after the other. A connect
    // begun before a ReleaseAll that this call came after has no outcome
    // for it (its session is not kept): this call looks again once it ends.
    std::unique_lock hold(m_lock);
    for (;;) {
      if (m_releases != releases) return nullptr;
      if (auto session = live()) return session;
      if (!m_connecting) break;
      const std::uint64_t awaited = m_connectsEnded;
      const bool earlier = m_connectReleases != releases;
      hold.unlock();
      ReachTestPoint(TestPoint::kConnectAwaited, 0);
      hold.lock();
      m_changed.wait(hold, [&] { return m_connectsEnded != awaited; });
      if (!earlier) return live();
    }
    m_connecting = true;
    m_connectReleases = releases;
  }
  // Connecting blocks (up to m_patience) while the service's listen queue is
  // full: without m_lock, so that readers, the dispatcher and Close go on
  // meanwhile.
  const std::string address = ServiceAddress();
  ReachTestPoint(TestPoint::kSessionConnecting, 0);
  auto fresh = std::make_shared<Session>();
  fresh->socket = ConnectTo(address, m_patience);
  std::shared_ptr<Session> chosen;
  std::shared_ptr<Session> retired;  // ended on return, with m_lock free
  {
    std::lock_guard hold(m_lock);
    m_connecting = false;
    ++m_connectsEnded;
    m_changed.notify_all();
    if (m_releases != releases) {
      // ReleaseAll came meanwhile: no session outlives it.
    } else if (fresh->socket >= 0) {
      retired = std::move(m_session);
      fresh->id = m_nextSession++;
      fresh->reader = std::thread(&Library::ReadSession, this, fresh.get());
      m_session = fresh;
      chosen = std::move(fresh);
    }
  }
  return chosen;
}

// The reader thread of a session: until the socket ends or carries a message
// that cannot be read.
void Library::ReadSession(Session* session) {
  std::vector<std::uint8_t> buffer(kMaxMessageSize + 1);
  bool atEnd = false;  // every message the service sent was read
  for (;;) {
    ReachTestPoint(TestPoint::kReaderReads, session->id);
    const ssize_t size = recv(session->socket, buffer.data(), buffer.size(), 0);
    // A service that closes the socket with a request of ours unread makes
    // the next read fail with ECONNRESET, once, before the replies it had
    // sent: those are read, then the end.
    if (size < 0 && (errno == EINTR || errno == ECONNRESET)) continue;
    if (size == 0) {
      atEnd = true;
      break;
    }
    if (size < 0 || static_cast<std::size_t>(size) > kMaxMessageSize) break;
    Message message;
    if (!DecodeMessage(buffer.data(), static_cast<std::size_t>(size), message)) break;
    if (message.kind == MessageKind::Reply) {
      std::lock_guard hold(session->lock);
      auto it = session->pending.find(message.sequence);
      if (it != session->pending.end()) {
        it->second->reply = std::move(message);
        it->second->done = true;
        session->replied.notify_all();
      }
    } else if (!Deliver(message)) {
      break;
    }
  }
  {
    std::lock_guard hold(session->lock);
    session->dead = true;
    // The end that the library made itself is no sign of the service.
    session->atEnd = atEnd && !session->closedHere;
    session->replied.notify_all();
  }
  ReachTestPoint(TestPoint::kReaderEnded, session->id);
  OnSessionLost(session->id);
}

bool Library::Receive([[maybe_unused]] std::uint64_t session, const void* data, std::size_t size) {
  Message message;
  if (!DecodeMessage(data, size, message)) {
    return false;
  }
  return message.kind == MessageKind::Reply || Deliver(message);  // replies are the reader's business
}

bool Library::Deliver(const Message& message) {
  if (message.kind != MessageKind::Values || message.arguments.size() != 2) {
    return false;
  }
  std::lock_guard hold(m_lock);
  QueueLocked(message.arguments[0], message.arguments[1]);
  return true;
}

void Library::OnSessionLost(std::uint64_t session) {
  // Without the service nobody knows whether the device is there: the
  // presence is not reported (an empty value), which is not "absent".
  PX::ParamValues unknown;
  unknown.SetSingle(PX::ParamDescriptor(kHardwareAttachedId), PX::Variant());
  std::lock_guard hold(m_lock);
  for (const auto& connection : m_connections) {
    if (connection->open && connection->session == session) {
      m_deliveries.push_back({connection, connection->device, unknown});
      connection->session = 0;  // hears nothing more from that session
      connection->lost = true;
    }
  }
  m_changed.notify_all();  // the reconnector too
}

bool Library::AnyLostLocked() const {
  for (const auto& connection : m_connections) {
    if (connection->open && connection->lost) return true;
  }
  return false;
}

// The reconnector thread: while connections of a lost session are open, it
// tries the service every kReconnectInterval and connects them again on the
// new session; the service's presence notice then reaches each.
void Library::Reconnect(std::uint64_t generation) {
  std::unique_lock hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_generation != generation || AnyLostLocked(); });
    if (m_generation != generation) return;
    m_changed.wait_for(hold, kReconnectInterval, [&] { return m_generation != generation; });
    if (m_generation != generation) return;
    hold.unlock();
    ReconnectLost(generation);
    hold.lock();
  }
}

// The session held here may be the last reference to one that has ended and
// that another thread has replaced meanwhile: it is let go on return, with
// m_lock free for its reader.
void Library::ReconnectLost(std::uint64_t generation) {
  const std::shared_ptr<Session> session = EnsureSession(Releases());
  if (session == nullptr) return;
  ReachTestPoint(TestPoint::kReconnectorHasSession, session->id);
  std::vector<std::shared_ptr<Connection>> again;
  {
    std::lock_guard hold(m_lock);
    if (m_generation != generation) return;
    for (const auto& connection : m_connections) {
      if (connection->open && connection->lost) {
        // On the new session before asking, so that the presence notice
        // that follows the reply finds it.
        connection->lost = false;
        connection->session = session->id;
        again.push_back(connection);
      }
    }
  }
  for (const auto& connection : again) {
    {
      // The program may have closed it since (Disconnect, or Connect giving
      // it up to ask again): then it is not asked for.
      std::lock_guard hold(m_lock);
      if (!connection->open || connection->session != session->id) continue;
    }
    if (CallOn(*session, MessageKind::Connect, {&connection->device}, nullptr) != 0) {
      std::lock_guard relost(m_lock);
      if (connection->session == session->id) {
        connection->session = 0;
        connection->lost = true;  // the next round tries again
      }
      continue;
    }
    ReachTestPoint(TestPoint::kReconnectorConnected, session->id);
    bool closed = false;
    {
      std::lock_guard hold(m_lock);
      closed = !connection->open;
    }
    // Closed while its Connect was on the way: the service would hold the
    // device for nobody.
    if (closed) UndoConnect(*session, connection->device);
  }
}

void Library::UndoConnect(Session& session, const PX::Variant& device) {
  {
    std::lock_guard hold(m_lock);
    if (OpenOnLocked(session.id, device)) return;  // the program has it open there again
  }
  ReachTestPoint(TestPoint::kUndoing, session.id);
  CallOn(session, MessageKind::Disconnect, {&device}, nullptr);
  // The program may have connected the device again on this session after
  // the undo was decided: its Connect may have reached the service first,
  // and the undo released it. Such a connection is connected again.
  std::lock_guard hold(m_lock);
  bool relost = false;
  for (const auto& other : m_connections) {
    if (other->open && other->session == session.id && other->device == device) {
      other->session = 0;
      other->lost = true;
      relost = true;
    }
  }
  if (relost) m_changed.notify_all();
}

bool Library::OpenOnLocked(std::uint64_t session, const PX::Variant& device) const {
  for (const auto& connection : m_connections) {
    if (connection->open && connection->session == session && connection->device == device) return true;
  }
  return false;
}

// Whatever session a notice came on: a connection of a lost session waits
// for the reconnector on none, and values asked meanwhile on the new session
// are its all the same.
void Library::QueueLocked(const PX::Variant& device, const PX::Variant& values) {
  for (const auto& connection : m_connections) {
    if (connection->open && connection->device == device) {
      m_deliveries.push_back({connection, device, values});
    }
  }
  m_changed.notify_all();
}

std::int32_t Library::Call(MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                           std::vector<PX::Variant>* outputs) {
  const std::uint64_t releases = Releases();
  for (int attempt = 0;; ++attempt) {
    const std::shared_ptr<Session> session = EnsureSession(releases);
    if (session == nullptr) {
      return PLNK_E_NO_SERVICE;
    }
    SessionEnd ended = SessionEnd::kNo;
    const std::int32_t result = CallOn(*session, kind, arguments, outputs, &ended);
    const bool again = ended == SessionEnd::kBeforeSending ||
                       (ended == SessionEnd::kBeforeReply && kind != MessageKind::Disconnect);
    if (!again || attempt > 0) {
      return result;
    }
  }
}

std::int32_t Library::CallOn(Session& session, MessageKind kind, std::initializer_list<const PX::Variant*> arguments,
                             std::vector<PX::Variant>* outputs, SessionEnd* ended) {
  Session::Pending pending;
  std::int32_t sequence = 0;
  {
    std::lock_guard hold(session.lock);
    if (!session.UsableLocked()) {
      if (ended != nullptr && !session.closedHere) *ended = SessionEnd::kBeforeSending;
      return PLNK_E_NO_SERVICE;
    }
    sequence = session.nextSequence++;
    session.pending[sequence] = &pending;
  }
  const std::vector<std::uint8_t> request = EncodeMessage(kind, sequence, arguments);
  bool sent = false;
  if (!request.empty()) {
    std::lock_guard hold(session.sendLock);
    // A send that another thread cut short before this one's turn left the
    // session taking nothing more; this request goes to a new session.
    if (!session.Usable()) {
      std::lock_guard mark(session.lock);
      if (ended != nullptr && !session.closedHere) *ended = SessionEnd::kBeforeSending;
      session.pending.erase(sequence);
      return PLNK_E_NO_SERVICE;
    }
    // Bounded by the socket's send time limit (m_patience): a message goes
    // whole or not at all (SOCK_SEQPACKET).
    sent = send(session.socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (!sent && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // The service took nothing within the limit: it does not read. The
      // call fails, and nothing more is asked on this session.
      std::lock_guard mark(session.lock);
      session.unusable = true;
    } else if (!sent && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
      // The service closed the socket and the reader has not read to its
      // end yet: replies to requests sent before may still wait there, so
      // the session stays for its reader to end; new requests, this one
      // among them, go to a new session.
      std::lock_guard mark(session.lock);
      session.unusable = true;
      if (ended != nullptr && !session.closedHere) *ended = SessionEnd::kBeforeSending;
    }
  }
  if (sent) ReachTestPoint(TestPoint::kReplyAwaited, session.id);
  std::unique_lock hold(session.lock);
  if (sent) {
    session.replied.wait_for(hold, m_patience, [&] { return pending.done || session.dead; });
    // Only the service's end of the socket, read to the last reply, tells
    // that the request will not be answered; any other failure may follow
    // a request the service applied, and is not asked again.
    if (!pending.done && session.atEnd && ended != nullptr) *ended = SessionEnd::kBeforeReply;
  }
  session.pending.erase(sequence);
  if (request.empty()) {
    return PLNK_E_INVALID_ARGUMENT;  // too large to send
  }
  const std::vector<PX::Variant>& reply = pending.reply.arguments;
  if (!pending.done || reply.empty() || reply[0].GetType() != PX::Variant::kInt32) {
    return PLNK_E_NO_SERVICE;
  }
  if (outputs != nullptr) {
    outputs->assign(reply.begin() + 1, reply.end());
  }
  return reply[0].GetInt32();
}

std::int32_t Library::Connect(const PX::Variant& device, PX::PLNK_ValuesCallback callback, void* context) {
  const std::uint64_t releases = Releases();
  for (int attempt = 0;; ++attempt) {
    const std::shared_ptr<Session> session = EnsureSession(releases);
    if (session == nullptr) {
      return PLNK_E_NO_SERVICE;
    }
    ReachTestPoint(TestPoint::kConnectHasSession, session->id);
    // Open before asking, so that the presence notice that follows the reply
    // finds the connection.
    auto connection = std::make_shared<Connection>();
    connection->session = session->id;
    connection->device = device;
    connection->callback = callback;
    connection->context = context;
    {
      std::lock_guard hold(m_lock);
      // A ReleaseAll that came meanwhile has closed the connections, or is
      // about to: this one is not opened behind its back.
      if (m_releases != releases || m_releasing != 0) return PLNK_E_NO_SERVICE;
      m_connections.push_back(connection);
      StartDispatcherLocked();
    }
    SessionEnd ended = SessionEnd::kNo;
    const std::int32_t result = CallOn(*session, MessageKind::Connect, {&device}, nullptr, &ended);
    ReachTestPoint(TestPoint::kConnectAnswered, session->id);
    bool released = false;
    {
      std::lock_guard hold(m_lock);
      released = m_releases != releases;
    }
    if (released) {
      // A ReleaseAll came meanwhile: it has closed the connection, or is
      // about to, and ends the session, whatever the service answered.
      Close([&](const Connection& c) { return &c == connection.get(); });
      return PLNK_E_NO_SERVICE;
    }
    if (result != 0) {
      Close([&](const Connection& c) { return &c == connection.get(); });
      // Asked, and not answered within the limit, on a session that goes
      // on: the service may have applied it, and would hold the device for
      // nobody.
      if (result == PLNK_E_NO_SERVICE && ended == SessionEnd::kNo && session->Usable()) {
        UndoConnect(*session, device);
      }
    }
    if (ended == SessionEnd::kNo || attempt > 0) {
      return result;
    }
  }
}

std::int32_t Library::Disconnect(const PX::Variant& device) {
  const bool closed = Close([&](const Connection& c) { return c.device == device; }) != 0;
  const std::int32_t result = Call(MessageKind::Disconnect, {&device});
  // A connection closed here is closed all the same without the service,
  // or when the service does not hold it (its session ended, and the
  // reconnector had not connected it again yet).
  return closed && (result == PLNK_E_NO_SERVICE || result == PLNK_E_NOT_CONNECTED) ? 0 : result;
}

std::size_t Library::Close(const std::function<bool(const Connection&)>& which) {
  std::unique_lock hold(m_lock);
  std::size_t closed = 0;
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (which(**it)) {
      (*it)->open = false;
      ++closed;
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
  if (t_inCallbackOf == this) {
    return closed;  // a callback closing connections: its own call cannot be waited for
  }
  // A callback running now belongs to a connection closed here, or closed
  // by another close (ReleaseAll, another Disconnect, a failing Connect)
  // that took it first: either way the program may free its context once
  // this returns. A connection open now is not this close's.
  const auto running = [&] {
    return std::any_of(m_running.begin(), m_running.end(),
                       [&](const Connection* c) { return !c->open && which(*c); });
  };
  while (running()) {
    hold.unlock();
    ReachTestPoint(TestPoint::kClosedWaiting, 0);
    hold.lock();
    if (running()) m_changed.wait(hold);
  }
  return closed;
}

void Library::StartDispatcherLocked() {
  if (!m_dispatcher.joinable()) {
    m_dispatcher = std::thread(&Library::Dispatch, this, m_generation);
  }
  if (!m_reconnector.joinable()) {
    m_reconnector = std::thread(&Library::Reconnect, this, m_generation);
  }
}

// The dispatcher thread: runs the callbacks of the queued deliveries in order.
void Library::Dispatch(std::uint64_t generation) {
  std::unique_lock hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_generation != generation || !m_deliveries.empty(); });
    if (m_generation != generation) {
      return;
    }
    const Delivery delivery = std::move(m_deliveries.front());
    m_deliveries.pop_front();
    if (!delivery.connection->open) {
      continue;
    }
    m_running.push_back(delivery.connection.get());
    hold.unlock();
    {
      const InCallback inCallback(this);
      delivery.connection->callback(delivery.connection->context, &delivery.device, &delivery.values);
    }
    hold.lock();
    // A ReleaseAll from the callback let this dispatcher go, and a Connect
    // there may have started another, whose callbacks ran meanwhile: this
    // one's entry is the one taken out.
    m_running.erase(std::find(m_running.begin(), m_running.end(), delivery.connection.get()));
    m_changed.notify_all();
  }
}

void Library::ReleaseAll() {
  {
    // Marked before the connections close: a call under way asks no more,
    // opens no session and no connection.
    std::lock_guard hold(m_lock);
    ++m_releases;
    ++m_releasing;
  }
  ReachTestPoint(TestPoint::kReleaseMarked, 0);
  Close([](const Connection&) { return true; });
  std::shared_ptr<Session> session;
  std::thread dispatcher;
  std::thread reconnector;
  std::vector<std::thread> retired;
  {
    std::lock_guard hold(m_lock);
    session = std::move(m_session);
    m_deliveries.clear();
    if (m_dispatcher.joinable() || m_reconnector.joinable()) {
      ++m_generation;
      m_changed.notify_all();
      if (m_dispatcher.get_id() == std::this_thread::get_id()) {
        // Ends when the running callback returns: joined by the next
        // ReleaseAll made elsewhere (the destructor's among them).
        m_retired.push_back(std::move(m_dispatcher));
      } else {
        dispatcher = std::move(m_dispatcher);
      }
      reconnector = std::move(m_reconnector);
    }
    // A callback waits for no other callback to end.
    if (t_inCallbackOf != this) retired = std::move(m_retired);
  }
  if (session != nullptr) {
    // Its pending requests fail now, a reconnector's among them; a caller
    // may hold it still, but not its reader.
    session->End();
  }
  for (std::thread& thread : retired) thread.join();
  if (dispatcher.joinable()) {
    dispatcher.join();
  }
  if (reconnector.joinable()) {
    reconnector.join();
  }
  // A session the reconnector opened while it ended.
  std::shared_ptr<Session> late;
  {
    std::lock_guard hold(m_lock);
    late = std::move(m_session);
  }
  if (late != nullptr) late->End();
  late.reset();
  session.reset();
  std::lock_guard hold(m_lock);
  --m_releasing;
}

void Library::AttachForTest(std::uint64_t session, const PX::Variant& device, PX::PLNK_ValuesCallback callback,
                            void* context) {
  auto connection = std::make_shared<Connection>();
  connection->session = session;
  connection->device = device;
  connection->callback = callback;
  connection->context = context;
  std::lock_guard hold(m_lock);
  m_connections.push_back(connection);
}

void Library::DeliverQueuedForTest() {
  std::unique_lock hold(m_lock);
  while (!m_deliveries.empty()) {
    const Delivery delivery = std::move(m_deliveries.front());
    m_deliveries.pop_front();
    hold.unlock();
    {
      const InCallback inCallback(this);
      delivery.connection->callback(delivery.connection->context, &delivery.device, &delivery.values);
    }
    hold.lock();
  }
}

}  // namespace Parlink
