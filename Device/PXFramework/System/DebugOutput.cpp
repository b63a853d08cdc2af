/*
 * Carries debug text to the debugger channel or, when a log port is set, to a UDP log sink. Text
 * written to the narrow or wide stream collects in a basic_debugbuf until a flush, a full piece or
 * destruction calls sync, which hands it to Send; Send picks the channel by the port. OpenConsole
 * instead points the streams in use at standard error. All datagrams share one socket, which the
 * first SendLogDatagram with a valid port sets up under a lock.
 */
#include "System/DebugOutput.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "Utilities/Storage/StringT.h"
#include "WinSock2.h"
#include "Windows.h"

namespace PX {

namespace {

// Wide text of this machine (UTF-32) to UTF-16; values that are no character
// become U+FFFD.
std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (const wchar_t w : text) {
    const auto c = static_cast<std::uint32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\xFFFD';
    } else if (c >= 0x10000) {
      // Example: 0x1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low
      // ten, 0x200, give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string ToUtf8(const std::wstring& text) {
  const std::u16string wide = ToUtf16(text);
  return NString(WString(wide.c_str())).GetData();
}

void Send(const std::string& text) {
  const DebugOutput& debug = DebugOutput::Get();
  // The port alone decides. An empty host is passed as null, for which SendLogDatagram falls back
  // to this machine's own name.
  if (debug.GetLogPort() > 0) {
    SendLogDatagram(debug.GetLogHost().empty() ? nullptr : debug.GetLogHost().c_str(), debug.GetLogPort(),
                    text.c_str());
  } else {
    OutputDebugStringA(text.c_str());
  }
}

void Send(const std::wstring& text) {
  const DebugOutput& debug = DebugOutput::Get();
  if (debug.GetLogPort() > 0) {
    SendLogDatagram(debug.GetLogHost().empty() ? nullptr : debug.GetLogHost().c_str(), debug.GetLogPort(),
                    ToUtf8(text).c_str());
  } else {
    OutputDebugStringW(ToUtf16(text).c_str());
  }
}

// The console's wide stream: UTF-8 into the narrow standard error stream,
// which the narrow console stream shares (one stream cannot take both).
class ConsoleWideBuf : public std::wstreambuf {
 protected:
  // No put area is ever set, so each single character arrives here. For eof there is nothing to
  // write, and not_eof reports success.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const wchar_t w = traits_type::to_char_type(c);
      Put(&w, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const wchar_t* text, std::streamsize count) override {
    Put(text, count);
    return count;
  }
  int sync() override {
    std::cerr.flush();
    return 0;
  }

 private:
  static void Put(const wchar_t* text, std::streamsize count) {
    std::cerr << ToUtf8(std::wstring(text, static_cast<size_t>(count)));
  }
};

std::wostream& ConsoleWide() {
  // Neither object is ever deleted, so wide text written by destructors at exit still has a
  // stream.
  static auto* buffer = new ConsoleWideBuf;
  static auto* stream = new std::wostream(buffer);
  return *stream;
}

// The UDP sink, set up once per process.
struct LogSink {
  // Recursive because SendLogDatagram calls itself for the launch lines while holding it; a plain
  // mutex would deadlock there.
  std::recursive_mutex mutex;
  SOCKET socket = INVALID_SOCKET;  // guarded by mutex
  sockaddr_in destination{};       // guarded by mutex
};

LogSink& Sink() {
  static auto* sink = new LogSink;
  return *sink;
}

// The dotted address of `name`'s first IPv4 address, or empty.
std::string Resolve(const char* name) {
  if (name == nullptr || *name == 0) {
    return {};
  }
  const hostent* host = gethostbyname(name);
  // Only an AF_INET entry holds the four bytes that in_addr has room for.
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list == nullptr ||
      host->h_addr_list[0] == nullptr) {
    return {};
  }
  in_addr address;
  std::memcpy(&address, host->h_addr_list[0], sizeof(address));
  // inet_ntoa answers in a buffer of its own that a later call overwrites; returning a std::string
  // copies it at once.
  return inet_ntoa(address);
}

}  // namespace

template <class C>
basic_debugbuf<C>::~basic_debugbuf() {
  // A null pbase means no put area was ever set up, so there is nothing to send.
  if (this->pbase() != nullptr) {
    sync();
  }
}

template <class C>
int basic_debugbuf<C>::sync() {
  Send(this->str());
  // Emptied after sending, or the next sync would send the same text again.
  this->str(std::basic_string<C>());
  return 0;
}

template <class C>
std::streamsize basic_debugbuf<C>::xsputn(const C* text, std::streamsize count) {
  std::streamsize stored = 0;
  while (stored < count) {
    // Syncing a full buffer first leaves room for at least one unit, so the loop advances. With M
    // for kMaxPiece, a text of 2M + 5 units on an empty buffer is stored as M, M and 5, with a
    // sync before the second and third; the last 5 stay pending.
    if (Pending() > kMaxPiece - 1) {
      sync();
    }
    const std::streamsize piece = std::min(count - stored, kMaxPiece - Pending());
    const std::streamsize put = std::basic_stringbuf<C>::xsputn(text + stored, piece);
    // A refused piece ends the loop, and the caller learns how much was taken.
    if (put <= 0) {
      break;
    }
    stored += put;
  }
  return stored;
}

// The base is constructed before m_buffer exists, so it starts with null, which sets badbit; the
// rdbuf call in the body attaches the buffer and clears that state.
template <class C>
basic_dostream<C>::basic_dostream() : std::basic_ostream<C>(nullptr), m_buffer(new basic_debugbuf<C>) {
  this->rdbuf(m_buffer);
}

template <class C>
basic_dostream<C>::~basic_dostream() {
  // Detached first so that the base is not left pointing at a deleted buffer; deleting the buffer
  // sends what is pending.
  this->rdbuf(nullptr);
  delete m_buffer;
}

// The member templates are defined in this source file, so other sources link against these
// instantiations; a further character type would need its own lines.
template class basic_debugbuf<char>;
template class basic_debugbuf<wchar_t>;
template class basic_dostream<char>;
template class basic_dostream<wchar_t>;

DebugOutput& DebugOutput::Get() {
  // Never destroyed, so that text flushed from other destructors at exit
  // still finds the channel; what is pending at exit is sent by an exit
  // handler instead.
  static DebugOutput* output = [] {
    auto* created = new DebugOutput;
    std::atexit(&DebugOutput::SendPendingAtExit);
    return created;
  }();
  return *output;
}

DebugOutput::DebugOutput() : m_narrowInUse(&m_narrow), m_wideInUse(&m_wide) {}

void DebugOutput::SendPendingAtExit() {
  DebugOutput& debug = Get();
  // Looks at the object's own streams, whichever are in use, since text may have been left in them
  // before OpenConsole. The check avoids sending an empty text.
  if (debug.m_narrow.GetBuffer()->HasPending()) {
    debug.m_narrow.flush();
  }
  if (debug.m_wide.GetBuffer()->HasPending()) {
    debug.m_wide.flush();
  }
}

void DebugOutput::OpenConsole() {
  AllocConsole();
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  // The query fails when standard output is not a console, and the size is then left alone. Only
  // the height changes: 120 by 30 becomes 120 by 500.
  if (GetConsoleScreenBufferInfo(output, &info)) {
    info.dwSize.Y = 500;
    SetConsoleScreenBufferSize(output, info.dwSize);
  }
  // The console is this process's own standard streams: make them unbuffered
  // and keep the C++ streams in step with them.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::ios::sync_with_stdio(true);
  m_narrowInUse = &std::cerr;
  m_wideInUse = &ConsoleWide();
}

void DebugOutput::SetLogSink(const char* host, std::int32_t port) {
  // Null keeps the earlier host, while the port is replaced either way; port 0 leads Send back to
  // the debugger channel.
  if (host != nullptr) {
    m_logHost = host;
  }
  m_logPort = port;
}

void SendLogDatagram(const char* host, std::int32_t port, const char* text) {
  // The port must fit 16 bits: 70000 would be cut to 4464 by the cast below.
  if (port <= 0 || port > 65535) {
    return;
  }
  LogSink& sink = Sink();
  std::lock_guard lock(sink.mutex);
  // Host and port count only until a socket exists; later calls go to the destination set here.
  if (sink.socket == INVALID_SOCKET) {
    WSADATA data;
    WSAStartup(0x202, &data);
    // Tried in order: the given host, this machine's own name, then loopback.
    std::string dotted = Resolve(host);
    if (dotted.empty()) {
      // Zeroed and filled to at most 63 characters, so a terminator always remains.
      char name[64] = {};
      if (gethostname(name, sizeof(name) - 1) == 0) {
        dotted = Resolve(name);
      }
    }
    if (dotted.empty()) {
      dotted = "127.0.0.1";
    }
    sink.destination = sockaddr_in{};
    sink.destination.sin_family = AF_INET;
    sink.destination.sin_port = htons(static_cast<std::uint16_t>(port));
    sink.destination.sin_addr.s_addr = inet_addr(dotted.c_str());
    const int created = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (created < 0) {
      return;  // tried again at the next call
    }
    // Must be stored before the calls below: they enter this function again and would otherwise
    // start the setup anew without end.
    sink.socket = static_cast<SOCKET>(created);
    SendLogDatagram(host, port, "*** APPLICATION Launched on ");
    SendLogDatagram(host, port, dotted.c_str());
    SendLogDatagram(host, port, "***\n");
  }
  // Checked after the setup, so even an empty text opens the socket and announces the launch.
  if (text == nullptr || *text == 0) {
    return;
  }
  // Each text is one datagram, sent without its terminator.
  if (sendto(static_cast<int>(sink.socket), text, std::strlen(text), 0,
             reinterpret_cast<const sockaddr*>(&sink.destination), sizeof(sink.destination)) < 0) {
    (void)WSAGetLastError();  // a lost log line is not reported
  }
}

}  // namespace PX
