/*
 * Checks how the debug streams cut and deliver their text, once to a captured debugger and once to
 * a UDP listener on the loopback address. Both streams and the sink setting belong to one
 * process-wide DebugOutput, so the fixture switches the sink off before and after each test and
 * flushes both streams before it stops capturing. The tests write, flush, and then take the
 * captured messages or receive the datagrams in order. The piece limit counts characters, not
 * bytes, which the wide text to the listener shows.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "System/DebugOutput.h"
#include "Win32Test.h"
#include "WinSock2.h"

namespace PX {
namespace {

// The debugger attached, and the channel sending to it.
class DebugChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugOutput::Get().SetLogSink(nullptr, -1);
    Win32Test::CaptureDebugOutput(true);
  }
  void TearDown() override {
    // Flushed while the capture is still on, so text left pending by a failed test ends here and
    // does not open the next test's first message.
    DebugOutput::Get().Narrow().flush();
    DebugOutput::Get().Wide().flush();
    DebugOutput::Get().SetLogSink(nullptr, -1);
    Win32Test::CaptureDebugOutput(false);
  }

  // Taking the messages also removes them, so each call returns only what was sent since the last
  // one. A wide message fails the test here.
  static std::vector<std::string> NarrowMessages() {
    std::vector<std::string> out;
    for (const auto& m : Win32Test::TakeDebugOutput()) {
      EXPECT_FALSE(m.wide);
      out.push_back(m.narrow);
    }
    return out;
  }
};

TEST_F(DebugChannel, EachFlushSendsWhatIsPendingAsOneMessage) {
  std::ostream& out = DebugOutput::Get().Narrow();
  out << "abc";
  EXPECT_TRUE(NarrowMessages().empty()) << "nothing before the flush";
  out.flush();
  EXPECT_EQ(NarrowMessages(), std::vector<std::string>{"abc"});
  out.flush();
  EXPECT_EQ(NarrowMessages(), std::vector<std::string>{""}) << "an empty flush sends an empty text";
  out << "value " << 42 << std::endl;
  EXPECT_EQ(NarrowMessages(), std::vector<std::string>{"value 42\n"});
}

TEST_F(DebugChannel, LongWritesAreCutIntoPiecesOfAtMost1023Characters) {
  struct {
    size_t written;
    std::vector<size_t> pieces;  // the last one sent by the flush
  } cases[] = {
      {1022, {1022}}, {1023, {1023}}, {1024, {1023, 1}}, {2500, {1023, 1023, 454}}, {3069, {1023, 1023, 1023}},
  };
  std::ostream& out = DebugOutput::Get().Narrow();
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.written; ++i) {
      // The letters repeat every 26 characters, and 1023 is 39 times 26 plus 9, so the second
      // piece starts at 'j'. Swapped pieces would therefore change the joined text.
      text += static_cast<char>('a' + i % 26);
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    const auto beforeFlush = NarrowMessages();
    EXPECT_EQ(beforeFlush.size(), c.pieces.size() - 1) << c.written;
    out.flush();
    auto pieces = beforeFlush;
    for (auto& m : NarrowMessages()) {
      pieces.push_back(m);
    }
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.written;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.pieces[i]) << c.written << " piece " << i;
      joined += pieces[i];
    }
    EXPECT_EQ(joined, text) << "nothing lost or reordered";
  }
}

TEST_F(DebugChannel, TextAddedBeforeALongWriteCountsTowardsTheFirstPiece) {
  std::ostream& out = DebugOutput::Get().Narrow();
  out << "0123456789";
  // 10 pending characters and 1020 new ones make 1030: the first piece takes 1023 and 7 remain for
  // the flush.
  const std::string block(1020, 'x');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  out.flush();
  const auto pieces = NarrowMessages();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 1023u);
  EXPECT_EQ(pieces[1].size(), 7u);
}

TEST_F(DebugChannel, WideTextReachesTheDebuggerAsUtf16) {
  std::wostream& out = DebugOutput::Get().Wide();
  // The note lies outside the 16-bit range, so the captured UTF-16 must hold it as a surrogate
  // pair.
  out << L"caf\u00e9 \U0001F3B5 " << 7;
  out.flush();
  const auto messages = Win32Test::TakeDebugOutput();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].wide);
  EXPECT_EQ(messages[0].text, u"caf\u00e9 \U0001F3B5 7");
}

// A loopback listener for the log datagrams.
class Listener {
 public:
  Listener() {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which.
    address.sin_port = 0;
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    // A datagram that does not arrive then fails a comparison instead of blocking the test for
    // good.
    timeval timeout{5, 0};
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Listener() { ::close(m_socket); }

  int Port() const { return m_port; }

  // The next datagram's bytes, or "<none>" after 5 s.
  std::string Receive() {
    // Larger than the longest datagram expected, 2046 bytes, because recv drops whatever part of a
    // datagram does not fit.
    char buffer[8192];
    const ssize_t n = ::recv(m_socket, buffer, sizeof(buffer), 0);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  }

  // Whether another datagram arrives within 50 ms.
  bool HasMore() {
    char buffer[16];
    // Looks at once, then again after the pause. A datagram found here is consumed, so Receive
    // cannot return it afterwards.
    return ::recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0 ||
           (::usleep(50000), ::recv(m_socket, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0);
  }

 private:
  int m_socket;
  int m_port;
};

// The sink is set up once per process: every datagram check is in this one
// test.
TEST_F(DebugChannel, PiecesGoToTheLogListenerAsDatagramsAfterThreeStartDatagrams) {
  Listener listener;
  DebugOutput::Get().SetLogSink("127.0.0.1", listener.Port());
  EXPECT_EQ(DebugOutput::Get().GetLogHost(), "127.0.0.1");

  std::ostream& out = DebugOutput::Get().Narrow();
  out << "first line";
  out.flush();
  EXPECT_EQ(listener.Receive(), "*** APPLICATION Launched on ");
  EXPECT_EQ(listener.Receive(), "127.0.0.1");
  EXPECT_EQ(listener.Receive(), "***\n");
  EXPECT_EQ(listener.Receive(), "first line") << "no terminator in the datagram";

  out.flush();
  // This differs from the debugger, which gets an empty message for an empty flush.
  EXPECT_FALSE(listener.HasMore()) << "an empty flush sends no datagram";

  const std::string text(2500, 'q');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  EXPECT_EQ(listener.Receive(), std::string(1023, 'q'));
  EXPECT_EQ(listener.Receive(), std::string(1023, 'q'));
  // 2500 less two pieces of 1023 leaves 454.
  EXPECT_EQ(listener.Receive(), std::string(454, 'q'));

  std::wostream& wide = DebugOutput::Get().Wide();
  wide << L"\u00e9";
  wide.flush();
  EXPECT_EQ(listener.Receive(), "\xC3\xA9");

  // Each character takes two bytes in UTF-8. A limit counted in bytes would cut the text after 511
  // characters; here the pieces are 1023 and 477 characters, 2046 and 954 bytes.
  const std::wstring wideBlock(1500, L'\u00e9');
  wide.write(wideBlock.data(), static_cast<std::streamsize>(wideBlock.size()));
  wide.flush();
  std::string expectedFirst;
  for (int i = 0; i < 1023; ++i) {
    expectedFirst += "\xC3\xA9";
  }
  EXPECT_EQ(listener.Receive(), expectedFirst) << "1023 characters, 2046 bytes";
  EXPECT_EQ(listener.Receive().size(), 477u * 2);

  // A null text, an empty text and a port above 65535 must each leave the listener without a
  // datagram.
  SendLogDatagram("127.0.0.1", listener.Port(), nullptr);
  SendLogDatagram("127.0.0.1", listener.Port(), "");
  SendLogDatagram("127.0.0.1", 70000, "wrong port");
  EXPECT_FALSE(listener.HasMore());
  EXPECT_TRUE(Win32Test::TakeDebugOutput().empty()) << "nothing went to the debugger meanwhile";
}

TEST_F(DebugChannel, ANullHostKeepsTheStoredHostText) {
  DebugOutput& debug = DebugOutput::Get();
  debug.SetLogSink("loghost", -1);
  // The two settings are handled apart: null leaves the host text alone, while the port still
  // changes from -1 to 0.
  debug.SetLogSink(nullptr, 0);
  EXPECT_EQ(debug.GetLogHost(), "loghost");
  EXPECT_EQ(debug.GetLogPort(), 0);
  debug.Narrow() << "to the debugger";
  debug.Narrow().flush();
  EXPECT_EQ(NarrowMessages(), std::vector<std::string>{"to the debugger"}) << "port 0 uses no UDP sink";
}

}  // namespace
}  // namespace PX
