// A process of its own for the device service's tests:
//
//   ParlinkProbe serve <address>
//       hosts the service with one in-memory device at the address, prints
//       "ready" and serves until its input ends (or it is killed);
//   ParlinkProbe client <library> <address> <id> <value> <other id>
//       loads the library, connects to the first device, prints "connected",
//       waits for a line on its input, sets its parameter (value "i:256",
//       "b:1" or "s:text"), waits until it has heard the changes of both ids,
//       prints "saw <id>" for each and "done". Exits 1 when something fails
//       or takes longer than ten seconds;
//   ParlinkProbe idle <address> <count>
//       opens count connections to the service as a bare client, asks one
//       question on each and waits for its answer, prints "ready" and holds
//       them idle. Then, line by line on its input: "poke <n>" asks again on
//       connection n and prints "answered" (or "closed"); "closed" prints
//       "closed" and the numbers of the connections the service has closed.
//       Exits when its input ends; 1 when a connection is not answered
//       within ten seconds.
//   ParlinkProbe hold <address> <device> <count>
//       keeps count connections to the service as a bare client, each
//       connected to the device, and opens each again 100 ms after the
//       service closed it, as libParlink.so does. Prints "ready" once every
//       connection has been connected or refused once. Then, line by line on
//       its input: "start" forgets what it counted and prints "started";
//       "count" prints "closed <n> refused <m> holding <h>": n connections
//       closed after the device was connected on them, m closed before, h
//       holding the device now. Exits when its input ends.
//   ParlinkProbe stall <address> <device> <count>
//       opens count connections to the service as a bare client, sets the
//       device's text (-8) to 60 kB on the first, asks for that text eight
//       times on each and reads none of the answers: a client that stopped
//       reading. Prints "ready" and holds them until its input ends; 1 when
//       the service cannot be reached.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MemoryDevice.h"
#include "Parlink.h"
#include "ParlinkClient.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "Windows.h"

namespace {

std::mutex g_lock;
std::condition_variable g_heard;
std::set<std::int32_t> g_ids;

void OnValues(void*, const PX::Variant*, const PX::Variant* values) {
  const PX::ParamValues list(*values);
  std::lock_guard hold(g_lock);
  for (std::uint32_t i = 0; i < list.GetArrayCount(); ++i) {
    PX::Variant value, qualifier;
    std::int32_t id = 0;
    if (list.GetParamValue(i, value, id, qualifier) == 0) g_ids.insert(id);
  }
  g_heard.notify_all();
}

int Serve(const std::string& address) {
  Parlink::ParlinkService service;
  service.AddDevice(std::make_shared<Parlink::MemoryDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                                                            GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}));
  Parlink::ParlinkSocketServer server(service);
  if (!server.Start(address)) return 1;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

PX::Variant Parse(const std::string& text) {
  PX::Variant value;
  if (text.rfind("i:", 0) == 0) value.SetInt32(std::atoi(text.c_str() + 2));
  if (text.rfind("b:", 0) == 0) value.SetBool(text[2] == '1');
  if (text.rfind("s:", 0) == 0) value.SetString(text.c_str() + 2);
  return value;
}

int Client(const std::string& library, const std::string& address, std::int32_t id, const std::string& value,
           std::int32_t other) {
  Parlink::PublishServiceAddress(address);

  ParlinkTest::Client parlink(library.c_str());
  PX::Variant devices, device;
  if (parlink.FindDevices(nullptr, 0, &devices) != 0 || devices.GetArrayItem(0, device) != 0 ||
      parlink.ConnectDevice(&device, &OnValues, nullptr) != 0) {
    return 1;
  }
  std::cout << "connected" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  const PX::ParamDescriptor descriptor(id);
  const PX::Variant newValue = Parse(value);
  if (parlink.SetParamValue(&device, &descriptor, &newValue) != 0) return 1;
  {
    std::unique_lock hold(g_lock);
    if (!g_heard.wait_for(hold, std::chrono::seconds(10), [&] { return g_ids.count(id) && g_ids.count(other); })) {
      return 1;
    }
  }
  std::cout << "saw " << id << "\nsaw " << other << "\ndone" << std::endl;
  return parlink.DisconnectDevice(&device) == 0 ? 0 : 1;
}

// Asks for the devices on s and waits (at most ten seconds) for the answer.
bool Ask(int s) {
  const PX::Variant none;
  const std::vector<std::uint8_t> request = Parlink::EncodeMessage(Parlink::MessageKind::FindDevices, 1, {&none});
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  pollfd fd{s, POLLIN, 0};
  std::vector<std::uint8_t> reply(Parlink::kMaxMessageSize);
  return poll(&fd, 1, 10000) == 1 && recv(s, reply.data(), reply.size(), 0) > 0;
}

// Whether the service has closed s: its end reads as ended.
bool ClosedByService(int s) {
  pollfd fd{s, POLLIN, 0};
  char byte = 0;
  return poll(&fd, 1, 0) == 1 && recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int Idle(const std::string& address, int count) {
  sockaddr_un where;
  socklen_t length = 0;
  if (!Parlink::MakeSocketAddress(address, where, length)) return 1;
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&where), length) != 0 || !Ask(s)) return 1;
    sockets.push_back(s);
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("poke ", 0) == 0) {
      const int n = std::atoi(line.c_str() + 5);
      if (n < 0 || n >= count) return 1;
      std::cout << (Ask(sockets[static_cast<std::size_t>(n)]) ? "answered" : "closed") << std::endl;
    } else if (line == "closed") {
      std::cout << "closed";
      for (int i = 0; i < count; ++i) {
        if (ClosedByService(sockets[static_cast<std::size_t>(i)])) std::cout << ' ' << i;
      }
      std::cout << std::endl;
    }
  }
  for (int s : sockets) close(s);
  return 0;
}

// One connection of a holding client.
struct HeldConnection {
  int socket = -1;
  bool holding = false;  // its Connect was answered with 0
  bool tried = false;    // connected or refused once
  std::chrono::steady_clock::time_point again;  // when to open it again, while closed
};

// Opens the connection and asks for the device; false when the service
// cannot be reached.
bool OpenHeld(HeldConnection& c, const sockaddr_un& where, socklen_t length, const std::vector<std::uint8_t>& ask) {
  c.socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (c.socket < 0) return false;
  if (connect(c.socket, reinterpret_cast<const sockaddr*>(&where), length) != 0 ||
      send(c.socket, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size())) {
    close(c.socket);
    c.socket = -1;
    return false;
  }
  return true;
}

int Hold(const std::string& address, const std::string& device, int count) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kAgain = std::chrono::milliseconds(100);
  sockaddr_un where;
  socklen_t length = 0;
  if (count <= 0 || !Parlink::MakeSocketAddress(address, where, length)) return 1;
  PX::Variant id;
  id.SetString(device.c_str());
  const std::vector<std::uint8_t> ask = Parlink::EncodeMessage(Parlink::MessageKind::Connect, 1, {&id});
  std::vector<HeldConnection> held(static_cast<std::size_t>(count));
  long closed = 0;
  long refused = 0;
  bool ready = false;
  std::vector<std::uint8_t> buffer(Parlink::kMaxMessageSize);
  std::string input;
  for (;;) {
    const auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    for (HeldConnection& c : held) {
      if (c.socket >= 0) continue;
      if (c.again > now) {
        next = std::min(next, c.again);
        continue;
      }
      if (!OpenHeld(c, where, length, ask)) {  // as good as refused
        c.tried = true;
        ++refused;
        c.again = now + kAgain;
        next = std::min(next, c.again);
      }
    }
    if (!ready && std::all_of(held.begin(), held.end(), [](const HeldConnection& c) { return c.tried; })) {
      ready = true;
      std::cout << "ready" << std::endl;
    }
    std::vector<pollfd> fds{{0, POLLIN, 0}};
    std::vector<HeldConnection*> polled;
    for (HeldConnection& c : held) {
      if (c.socket < 0) continue;
      fds.push_back({c.socket, POLLIN, 0});
      polled.push_back(&c);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1)) < 0) continue;
    if (fds[0].revents != 0) {
      char text[256];
      const ssize_t n = read(0, text, sizeof(text));
      if (n <= 0) break;
      input.append(text, static_cast<std::size_t>(n));
      for (auto newline = input.find('\n'); newline != std::string::npos; newline = input.find('\n')) {
        const std::string line = input.substr(0, newline);
        input.erase(0, newline + 1);
        if (line == "start") {
          closed = refused = 0;
          std::cout << "started" << std::endl;
        } else if (line == "count") {
          const auto holding = std::count_if(held.begin(), held.end(), [](const HeldConnection& c) { return c.holding; });
          std::cout << "closed " << closed << " refused " << refused << " holding " << holding << std::endl;
        }
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      HeldConnection& c = *polled[i];
      const ssize_t size = recv(c.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      Parlink::Message message;
      if (size > 0 && Parlink::DecodeMessage(buffer.data(), static_cast<std::size_t>(size), message)) {
        if (message.kind == Parlink::MessageKind::Reply && !c.holding) {
          c.holding = !message.arguments.empty() && message.arguments[0].GetInt32() == 0;
          c.tried = true;
        }
        continue;  // the device's notices are not looked at
      }
      // Closed by the service (a reset reads once more, then the end).
      if (size < 0 && errno == ECONNRESET) continue;
      (c.holding ? closed : refused) += 1;
      c.holding = false;
      c.tried = true;
      close(c.socket);
      c.socket = -1;
      c.again = Clock::now() + kAgain;
    }
  }
  for (HeldConnection& c : held) {
    if (c.socket >= 0) close(c.socket);
  }
  return 0;
}

int Stall(const std::string& address, const std::string& device, int count) {
  sockaddr_un where;
  socklen_t length = 0;
  if (count <= 0 || !Parlink::MakeSocketAddress(address, where, length)) return 1;
  PX::Variant id;
  id.SetString(device.c_str());
  const auto sent = [](int s, const std::vector<std::uint8_t>& message) {
    return send(s, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
  };
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&where), length) != 0) return 1;
    sockets.push_back(s);
    if (i == 0) {
      PX::Variant text;
      text.SetString(std::string(60000, 'x').c_str());
      PX::ParamValues values;
      values.SetSingle(PX::ParamDescriptor(-8), text);
      std::vector<std::uint8_t> reply(Parlink::kMaxMessageSize);
      pollfd fd{s, POLLIN, 0};
      if (!sent(s, Parlink::EncodeMessage(Parlink::MessageKind::SetValues, 1, {&id, &values})) ||
          poll(&fd, 1, 10000) != 1 || recv(s, reply.data(), reply.size(), 0) <= 0) {
        return 1;
      }
    }
    PX::ParamDescriptors deviceText;
    const PX::ParamDescriptor d(-8);
    deviceText.SetDescriptors(&d, 1);
    for (int n = 2; n < 10; ++n) {
      if (!sent(s, Parlink::EncodeMessage(Parlink::MessageKind::GetValue, n, {&id, &deviceText}))) return 1;
    }
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (int s : sockets) close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return Serve(argv[2]);
  if (mode == "client" && argc == 7) return Client(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  if (mode == "idle" && argc == 4) return Idle(argv[2], std::atoi(argv[3]));
  if (mode == "hold" && argc == 5) return Hold(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "stall" && argc == 5) return Stall(argv[2], argv[3], std::atoi(argv[4]));
  std::cerr << "usage: ParlinkProbe serve <address> | client <library> <address> <id> <value> <other id> | "
               "idle <address> <count> | hold <address> <device> <count> | stall <address> <device> <count>\n";
  return 2;
}
