// The framework's diagnostic channel: a narrow and a wide output stream whose
// text, each time the stream is flushed, goes to the debugger or, when a log
// port is set, as one UDP datagram to a log listener; or, once the process
// has opened a console, to the standard error stream.
//
//   PX::DebugOutput& debug = PX::DebugOutput::Get();
//   debug.SetLogSink("127.0.0.1", 9000);          // "-DEBUG_CONSOLE:9000:127.0.0.1"
//   debug.Narrow() << "state " << 3 << std::flush;  // one datagram "state 3"
//
// Pieces. A stream sends what it holds at each flush; a long write is cut
// into pieces of at most 1023 characters, each sent as one message (text
// stored character by character is not cut). Wide text goes out as UTF-16
// to the debugger and as UTF-8 to the log listener and the console.
//
// The UDP sink is set up at its first use and kept for the whole process:
// the destination is the given host, else the address of this machine's own
// name, else the loopback address; it first receives three datagrams
// "*** APPLICATION Launched on ", the destination's address, "***\n".
//
// Threads: the streams are not synchronised; text written by two threads at
// once may interleave within one piece. Sending a datagram is serialised.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace PX {

// A string buffer that sends its text at each sync (flush) and cuts long
// writes into pieces of at most 1023 characters.
template <class C>
class basic_debugbuf : public std::basic_stringbuf<C> {
 public:
  static constexpr std::streamsize kMaxPiece = 1023;

  basic_debugbuf() = default;
  ~basic_debugbuf() override;

  bool HasPending() const { return Pending() > 0; }

 protected:
  // Sends the pending text and empties the buffer; returns 0.
  int sync() override;
  std::streamsize xsputn(const C* text, std::streamsize count) override;

 private:
  std::streamsize Pending() const { return this->pptr() - this->pbase(); }
};

// An output stream over a basic_debugbuf that it owns.
template <class C>
class basic_dostream : public std::basic_ostream<C> {
 public:
  basic_dostream();
  ~basic_dostream() override;

  basic_debugbuf<C>* GetBuffer() const { return m_buffer; }

 private:
  basic_debugbuf<C>* m_buffer;
};

class DebugOutput {
 public:
  // The process-wide channel, built on first use and kept until exit; text
  // still pending in its streams at exit is sent then.
  static DebugOutput& Get();

  // Gives the process a console of 500 lines and routes both streams in use
  // to the standard error stream.
  void OpenConsole();

  // A non-null host replaces the stored host text; the port is stored. A
  // port greater than 0 sends each piece to the log listener.
  void SetLogSink(const char* host, std::int32_t port);

  // The streams in use: the debug streams, or the console's after
  // OpenConsole.
  std::ostream& Narrow() { return *m_narrowInUse; }
  std::wostream& Wide() { return *m_wideInUse; }

  const std::string& GetLogHost() const { return m_logHost; }
  std::int32_t GetLogPort() const { return m_logPort; }

 private:
  DebugOutput();
  static void SendPendingAtExit();

  basic_dostream<char> m_narrow;
  basic_dostream<wchar_t> m_wide;
  std::ostream* m_narrowInUse;
  std::wostream* m_wideInUse;
  std::string m_logHost;
  std::int32_t m_logPort = -1;
};

// Sends `text` (UTF-8, up to its NUL; nothing when null or empty) as one
// datagram to the log listener on `port` of `host` (null: this machine's own
// name), setting up the sink first when it is not set up yet. Ports outside
// 1..65535 send nothing.
void SendLogDatagram(const char* host, std::int32_t port, const char* text);

extern template class basic_debugbuf<char>;
extern template class basic_debugbuf<wchar_t>;
extern template class basic_dostream<char>;
extern template class basic_dostream<wchar_t>;

}  // namespace PX
