#include "ShellApi.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TextEncoding.h"
#include "Win32Paths.h"
#include "Win32Test.h"

extern char** environ;

namespace {

struct ShellState {
  std::mutex mutex;
  std::vector<Win32Test::ShellCall> calls;  // guarded by mutex
  ULONG_PTR result = 42;                    // guarded by mutex
};

ShellState& Shell() {
  static auto* state = new ShellState;
  return *state;
}

std::u16string Text(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

// The desktop's program that opens an address in the user's browser.
constexpr char kDesktopOpener[] = "xdg-open";

// A program of this machine: a regular file that may be executed.
bool IsProgram(const std::string& path) {
  struct stat info{};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A web address: "http:" or "https:" followed by "//", the scheme in any case.
bool IsWebAddress(const std::u16string& file) {
  auto startsWith = [&file](std::u16string_view scheme) {
    if (file.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char16_t c = file[i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return startsWith(u"http://") || startsWith(u"https://");
}

// The first program of that name in the folders of PATH (an empty entry is
// the working folder); empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  const std::string folders(path);
  size_t begin = 0;
  while (begin <= folders.size()) {
    size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(begin, end - begin);
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (IsProgram(candidate)) return candidate;
    begin = end + 1;
  }
  return {};
}

// The parameters as arguments: split at blanks, a double-quoted stretch
// kept whole (without its quotes).
std::vector<std::string> Arguments(const std::string& parameters) {
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool any = false;
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) arguments.push_back(std::exchange(current, {}));
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) arguments.push_back(current);
  return arguments;
}

// Starts the program as a process of its own with these arguments, in
// `directory` when one is given, with no input (its output goes where the
// caller's goes), and returns at once. The process is waited for by a
// thread of its own, so that it leaves nothing behind when it ends. False
// when it could not be started.
bool Launch(const std::string& program, std::vector<std::string> arguments, const std::string& directory) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd) {
  ShellState& shell = Shell();
  ULONG_PTR result = 0;
  {
    std::lock_guard lock(shell.mutex);
    shell.calls.push_back(Win32Test::ShellCall{hwnd, lpOperation != nullptr, Text(lpOperation), Text(lpFile),
                                               Text(lpParameters), Text(lpDirectory), nShowCmd});
    result = shell.result;
  }
  const bool open = lpOperation == nullptr || Text(lpOperation) == u"open";
  if (!open || lpFile == nullptr) return reinterpret_cast<HINSTANCE>(result);
  const std::string directory = lpDirectory != nullptr ? Win32Internal::ToNativePath(lpDirectory) : std::string();
  if (IsWebAddress(lpFile)) {
    // The address goes whole, as one argument, to the desktop's opener.
    const std::string opener = FindOnPath(kDesktopOpener);
    if (opener.empty()) {
      result = SE_ERR_NOASSOC;
    } else if (!Launch(opener, {WinTypes::Utf16ToUtf8(lpFile)}, directory)) {
      result = SE_ERR_ACCESSDENIED;
    }
    return reinterpret_cast<HINSTANCE>(result);
  }
  const std::string program = Win32Internal::ToNativePath(lpFile);
  if (IsProgram(program)) {
    const std::string parameters = lpParameters != nullptr ? WinTypes::Utf16ToUtf8(lpParameters) : std::string();
    if (!Launch(program, Arguments(parameters), directory)) result = SE_ERR_ACCESSDENIED;
  }
  return reinterpret_cast<HINSTANCE>(result);
}

namespace Win32Test {

std::vector<ShellCall> TakeShellCalls() {
  ShellState& shell = Shell();
  std::lock_guard lock(shell.mutex);
  return std::exchange(shell.calls, {});
}

void SetShellResult(ULONG_PTR result) {
  ShellState& shell = Shell();
  std::lock_guard lock(shell.mutex);
  shell.result = result;
}

}  // namespace Win32Test
