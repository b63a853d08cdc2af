// The device service's transport: a Unix-domain socket (SOCK_SEQPACKET, one
// message per datagram) on which libParlink.so clients connect.
//
// Start binds the address, publishes it in the registry for the library
// (Parlink.h: kServiceKey, kAddressValue) and starts the service thread,
// which accepts clients, reads their messages into the service and writes
// what the service sends them. An address starting with '@' names an
// abstract socket (nothing on disk); any other is a file path.
//
// Only processes of the service's own user may connect: the peer's
// credentials are checked as it connects (and a path socket is made
// accessible to that user alone). One process holds at most
// kMaxClientsPerPeer of the kMaxClients connections; a further one from it
// is closed as it connects.
//
// Connections that stay idle cannot keep a newcomer out: when every slot is
// taken, the newcomer is served and the connection idle longest (the one
// whose last message came first) among those that hold no device is closed
// to make room. A connection that holds a device is never closed for being
// idle: libParlink.so connects it again at once, and it would close another
// in turn, for ever. Nor is one closed while the service owes it something
// or it has something to say: a message waits to be read, or an answer
// waits in its queue. A connection just accepted is kept until it has sent
// its first message or the first-request grace has passed, so that two
// newcomers cannot close each other before either has asked anything. When
// no connection may go, the newcomer is closed as it connects.
// libParlink.so opens a closed connection again by itself (at its next
// call), so closing an idle one costs its client a reconnection.
//
// A client that stopped reading while answers wait for it would keep its
// slot for as long as it lives (its queue is never empty, and stays under
// the caps below). A queue that took no byte for the stall limit counts as
// broken: such a connection is closed first when room is needed, whatever
// it holds. A client that reads, however slowly, makes progress and is
// kept. Before any of these, the room-making pass closes a connection whose
// client has gone (it hung up, even with a request of it unread, or writing
// to it fails), even when that happened in the same round as the newcomer
// came.
//
// Sending never blocks the service: a message that the client's socket
// cannot take at once waits in the client's queue; a client whose queue
// grows past kMaxQueuedMessages or kMaxQueuedBytes (it stopped reading) is
// dropped, and so is one that sends a message longer than kMaxMessageSize or
// none that reads. The service thread reads at most one message of each
// client per round, so that a busy client cannot starve the others.
//
// Threads: Send may be called from any thread; Start and Stop from the
// owner's. Stop closes every client at once, as a service that dies would.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ParlinkService.h"

namespace Parlink {

// How long the server waits before it may close a connection for a
// newcomer (real time).
struct ParlinkServerLimits {
  // A connection that has sent nothing yet is kept this long.
  std::chrono::milliseconds firstRequestGrace{2000};
  // A connection whose queued answers took no byte for this long is broken.
  std::chrono::milliseconds stallLimit{3000};
};

class ParlinkSocketServer : public ParlinkSender {
 public:
  static constexpr std::size_t kMaxQueuedMessages = 4096;
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  // Clients served at once, in all and from one process.
  static constexpr std::size_t kMaxClients = 64;
  static constexpr std::size_t kMaxClientsPerPeer = 16;
  // The defaults of ParlinkServerLimits.
  static constexpr std::chrono::milliseconds kFirstRequestGrace = ParlinkServerLimits{}.firstRequestGrace;
  static constexpr std::chrono::milliseconds kStallLimit = ParlinkServerLimits{}.stallLimit;

  explicit ParlinkSocketServer(ParlinkService& service, ParlinkServerLimits limits = {});
  ~ParlinkSocketServer() override;
  ParlinkSocketServer(const ParlinkSocketServer&) = delete;
  ParlinkSocketServer& operator=(const ParlinkSocketServer&) = delete;

  // False when the address cannot be bound (or the server already runs).
  bool Start(const std::string& address);
  void Stop();

  std::size_t ClientCount();

  void Send(ClientId client, std::vector<std::uint8_t> message) override;

 private:
  struct Connection {
    int socket = -1;
    pid_t peer = 0;                               // the connecting process
    std::deque<std::vector<std::uint8_t>> queue;  // waiting to be written, oldest first
    std::size_t queuedBytes = 0;                  // of the messages in queue
    bool broken = false;                          // to be dropped by the service thread
    std::uint64_t lastActive = 0;                 // m_activity when it connected or last sent a message
    bool spoke = false;                           // it has sent a message
    std::chrono::steady_clock::time_point accepted;  // real time, for the first-request grace
    // Real time when the queue last became non-empty or a message of it was
    // written: with a queue, the start of its wait for the client.
    std::chrono::steady_clock::time_point progress;
  };

  void Run();
  void Accept();
  // Reads one message; false when the client is to be dropped.
  bool Read(ClientId client, int socket);
  // Writes what waits in the queue; under m_lock.
  static void Flush(Connection& connection);
  // Whether the connection's queue took nothing for the stall limit; under
  // m_lock.
  bool Stalled(const Connection& connection, std::chrono::steady_clock::time_point now) const;
  void Drop(ClientId client);
  // Marks the client active now: it sent a message.
  void Touch(ClientId client);
  // Makes room for a newcomer: closes a broken, gone or stalled connection
  // if there is one, else the one idle longest among those that may go;
  // false when none may go.
  bool DropLongestIdle();
  void Wake();

  ParlinkService& m_service;
  const ParlinkServerLimits m_limits;
  std::string m_address;
  int m_listener = -1;
  int m_wake[2] = {-1, -1};  // a pipe that wakes the service thread
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};

  std::mutex m_lock;  // guards m_connections and each connection's queue
  std::map<ClientId, std::unique_ptr<Connection>> m_connections;
  std::uint64_t m_activity = 0;  // counts connections and messages; under m_lock
};

// Writes the address where libParlink.so looks for the service (Parlink.h),
// or removes it for an empty one. A service's Start and Stop do this; a
// process that reaches a service elsewhere does it as the installer would.
void PublishServiceAddress(const std::string& address);

}  // namespace Parlink
