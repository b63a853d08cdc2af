// The log sink without a host: the datagrams go to the address of this
// machine's own name. The sink is set up once per process, hence a suite of
// its own. Datagrams are only ever sent to a loopback address here: on a
// machine whose name resolves elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <string>

#include "System/DebugOutput.h"
#include "Win32Test.h"
#include "WinSock2.h"

namespace PX {
namespace {

// The dotted address the sink should pick for no host: this machine's name
// resolved, or the loopback address when it does not resolve.
std::string OwnAddress() {
  char name[64] = {};
  if (gethostname(name, sizeof(name) - 1) == 0) {
    if (const hostent* host = gethostbyname(name);
        host != nullptr && host->h_addrtype == AF_INET && host->h_addr_list != nullptr &&
        host->h_addr_list[0] != nullptr) {
      in_addr address;
      std::memcpy(&address, host->h_addr_list[0], sizeof(address));
      return inet_ntoa(address);
    }
  }
  return "127.0.0.1";
}

TEST(DebugLogSink, WithoutAHostTheTextGoesToThisMachinesOwnAddress) {
  const std::string own = OwnAddress();
  in_addr address{};
  if (inet_aton(own.c_str(), &address) == 0 || (ntohl(address.s_addr) >> 24) != 127) {
    GTEST_SKIP() << "this machine's name resolves to " << own << ", not to a loopback address";
  }

  const int listener = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  socklen_t size = sizeof(bound);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  timeval timeout{5, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  auto receive = [&] {
    char buffer[2048];
    const ssize_t n = ::recv(listener, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  };

  Win32Test::CaptureDebugOutput(true);
  DebugOutput& debug = DebugOutput::Get();
  debug.SetLogSink(nullptr, ntohs(bound.sin_port));
  EXPECT_EQ(debug.GetLogHost(), "");
  debug.Narrow() << "no host " << 1;
  debug.Narrow().flush();

  EXPECT_EQ(receive(), "*** APPLICATION Launched on ");
  EXPECT_EQ(receive(), own);
  EXPECT_EQ(receive(), "***\n");
  EXPECT_EQ(receive(), "no host 1");
  EXPECT_TRUE(Win32Test::TakeDebugOutput().empty()) << "nothing went to the debugger";

  debug.SetLogSink(nullptr, -1);
  Win32Test::CaptureDebugOutput(false);
  ::close(listener);
}

}  // namespace
}  // namespace PX
