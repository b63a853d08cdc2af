#include "ParlinkSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "Parlink.h"
#include "Windows.h"

namespace Parlink {


ParlinkSocketServer::ParlinkSocketServer(ParlinkService& service, ParlinkServerLimits limits)
    : m_service(service), m_limits(limits) {}

ParlinkSocketServer::~ParlinkSocketServer() { Stop(); }

bool ParlinkSocketServer::Start(const std::string& address) {
  if (m_thread.joinable()) {
    return false;
  }
  sockaddr_un where;
  socklen_t length = 0;
  if (!MakeSocketAddress(address, where, length)) {
    return false;
  }
  if (address[0] != '@') {
    unlink(address.c_str());
  }
  m_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A path socket is reachable by its user alone; an abstract one by anyone,
  // whose credentials Accept checks.
  if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
      (address[0] != '@' && chmod(address.c_str(), S_IRUSR | S_IWUSR) != 0) || listen(m_listener, 16) != 0 ||
      pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
    return false;
  }
  m_address = address;
  m_stopping = false;
  m_service.SetSender(this);
  m_thread = std::thread(&ParlinkSocketServer::Run, this);
  PublishServiceAddress(m_address);
  return true;
}

void ParlinkSocketServer::Stop() {
  if (!m_thread.joinable()) {
    return;
  }
  PublishServiceAddress(std::string());
  m_stopping = true;
  Wake();
  m_thread.join();
  m_service.SetSender(nullptr);
  std::map<ClientId, std::unique_ptr<Connection>> connections;
  {
    std::lock_guard hold(m_lock);
    connections.swap(m_connections);
  }
  for (auto& [client, connection] : connections) {
    close(connection->socket);
    m_service.RemoveClient(client);
  }
  close(m_listener);
  close(m_wake[0]);
  close(m_wake[1]);
  m_listener = m_wake[0] = m_wake[1] = -1;
  if (m_address[0] != '@') {
    unlink(m_address.c_str());
  }
}

void PublishServiceAddress(const std::string& address) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  if (!address.empty()) {
    const std::u16string text(address.begin(), address.end());
    RegSetValueExW(key, kAddressValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  } else {
    RegDeleteValueW(key, kAddressValue);
  }
  RegCloseKey(key);
}

namespace {

// The credentials of the process at the other end, as it connected.
bool PeerOf(int socket, ucred& peer) {
  socklen_t size = sizeof(peer);
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof(peer);
}

}  // namespace

std::size_t ParlinkSocketServer::ClientCount() {
  std::lock_guard hold(m_lock);
  return m_connections.size();
}

void ParlinkSocketServer::Wake() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
}

void ParlinkSocketServer::Flush(Connection& connection) {
  while (!connection.queue.empty() && !connection.broken) {
    const std::vector<std::uint8_t>& message = connection.queue.front();
    if (send(connection.socket, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) connection.broken = true;
      return;
    }
    connection.queuedBytes -= message.size();
    connection.queue.pop_front();
    connection.progress = std::chrono::steady_clock::now();
  }
}

bool ParlinkSocketServer::Stalled(const Connection& connection, std::chrono::steady_clock::time_point now) const {
  return !connection.queue.empty() && now - connection.progress >= m_limits.stallLimit;
}

void ParlinkSocketServer::Send(ClientId client, std::vector<std::uint8_t> message) {
  bool wake = false;
  {
    std::lock_guard hold(m_lock);
    auto it = m_connections.find(client);
    if (it == m_connections.end() || it->second->broken) {
      return;
    }
    Connection& connection = *it->second;
    if (connection.queue.empty()) connection.progress = std::chrono::steady_clock::now();
    connection.queuedBytes += message.size();
    connection.queue.push_back(std::move(message));
    Flush(connection);
    if (connection.queue.size() > kMaxQueuedMessages || connection.queuedBytes > kMaxQueuedBytes) {
      connection.broken = true;  // it stopped reading: what it holds is let go with it
      connection.queue.clear();
      connection.queuedBytes = 0;
    }
    wake = !connection.queue.empty() || connection.broken;
  }
  if (wake) {
    Wake();
  }
}

void ParlinkSocketServer::Accept() {
  for (;;) {
    const int socket = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
      return;
    }
    ucred peer{};
    if (!PeerOf(socket, peer) || peer.uid != geteuid()) {
      close(socket);
      continue;
    }
    std::size_t total = 0;
    std::size_t fromPeer = 0;
    {
      std::lock_guard hold(m_lock);
      total = m_connections.size();
      for (const auto& [_, c] : m_connections) fromPeer += c->peer == peer.pid ? 1 : 0;
    }
    if (fromPeer >= kMaxClientsPerPeer || (total >= kMaxClients && !DropLongestIdle())) {
      close(socket);
      continue;
    }
    // Only this thread adds clients. The service is called without m_lock:
    // it calls Send (m_lock) under its own lock.
    const ClientId client = m_service.AddClient();
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    connection->peer = peer.pid;
    connection->accepted = std::chrono::steady_clock::now();
    std::lock_guard hold(m_lock);
    connection->lastActive = ++m_activity;
    m_connections.emplace(client, std::move(connection));
  }
}

void ParlinkSocketServer::Touch(ClientId client) {
  std::lock_guard hold(m_lock);
  auto it = m_connections.find(client);
  if (it == m_connections.end()) return;
  it->second->lastActive = ++m_activity;
  it->second->spoke = true;
}

bool ParlinkSocketServer::DropLongestIdle() {
  struct Candidate {
    ClientId client;
    int socket;
    std::uint64_t lastActive;
    bool mayGo;  // idle for all this thread knows: it has asked or had time to, and is owed nothing
  };
  // Only this thread closes sockets, so those listed stay open meanwhile.
  std::optional<ClientId> broken;   // it goes anyway
  std::optional<ClientId> stalled;  // the one whose queue has waited longest
  std::chrono::steady_clock::time_point stalledSince;
  std::vector<Candidate> candidates;
  {
    std::lock_guard hold(m_lock);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [client, c] : m_connections) {
      Flush(*c);  // what the client read since the last round is progress
      if (c->broken) {
        broken = client;
        break;
      }
      if (Stalled(*c, now)) {
        if (!stalled || c->progress < stalledSince) {
          stalled = client;
          stalledSince = c->progress;
        }
        continue;
      }
      const bool young = !c->spoke && now - c->accepted < m_limits.firstRequestGrace;  // not had time to ask yet
      candidates.push_back({client, c->socket, c->lastActive, !young && c->queue.empty()});
    }
  }
  if (broken) {
    Drop(*broken);
    return true;
  }
  // The service is asked without m_lock (it calls Send under its own lock).
  std::optional<ClientId> victim;
  std::uint64_t victimActive = 0;
  for (const Candidate& c : candidates) {
    std::uint8_t byte = 0;
    const ssize_t waiting = recv(c.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool failed = waiting == 0 || (waiting < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    // A client that hung up with a request unread still has a message
    // waiting: the hang-up shows in the socket's state, not in the read.
    pollfd state{c.socket, 0, 0};
    const bool hungUp = poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
    if (failed || hungUp) {
      Drop(c.client);  // the client has gone: dropped like a broken one
      return true;
    }
    if (stalled || !c.mayGo) continue;
    if (waiting > 0) continue;                           // a message waits: it is not idle
    if (m_service.HoldsConnections(c.client)) continue;  // it would connect again at once
    if (!victim || c.lastActive < victimActive) {
      victim = c.client;
      victimActive = c.lastActive;
    }
  }
  if (stalled) victim = stalled;
  if (!victim) {
    return false;
  }
  Drop(*victim);
  return true;
}

bool ParlinkSocketServer::Read(ClientId client, int socket) {
  // One byte more than a message may have, so that a longer one shows.
  static thread_local std::vector<std::uint8_t> buffer(kMaxMessageSize + 1);
  const ssize_t size = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (size < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  if (size == 0 || static_cast<std::size_t>(size) > kMaxMessageSize) {
    return false;
  }
  Touch(client);
  return m_service.Receive(client, buffer.data(), static_cast<std::size_t>(size));
}

void ParlinkSocketServer::Drop(ClientId client) {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard hold(m_lock);
    auto it = m_connections.find(client);
    if (it == m_connections.end()) {
      return;
    }
    connection = std::move(it->second);
    m_connections.erase(it);
  }
  m_service.RemoveClient(client);
  close(connection->socket);
}

// The service thread: waits for new clients, messages and room to write.
void ParlinkSocketServer::Run() {
  std::vector<pollfd> fds;
  std::vector<ClientId> clients;
  while (!m_stopping) {
    fds.assign({{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}});
    clients.clear();
    std::vector<ClientId> broken;
    {
      std::lock_guard hold(m_lock);
      for (auto& [client, connection] : m_connections) {
        if (connection->broken) {
          broken.push_back(client);
          continue;
        }
        const short events = static_cast<short>(POLLIN | (connection->queue.empty() ? 0 : POLLOUT));
        fds.push_back({connection->socket, events, 0});
        clients.push_back(client);
      }
    }
    for (ClientId client : broken) Drop(client);
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(m_wake[0], drain, sizeof(drain)) > 0) {
      }
    }
    // The clients first: one that leaves frees its slot for a newcomer
    // accepted below.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const short revents = fds[i + 2].revents;
      if (revents == 0) continue;
      {
        std::lock_guard hold(m_lock);
        auto it = m_connections.find(clients[i]);
        if (it == m_connections.end()) continue;
        if (revents & POLLOUT) Flush(*it->second);
      }
      if (revents & POLLIN) {
        if (!Read(clients[i], fds[i + 2].fd)) {
          Drop(clients[i]);
          continue;
        }
      }
      if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        Drop(clients[i]);
      }
    }
    if (fds[1].revents & POLLIN) {
      Accept();
    }
  }
}

}  // namespace Parlink
