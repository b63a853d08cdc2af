// The program's command line.
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessEnv.h"
#include "Win32Internal.h"
#include "Win32Test.h"

namespace {

// One argument as the platform's argument splitter reads it back.
std::u16string Quoted(const std::u16string& argument) {
  // An empty argument must be quoted too, or it would vanish between the blanks.
  if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string::npos) {
    return argument;
  }
  std::u16string text = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay.
    text.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    text.push_back(c);
  }
  // Doubled so that the closing quote is not escaped: an argument of a, blank, b and one backslash
  // ends in two backslashes and the quote.
  text.append(2 * backslashes, u'\\');
  text.push_back(u'"');
  return text;
}

// Joins the process's arguments, which the kernel keeps as strings each ended by a zero byte, with
// single blanks. The result is empty when the file can't be read.
std::u16string SystemCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string line;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    // Takes a last argument without a zero byte up to the end of the data.
    if (end == std::string::npos) end = bytes.size();
    if (!line.empty()) line.push_back(u' ');
    line += Quoted(Win32Internal::ToUtf16(bytes.substr(start, end - start).c_str()));
    start = end + 1;
  }
  return line;
}

// The last text is the current one. Each is held by its own pointer, because short strings keep
// their characters inside the object and would move when the vector grows.
struct CommandLine {
  std::mutex lock;
  // Every text handed out stays: callers keep the pointer for good.
  std::vector<std::unique_ptr<std::u16string>> texts;
};

CommandLine& TheCommandLine() {
  static auto* commandLine = new CommandLine;
  return *commandLine;
}

}  // namespace

LPWSTR GetCommandLineW() {
  CommandLine& commandLine = TheCommandLine();
  std::lock_guard hold(commandLine.lock);
  // The system's line is read at the first call only, and not at all if a test set a text before.
  if (commandLine.texts.empty()) {
    commandLine.texts.push_back(std::make_unique<std::u16string>(SystemCommandLine()));
  }
  return commandLine.texts.back()->data();
}

namespace Win32Test {

void SetCommandLine(const std::u16string& text) {
  CommandLine& commandLine = TheCommandLine();
  std::lock_guard hold(commandLine.lock);
  // Added, not replaced, so pointers from earlier GetCommandLineW calls keep showing the old text.
  commandLine.texts.push_back(std::make_unique<std::u16string>(text));
}

std::u16string QuoteArgument(const std::u16string& argument) { return Quoted(argument); }

}  // namespace Win32Test
