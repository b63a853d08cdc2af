#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Parlink.h"
#include "ParlinkFixture.h"
#include "ParlinkProtocol.h"
#include "Windows.h"

namespace ParlinkTest {
namespace {

class ParlinkProcessTest : public ServiceTest {};

// A client in a process of its own sets the buffer size to 256 and hears the
// change come back: it was served in full.
void ExpectAClientProcessSetsTheBufferSize(const std::string& address) {
  ChildProcess client({ProbePath(), "client", LibraryPath(), address, "2", "i:256", "2"});
  ASSERT_TRUE(client.Started());
  ASSERT_EQ(client.ReadLine(), "connected");
  client.WriteLine("go");
  EXPECT_EQ(client.ReadLine(), "saw 2");
  EXPECT_EQ(client.ReadLine(), "saw 2");
  EXPECT_EQ(client.ReadLine(), "done");
  EXPECT_EQ(client.Wait(), 0);
}

// Two clients in processes of their own, connected at once: each hears the
// change that the other made.
TEST_F(ParlinkProcessTest, TwoClientProcessesShareTheDevice) {
  ChildProcess left({ProbePath(), "client", LibraryPath(), address, "2", "i:256", "-240"});
  ChildProcess right({ProbePath(), "client", LibraryPath(), address, "-240", "b:1", "2"});
  ASSERT_TRUE(left.Started() && right.Started());
  EXPECT_EQ(left.ReadLine(), "connected");
  EXPECT_EQ(right.ReadLine(), "connected");
  EXPECT_EQ(service.ConnectionCount(deviceId), 2u);
  left.WriteLine("go");
  right.WriteLine("go");
  for (ChildProcess* client : {&left, &right}) {
    client->ReadLine();
    client->ReadLine();
    EXPECT_EQ(client->ReadLine(), "done");
    EXPECT_EQ(client->Wait(), 0);
  }
  PX::Variant value;
  EXPECT_EQ(memory->GetValue(PX::ParamDescriptor(2), value), 0);
  EXPECT_EQ(value.GetInt32(), 256);
  EXPECT_EQ(memory->GetValue(PX::ParamDescriptor(-240), value), 0);
  EXPECT_TRUE(value.GetBool());
}

// The service's process is killed under a connected client: the client hears
// that the device's presence is not reported any more and nothing waits.
// When the service runs again, the client is connected again by itself and
// hears the device's changes.
TEST_F(ParlinkProcessTest, ServiceKilledUnderAConnectedClient) {
  StopServer();
  const std::string remote = UniqueAddress();
  ChildProcess host({ProbePath(), "serve", remote});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(host.ReadLine(), "ready");
  Parlink::PublishServiceAddress(remote);

  Recorder recorder;  // outlives the connections
  auto parlink = Bind();
  PX::Variant devices, device;
  ASSERT_EQ(parlink->FindDevices(nullptr, 0, &devices), 0);
  ASSERT_EQ(devices.GetArrayItem(0, device), 0);
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  recorder.Take();

  host.Kill();
  host.Wait();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], -2)->GetType(), PX::Variant::kEmpty) << "presence not reported";
  const PX::ParamDescriptor rate(4);
  PX::Variant value;
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), PLNK_E_NO_SERVICE);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));

  ChildProcess again({ProbePath(), "serve", remote});
  ASSERT_TRUE(again.Started());
  ASSERT_EQ(again.ReadLine(), "ready");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(ValueOf(recorder.Take()[0], -2)->GetBool()) << "connected again";
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
  // Another client's change reaches it, and its own writes go through.
  ASSERT_NO_FATAL_FAILURE(ExpectAClientProcessSetsTheBufferSize(remote));
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], 2)->GetInt32(), 256);
  PX::Variant size;
  size.SetInt32(512);
  const PX::ParamDescriptor bufferSize(2);
  EXPECT_EQ(parlink->SetParamValue(&device, &bufferSize, &size), 0);
  EXPECT_EQ(parlink->DisconnectDevice(&device), 0);
}

// Processes of the service's user that each hold their share of idle
// connections, enough among them to take every slot.
class IdleCrowd {
 public:
  // Adds a process holding its share; false when it was not served.
  bool Add(const std::string& address) {
    m_processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        ProbePath(), "idle", address, std::to_string(Parlink::ParlinkSocketServer::kMaxClientsPerPeer)}));
    return m_processes.back()->Started() && m_processes.back()->ReadLine() == "ready";
  }
  ChildProcess& operator[](std::size_t i) { return *m_processes[i]; }
  // Which connections of process i the service closed ("closed 0 3").
  std::string Closed(std::size_t i) {
    m_processes[i]->WriteLine("closed");
    return m_processes[i]->ReadLine();
  }
  // How many connections of process i the service closed.
  std::size_t ClosedCount(std::size_t i) {
    std::istringstream line(Closed(i));
    std::string word;
    std::size_t count = 0;
    line >> word;
    while (line >> word) ++count;
    return count;
  }
  std::size_t size() const { return m_processes.size(); }

 private:
  std::vector<std::unique_ptr<ChildProcess>> m_processes;
};

constexpr std::size_t kCrowd = Parlink::ParlinkSocketServer::kMaxClients / Parlink::ParlinkSocketServer::kMaxClientsPerPeer;

// Idle connections of several processes fill every slot; a newcomer (a
// driver in a process of its own) is still served, and room is made by
// closing the connections idle longest: neither the panel, which listens to
// its device and has been idle longer than any of them, nor a connection
// that spoke lately.
TEST_F(ParlinkProcessTest, IdleConnectionsOfSeveralProcessesKeepNoNewcomerOut) {
  Recorder recorder;  // outlives the connections
  auto panel = BindAndConnect(recorder);
  IdleCrowd crowd;
  for (std::size_t i = 0; i + 1 < kCrowd; ++i) ASSERT_TRUE(crowd.Add(address)) << "process " << i;
  crowd[0].WriteLine("poke 0");
  ASSERT_EQ(crowd[0].ReadLine(), "answered");
  ASSERT_TRUE(crowd.Add(address)) << "the process that fills the last slot";
  EXPECT_EQ(server->ClientCount(), Parlink::ParlinkSocketServer::kMaxClients);

  ASSERT_NO_FATAL_FAILURE(ExpectAClientProcessSetsTheBufferSize(address));

  // The two oldest idle connections went, the one that spoke stayed.
  EXPECT_EQ(crowd.Closed(0), "closed 1 2");
  for (std::size_t i = 1; i < kCrowd; ++i) EXPECT_EQ(crowd.Closed(i), "closed") << "process " << i;
  // The panel kept its connection: it heard the driver's change and never
  // lost the device's presence.
  ASSERT_TRUE(recorder.WaitFor(1));
  bool heardChange = false;
  for (const Received& received : recorder.Take()) {
    EXPECT_EQ(ValueOf(received, -2), nullptr) << "the panel's connection was closed";
    const PX::Variant* size = ValueOf(received, 2);
    heardChange = heardChange || (size != nullptr && size->GetInt32() == 256);
  }
  EXPECT_TRUE(heardChange);
  const PX::Variant device = DeviceId();
  EXPECT_TRUE(panel->IsDeviceConnected(&device));
}

// A client that only asked and then stayed idle is the one closed when the
// slots run out; its next calls are served on a new connection, without
// any failure seen by its caller.
TEST_F(ParlinkProcessTest, AClientWhoseIdleConnectionWasClosedIsServedAgain) {
  auto panel = Bind();
  PX::Variant devices;
  ASSERT_EQ(panel->FindDevices(nullptr, 0, &devices), 0);
  IdleCrowd crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) ASSERT_TRUE(crowd.Add(address)) << "process " << i;
  EXPECT_EQ(server->ClientCount(), Parlink::ParlinkSocketServer::kMaxClients);

  ASSERT_EQ(panel->FindDevices(nullptr, 0, &devices), 0);
  Recorder recorder;
  PX::Variant device;
  ASSERT_EQ(devices.GetArrayItem(0, device), 0);
  ASSERT_EQ(panel->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(ValueOf(recorder.Take()[0], -2)->GetBool());
  EXPECT_EQ(crowd.Closed(0), "closed 0") << "its new connection took the slot of the oldest idle one";
  EXPECT_EQ(panel->DisconnectDevice(&device), 0);
}

// Processes whose connections hold the device, each opened again 100 ms
// after the service closed it, as the library does.
class HoldingCrowd {
 public:
  void Add(const std::string& address, const std::string& device, int count) {
    m_processes.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{ProbePath(), "hold", address, device, std::to_string(count)}));
  }
  // Every process has had each of its connections connected or refused.
  bool Ready() {
    for (auto& process : m_processes) {
      if (!process->Started() || process->ReadLine() != "ready") return false;
    }
    return true;
  }
  // Forgets what was counted so far.
  bool Start() {
    for (auto& process : m_processes) process->WriteLine("start");
    for (auto& process : m_processes) {
      if (process->ReadLine() != "started") return false;
    }
    return true;
  }
  struct Tally {
    std::size_t closed = 0;   // connections closed after they held the device
    std::size_t refused = 0;  // closed before
    std::size_t holding = 0;  // holding the device now
  };
  Tally Count() {
    Tally tally;
    for (auto& process : m_processes) {
      process->WriteLine("count");
      std::istringstream line(process->ReadLine());
      std::string closed, refused, holding;
      std::size_t c = 0, r = 0, h = 0;
      line >> closed >> c >> refused >> r >> holding >> h;
      EXPECT_TRUE(line && closed == "closed" && refused == "refused" && holding == "holding");
      tally.closed += c;
      tally.refused += r;
      tally.holding += h;
    }
    return tally;
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> m_processes;
};

// More clients than slots, around the panel (this process's library, holding
// the device) and, last, a newcomer: the connections that hold the device
// never go to make room, even when their clients come back at once, so no
// client closes another for ever; connections that hold nothing still make
// room for a newcomer, and the panel keeps its connection throughout.
TEST_F(ParlinkProcessTest, NoClientHoldingTheDeviceIsClosedToMakeRoom) {
  using std::chrono_literals::operator""ms;
  struct Case {
    const char* name;
    std::vector<int> holders;       // per process: connections holding the device
    std::size_t idleProcesses;      // processes with their share of connections holding nothing
    bool newcomer;                  // a driver comes last, and is served
    std::chrono::milliseconds watch;  // how long the crowd is watched once in place
    std::size_t mostClosed;         // connections the service may close, in all
  };
  const Case cases[] = {
      // 66 clients with the panel: two find no slot and come back every 100 ms.
      {"more clients holding the device than slots", {16, 16, 16, 16, 1}, 0, false, 5000ms, 1},
      // One idle connection goes for the last of the crowd, one for the driver.
      {"idle connections in every slot", {}, kCrowd, true, 0ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    StartServer();
    Recorder recorder;  // outlives the connections
    auto panel = BindAndConnect(recorder);
    HoldingCrowd holders;
    for (int count : c.holders) holders.Add(address, deviceId, count);
    ASSERT_TRUE(holders.Ready());
    IdleCrowd idle;
    for (std::size_t i = 0; i < c.idleProcesses; ++i) ASSERT_TRUE(idle.Add(address)) << "process " << i;
    if (c.newcomer) {
      ASSERT_NO_FATAL_FAILURE(ExpectAClientProcessSetsTheBufferSize(address));
    }
    ASSERT_TRUE(holders.Start());
    std::this_thread::sleep_for(c.watch);  // the span over which closings are counted
    const HoldingCrowd::Tally tally = holders.Count();
    std::size_t closed = tally.closed;
    for (std::size_t i = 0; i < idle.size(); ++i) closed += idle.ClosedCount(i);
    EXPECT_LE(closed, c.mostClosed) << "refused " << tally.refused << ", holding " << tally.holding;
    RecordProperty(std::string(c.name) + ": closed", std::to_string(closed));
    RecordProperty(std::string(c.name) + ": refused", std::to_string(tally.refused));

    std::size_t panelLost = 0;  // the presence is heard only when the connection is made again
    for (const Received& received : recorder.Take()) panelLost += ValueOf(received, -2) != nullptr ? 1 : 0;
    EXPECT_EQ(panelLost, 0u) << "the panel's connection was closed";
    const PX::Variant device = DeviceId();
    EXPECT_TRUE(panel->IsDeviceConnected(&device));
  }
}

// Waits (ten seconds at most) until the service has read every message
// sent on s: none of them is left in the socket.
bool AllReadByService(int s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int unread = 0;
    if (ioctl(s, SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Sends a request for the device text (id -8) on s with this sequence.
bool AskForDeviceText(int s, const PX::Variant& device, std::int32_t sequence) {
  PX::ParamDescriptors deviceText;
  const PX::ParamDescriptor d(-8);
  deviceText.SetDescriptors(&d, 1);
  const std::vector<std::uint8_t> ask = Parlink::EncodeMessage(Parlink::MessageKind::GetValue, sequence, {&device, &deviceText});
  return send(s, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());
}

// Reads the next message on s (ten seconds at most); false when none came or
// the service closed s.
bool ReadMessage(int s, Parlink::Message& message) {
  static thread_local std::vector<std::uint8_t> buffer(Parlink::kMaxMessageSize);
  pollfd fd{s, POLLIN, 0};
  if (poll(&fd, 1, 10000) != 1) return false;
  const ssize_t size = recv(s, buffer.data(), buffer.size(), 0);
  return size > 0 && Parlink::DecodeMessage(buffer.data(), static_cast<std::size_t>(size), message);
}

// Asks for the devices on s and reads the answers up to that one's: how many
// answers came in order, ending with its own (sequence) one; fewer when the
// service closed s first.
int AnswersUpTo(int s, std::int32_t firstSequence, std::int32_t sequence) {
  const PX::Variant none;
  const std::vector<std::uint8_t> ask = Parlink::EncodeMessage(Parlink::MessageKind::FindDevices, sequence, {&none});
  if (send(s, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) return 0;
  int answers = 0;
  for (Parlink::Message message; ReadMessage(s, message);) {
    EXPECT_EQ(message.sequence, firstSequence + answers);
    ++answers;
    if (message.sequence == sequence) break;
  }
  return answers;
}

// Every slot is taken, all but a few by clients holding the device; a
// newcomer comes. The last connection is not closed for it before it has
// had time to ask, nor while answers of the service still wait to be
// written to it: the newcomer is refused instead, and the connection is
// served on. Answers that its client has left unread past the stall limit
// make it broken: the newcomer takes its slot, while a client that reads
// its answers, however slowly, keeps its own.
TEST_F(ParlinkProcessTest, AConnectionIsNotClosedForANewcomerBeforeItAsksOrWhileItIsOwedAnswers) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int unreadAnswers;  // asked by the last connection before the newcomer comes, and not read
    bool slowReader;    // a connection asks first and reads one answer before each newcomer
    Parlink::ParlinkServerLimits limits;
    bool newcomerServed;
  };
  // Answers of 60 kB: more than the socket takes before its reader reads,
  // fewer than the service queues for a client.
  const Case cases[] = {
      {"nothing asked yet", 0, false, {1h, 1h}, false},
      {"answers waiting", 8, false, {1h, 1h}, false},
      {"answers unread past the limit", 8, true, {1h, 300ms}, true},
  };
  constexpr int kSlowAnswers = 16;  // its queue stays non-empty across the newcomers
  constexpr int kMostNewcomers = 8;
  PX::Variant text;
  text.SetString(std::string(60000, 'x').c_str());
  memory->Update(-8, text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    StartServer(c.limits);
    Recorder recorder;  // outlives the connections
    auto panel = BindAndConnect(recorder);
    HoldingCrowd holders;
    for (int count : {16, 16, 16, c.slowReader ? 13 : 14}) holders.Add(address, deviceId, count);
    ASSERT_TRUE(holders.Ready());
    const PX::Variant device = DeviceId();
    const int slow = c.slowReader ? ConnectBare(address) : -1;
    for (int n = 1; slow >= 0 && n <= kSlowAnswers; ++n) ASSERT_TRUE(AskForDeviceText(slow, device, n));
    const int last = ConnectBare(address);
    ASSERT_GE(last, 0);
    for (int n = 1; n <= c.unreadAnswers; ++n) ASSERT_TRUE(AskForDeviceText(last, device, n));
    ASSERT_TRUE(AllReadByService(last));
    ASSERT_TRUE(slow < 0 || AllReadByService(slow));
    ASSERT_TRUE(WaitForClientCount(*server, Parlink::ParlinkSocketServer::kMaxClients));

    // Newcomers come, each after the stall limit has passed again, until
    // one is served (the service may still have been queueing the last
    // answers when the first came).
    int slowRead = 0;
    int newcomer = -1;
    for (int attempt = 0; attempt < (c.newcomerServed ? kMostNewcomers : 1) && newcomer < 0; ++attempt) {
      if (c.newcomerServed) std::this_thread::sleep_for(c.limits.stallLimit);  // lets the limit pass
      Parlink::Message message;
      if (slow >= 0) {
        ASSERT_TRUE(ReadMessage(slow, message));
        EXPECT_EQ(message.sequence, ++slowRead);
      }
      const int candidate = ConnectBare(address);
      ASSERT_GE(candidate, 0);
      if (AnswersUpTo(candidate, 1, 1) == 1) {
        newcomer = candidate;
      } else {
        close(candidate);
      }
    }
    EXPECT_EQ(newcomer >= 0, c.newcomerServed);
    if (newcomer >= 0) close(newcomer);

    if (c.newcomerServed) {
      // The broken connection went: what the socket held, then its end.
      Parlink::Message message;
      int delivered = 0;
      while (ReadMessage(last, message)) ++delivered;
      EXPECT_LT(delivered, c.unreadAnswers) << "it was closed with answers unwritten";
    } else {
      EXPECT_EQ(AnswersUpTo(last, 1, c.unreadAnswers + 1), c.unreadAnswers + 1) << "every question answered";
    }
    if (slow >= 0) {
      EXPECT_EQ(AnswersUpTo(slow, slowRead + 1, kSlowAnswers + 1), kSlowAnswers + 1 - slowRead)
          << "the slow reader's connection was kept";
      close(slow);
    }
    close(last);
    EXPECT_TRUE(panel->IsDeviceConnected(&device));
  }
}
// A device whose reads of id -9 hold the service's thread, each until the
// test lets it go.
class GateDevice : public Parlink::MemoryDevice {
 public:
  GateDevice() : MemoryDevice(GUID{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}}, GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}}) {}
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) override {
    if (descriptor.id == -9) {
      std::unique_lock hold(m_gateLock);
      const int mine = ++m_entered;
      m_gateChanged.notify_all();
      m_gateChanged.wait_for(hold, std::chrono::seconds(10), [&] { return m_released >= mine; });
    }
    return MemoryDevice::GetValue(descriptor, value);
  }
  // Waits (ten seconds at most) until count reads have come.
  bool WaitEntered(int count) {
    std::unique_lock hold(m_gateLock);
    return m_gateChanged.wait_for(hold, std::chrono::seconds(10), [&] { return m_entered >= count; });
  }
  void Release() {
    std::lock_guard hold(m_gateLock);
    ++m_released;
    m_gateChanged.notify_all();
  }

 private:
  std::mutex m_gateLock;
  std::condition_variable m_gateChanged;
  int m_entered = 0;
  int m_released = 0;
};

// Every slot is taken, none by a connection that may go for being idle. A
// client leaves while a newcomer comes, both seen by the service at once
// (its thread held by a device meanwhile): the newcomer takes the slot of
// the client that left, whatever that client left behind. So it does when
// the newcomer already waited as the service's round began and the client
// leaves during that round, after the service looked at it.
TEST_F(ParlinkProcessTest, AClientThatLeavesAsANewcomerComesGivesItItsSlot) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int unreadAnswers;    // queued for the leaving client when it leaves
    bool asksAsItLeaves;  // a request of it waits unread when it leaves
    bool newcomerFirst;   // the newcomer waits before the round in which the client leaves
  };
  const Case cases[] = {
      {"a request of it unread", 0, true, false},
      {"answers queued for it", 8, false, false},
      {"a request of it unread, sent after the round that sees the newcomer began", 0, true, true},
  };
  PX::Variant text;
  text.SetString(std::string(60000, 'x').c_str());
  memory->Update(-8, text);
  auto gate = std::make_shared<GateDevice>();
  PX::Variant gateId;
  gateId.SetString(service.AddDevice(gate).c_str());
  const PX::Variant device = DeviceId();
  const PX::Variant none;
  int gateReads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopServer();
    StartServer({1h, 1h});
    HoldingCrowd holders;
    for (int count : {16, 16, 16, 14}) holders.Add(address, deviceId, count);
    ASSERT_TRUE(holders.Ready());
    // One that holds the device and will hold the service's thread.
    const int holder = ConnectBare(address);
    const std::vector<std::uint8_t> connect = Parlink::EncodeMessage(Parlink::MessageKind::Connect, 1, {&device});
    ASSERT_EQ(send(holder, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
    Parlink::Message message;
    ASSERT_TRUE(ReadMessage(holder, message));
    ASSERT_TRUE(ReadMessage(holder, message));  // the presence notice
    const int leaving = ConnectBare(address);
    for (int n = 1; n <= c.unreadAnswers; ++n) ASSERT_TRUE(AskForDeviceText(leaving, device, n));
    ASSERT_TRUE(AllReadByService(leaving));
    ASSERT_TRUE(WaitForClientCount(*server, Parlink::ParlinkSocketServer::kMaxClients));

    PX::ParamDescriptors gated;
    const PX::ParamDescriptor d(-9);
    gated.SetDescriptors(&d, 1);
    const std::vector<std::uint8_t> ask = Parlink::EncodeMessage(Parlink::MessageKind::GetValue, 2, {&gateId, &gated});
    ASSERT_EQ(send(holder, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    ASSERT_TRUE(gate->WaitEntered(++gateReads));
    int newcomer = -1;
    if (c.newcomerFirst) {
      // While this round is held, the newcomer comes and the holder asks
      // again: the next round sees both, and is held in turn, reading the
      // holder's request before it takes the newcomer.
      newcomer = ConnectBare(address);
      const std::vector<std::uint8_t> again =
          Parlink::EncodeMessage(Parlink::MessageKind::GetValue, 3, {&gateId, &gated});
      ASSERT_EQ(send(holder, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
      gate->Release();
      ASSERT_TRUE(gate->WaitEntered(++gateReads));
    }
    if (c.asksAsItLeaves) {
      const std::vector<std::uint8_t> find = Parlink::EncodeMessage(Parlink::MessageKind::FindDevices, 1, {&none});
      ASSERT_EQ(send(leaving, find.data(), find.size(), MSG_NOSIGNAL), static_cast<ssize_t>(find.size()));
    }
    close(leaving);
    if (newcomer < 0) newcomer = ConnectBare(address);  // waits in the listen queue
    ASSERT_GE(newcomer, 0);
    gate->Release();
    EXPECT_EQ(AnswersUpTo(newcomer, 1, 1), 1) << "the newcomer was refused";
    close(newcomer);
    EXPECT_TRUE(ReadMessage(holder, message) && message.sequence == 2) << "the holder was served";
    close(holder);
  }
}

}  // namespace
}  // namespace ParlinkTest
