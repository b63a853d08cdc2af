// Windows across processes.
//
// Every window class with a top-level window in this process is published
// on a Unix-domain socket named after the class, in PX_WINDOW_DIR (else
// XDG_RUNTIME_DIR, else /tmp), for as long as one of its windows exists.
// Another process's FindWindowW connects there and gets a handle of its own
// range for the window; its calls on that handle travel the same way, one
// connection each: a request, its data, a reply.
//
// One listener thread per process accepts the requests and carries them
// out with the platform's calls, so that the messages they cause reach the
// window on its own thread through its queue (a send from the listener),
// when that thread next takes its messages. The caller waits for the reply
// with a time-out, serving meanwhile the messages sent to its own thread
// (so that two processes sending to each other do not wait for ever); a
// process that does not answer in time leaves the caller with
// ERROR_TIMEOUT, and a request it takes later is still carried out.
//
// A socket left behind by a process that ended without removing it is
// found by the next process that publishes the class: nobody answers on
// it, so it is replaced.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Handles.h"
#include "UserInternal.h"
#include "Win32Test.h"
#include "WinError.h"

namespace Win32User {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kMagic = 0x31575850;  // "PXW1"
constexpr std::uint32_t kMaxData = 16u << 20;  // the largest WM_COPYDATA carried, in bytes
constexpr UINT kDefaultTimeoutMs = 5000;
// How long the listener waits for the rest of a request, and for its reply to leave.
constexpr auto kPeerPatience = std::chrono::seconds(2);

// Handles of windows of other processes: a range no window of this process
// gets, 16 apart like the others.
constexpr std::uintptr_t kRemoteBase = std::uintptr_t{1} << 46;
constexpr std::uintptr_t kRemoteSpan = std::uintptr_t{1} << 40;

enum class Op : std::uint32_t {
  Find = 1,         // the class's first top-level window with the title (flags 1: one follows)
  Exists,
  Show,             // command
  BringToTop,
  Foreground,
  IsIconic,
  LastActivePopup,
  Send,             // message, wParam, and lParam or WM_COPYDATA's dwData and data
};

struct Request {
  std::uint32_t magic;
  Op op;
  std::uint64_t window;  // a handle of the receiving process
  std::uint32_t message;
  std::int32_t command;
  std::uint64_t wParam;
  std::uint64_t lParam;  // a message other than WM_COPYDATA: its value, carried as it is
  std::uint64_t dwData;
  std::uint32_t size;  // the bytes that follow: Find's title (UTF-16), WM_COPYDATA's data
  std::uint32_t flags;
};

struct Reply {
  std::uint32_t magic;
  std::int32_t found;  // 0: there is no such window; -1: the message cannot travel
  std::int64_t result;
  std::uint64_t window;  // Find's and LastActivePopup's answer
};

struct Published {
  std::u16string className;
  std::string path;
  int fd = -1;  // listening; -1 while another process publishes the class
  std::vector<HWND> windows;
};

struct Proxy {
  std::string path;
  std::uint64_t window;
};

// Guarded by lock, which may be taken inside UserLock, never the other way round.
struct Registry {
  std::mutex lock;
  std::map<std::u16string, Published> classes;  // by upper-case name
  std::vector<int> retired;  // listening sockets the listener closes (so that no number is reused under it)
  int wakeFd = -1;
  bool listening = false;
  pid_t pid = 0;  // the process whose sockets these are (a forked child must not remove them)
  std::vector<Proxy> proxies;
};

Registry& TheRegistry() {
  static auto* registry = new Registry;  // the listener and exit handlers outlive statics
  return *registry;
}

// PX_REMOTE_WINDOW_TIMEOUT_MS (a positive number of milliseconds) sets the
// time-out of a process from its start, for tests that start programs.
UINT InitialTimeoutMs() {
  const char* text = std::getenv("PX_REMOTE_WINDOW_TIMEOUT_MS");
  if (text == nullptr) return kDefaultTimeoutMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return end != text && *end == 0 && value > 0 && value <= 600000 ? static_cast<UINT>(value) : kDefaultTimeoutMs;
}

std::atomic<UINT> g_timeoutMs{InitialTimeoutMs()};

// Whether a message may go to another process. Only WM_COPYDATA's pointer
// is followed; the platform's other messages may carry pointers, which
// would name nothing there (and a receiver must not follow what any program
// sends it), so of them only those without any travel. The program's own
// messages (WM_USER and above) carry their values as they are.
bool Travels(UINT message) {
  return message >= WM_USER || message == WM_COPYDATA || message == WM_NULL || message == WM_CLOSE;
}

std::u16string Upper(const std::u16string& name) {
  std::u16string upper = name;
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return upper;
}

std::string Folder() {
  for (const char* variable : {"PX_WINDOW_DIR", "XDG_RUNTIME_DIR"}) {
    const char* folder = std::getenv(variable);
    if (folder != nullptr && folder[0] != 0) return folder;
  }
  return "/tmp";
}

// The socket of a class, named by a hash of its upper-case name: a socket's
// whole path must fit in 107 bytes.
std::string SocketPath(const std::u16string& className) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char16_t c : Upper(className)) hash = (hash ^ c) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "/tessaro-window-%016llx", static_cast<unsigned long long>(hash));
  return Folder() + name;
}

bool AddressOf(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a process listens on the socket. Never waits: a listener whose
// backlog is full (busy, or its window hangs) is there all the same.
bool Answered(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;  // cannot tell: leave it alone
  const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       (errno == ECONNREFUSED || errno == ENOENT);
  close(fd);
  return !refused;
}

// A listening socket at path; -1 when another process listens there or it
// cannot be made. A socket nobody answers on is removed and replaced.
int Listen(const std::string& path) {
  sockaddr_un address;
  if (!AddressOf(path, &address)) return -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (listen(fd, 16) == 0) return fd;
      close(fd);
      unlink(path.c_str());
      return -1;
    }
    const int error = errno;
    close(fd);
    if (error != EADDRINUSE || attempt > 0 || Answered(address)) return -1;
    unlink(path.c_str());
  }
  return -1;
}

enum class Io { Done, Closed, TimedOut };

// Rounded up: 0 only once the deadline has passed.
int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>((left.count() + 999) / 1000, 60000));
}

// Moves size bytes through a non-blocking socket by the deadline.
Io Transfer(int fd, void* bytes, size_t size, bool write, Deadline deadline) {
  auto* p = static_cast<std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = write ? send(fd, p, size, MSG_NOSIGNAL) : recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Closed;
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return Io::TimedOut;
    WaitServingSent(fd, static_cast<short>(write ? POLLOUT : POLLIN), left);
  }
  return Io::Done;
}

Io Read(int fd, void* bytes, size_t size, Deadline deadline) { return Transfer(fd, bytes, size, false, deadline); }
Io Write(int fd, const void* bytes, size_t size, Deadline deadline) {
  return Transfer(fd, const_cast<void*>(bytes), size, true, deadline);
}

// ---------------------------------------------------------------------------
// The receiving side.

void Serve(int connection, const std::u16string& className) {
  const Deadline deadline = std::chrono::steady_clock::now() + kPeerPatience;
  Request q{};
  if (Read(connection, &q, sizeof q, deadline) != Io::Done || q.magic != kMagic || q.size > kMaxData) return;
  std::vector<std::uint8_t> data(q.size);
  if (q.size > 0 && Read(connection, data.data(), data.size(), deadline) != Io::Done) return;

  Reply a{kMagic, 0, 0, 0};
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(q.window));
  if (q.op == Op::Find) {
    std::u16string title(data.size() / sizeof(char16_t), u'\0');
    if (!title.empty()) std::memcpy(title.data(), data.data(), title.size() * sizeof(char16_t));
    const HWND found = FindLocalWindow(className.c_str(), (q.flags & 1) ? title.c_str() : nullptr);
    a.found = found != nullptr ? 1 : 0;
    a.window = reinterpret_cast<std::uintptr_t>(found);
  } else if (!IsRemoteHandle(window) && IsWindow(window) && window != GetDesktopWindow()) {
    a.found = 1;
    switch (q.op) {
      case Op::Exists: break;
      case Op::Show: a.result = ShowWindow(window, q.command); break;
      case Op::BringToTop: a.result = BringWindowToTop(window); break;
      case Op::Foreground: a.result = SetForegroundWindow(window); break;
      case Op::IsIconic: a.result = IsIconic(window); break;
      case Op::LastActivePopup: a.window = reinterpret_cast<std::uintptr_t>(GetLastActivePopup(window)); break;
      case Op::Send:
        if (!Travels(q.message)) {
          a.found = -1;
        } else if (q.message == WM_COPYDATA) {
          COPYDATASTRUCT copy{static_cast<ULONG_PTR>(q.dwData), q.size, data.empty() ? nullptr : data.data()};
          a.result = SendMessageW(window, WM_COPYDATA, static_cast<WPARAM>(q.wParam), reinterpret_cast<LPARAM>(&copy));
        } else {
          a.result = SendMessageW(window, q.message, static_cast<WPARAM>(q.wParam), static_cast<LPARAM>(q.lParam));
        }
        break;
      default: a.found = 0; break;
    }
  }
  Write(connection, &a, sizeof a, std::chrono::steady_clock::now() + kPeerPatience);
}

// The listener thread: waits on every published class's socket and serves
// one request at a time.
void Listener() {
  Registry& r = TheRegistry();
  std::vector<pollfd> fds;
  std::vector<std::u16string> names;
  for (;;) {
    fds.clear();
    names.clear();
    {
      std::lock_guard guard(r.lock);
      for (int fd : r.retired) close(fd);
      r.retired.clear();
      fds.push_back(pollfd{r.wakeFd, POLLIN, 0});
      for (const auto& [key, published] : r.classes) {
        if (published.fd < 0) continue;
        fds.push_back(pollfd{published.fd, POLLIN, 0});
        names.push_back(published.className);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = read(r.wakeFd, &count, sizeof count);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Retired sockets stay open until the next turn, so the number is still this socket.
      const int connection = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) continue;
      Serve(connection, names[i - 1]);
      close(connection);
    }
  }
}

void Wake(Registry& r) {
  const std::uint64_t one = 1;
  if (r.wakeFd >= 0) [[maybe_unused]] ssize_t n = write(r.wakeFd, &one, sizeof one);
}

// Removes this process's sockets when it exits without destroying its windows.
void RemoveSocketsAtExit() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  if (r.pid != getpid()) return;
  for (const auto& [key, published] : r.classes) {
    if (published.fd >= 0) unlink(published.path.c_str());
  }
}

// Starts the listener with the first socket (lock held).
void StartListenerLocked(Registry& r) {
  if (r.listening) return;
  r.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (r.wakeFd < 0) return;
  r.pid = getpid();
  std::atexit(&RemoveSocketsAtExit);
  std::thread(&Listener).detach();
  r.listening = true;
}

void WithdrawLocked(Registry& r, std::map<std::u16string, Published>::iterator it) {
  if (it->second.fd >= 0) {
    unlink(it->second.path.c_str());
    r.retired.push_back(it->second.fd);
  }
  r.classes.erase(it);
  Wake(r);
}

// ---------------------------------------------------------------------------
// The calling side.

HWND ProxyFor(const std::string& path, std::uint64_t window) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  size_t i = 0;
  while (i < r.proxies.size() && !(r.proxies[i].path == path && r.proxies[i].window == window)) ++i;
  if (i == r.proxies.size()) r.proxies.push_back(Proxy{path, window});
  return reinterpret_cast<HWND>(kRemoteBase + i * 0x10);
}

bool ProxyOf(HWND hwnd, Proxy* proxy) {
  if (!IsRemoteHandle(hwnd)) return false;
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(hwnd) - kRemoteBase;
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  if (offset % 0x10 != 0 || offset / 0x10 >= r.proxies.size()) return false;
  *proxy = r.proxies[offset / 0x10];
  return true;
}

// One request to the process listening at path. False with the last error
// set when there was no answer: ERROR_INVALID_WINDOW_HANDLE when nobody
// listens (or the process ended meanwhile), ERROR_TIMEOUT when it did not
// answer in time.
bool Call(const std::string& path, const Request& q, const void* data, UINT timeoutMs, Reply* a) {
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs != 0 ? timeoutMs : g_timeoutMs.load());
  sockaddr_un address;
  if (!AddressOf(path, &address)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  Io io = Io::Closed;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      io = Io::Done;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;  // refused or absent: nobody listens
    // The listener's backlog is full: it is busy or hangs.
    if (MillisecondsLeft(deadline) == 0) {
      io = Io::TimedOut;
      break;
    }
    poll(nullptr, 0, 2);
  }
  if (io == Io::Done) io = Write(fd, &q, sizeof q, deadline);
  if (io == Io::Done && q.size > 0) io = Write(fd, data, q.size, deadline);
  if (io == Io::Done) io = Read(fd, a, sizeof *a, deadline);
  close(fd);
  if (io == Io::Done && a->magic != kMagic) io = Io::Closed;
  if (io != Io::Done) {
    SetLastError(io == Io::TimedOut ? ERROR_TIMEOUT : ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (a->found <= 0) {
    SetLastError(a->found == 0 ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

Request NewRequest(Op op, std::uint64_t window) {
  Request q{};
  q.magic = kMagic;
  q.op = op;
  q.window = window;
  return q;
}

// A call on a window of another process; false as Call says, or
// ERROR_INVALID_WINDOW_HANDLE for a handle that names none.
bool CallOn(HWND hwnd, Request q, const void* data, UINT timeoutMs, Reply* a) {
  Proxy proxy;
  if (!ProxyOf(hwnd, &proxy)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  q.window = proxy.window;
  return Call(proxy.path, q, data, timeoutMs, a);
}

}  // namespace

void PublishWindow(HWND hwnd, const std::u16string& className) {
  Registry& r = TheRegistry();
  const std::u16string key = Upper(className);
  std::lock_guard guard(r.lock);
  auto it = r.classes.find(key);
  if (it == r.classes.end()) {
    Published published;
    published.className = className;
    published.path = SocketPath(className);
    published.fd = Listen(published.path);
    if (published.fd >= 0) {
      StartListenerLocked(r);
      if (!r.listening) {
        close(published.fd);
        unlink(published.path.c_str());
        published.fd = -1;
      }
    }
    it = r.classes.emplace(key, std::move(published)).first;
    Wake(r);
  }
  it->second.windows.push_back(hwnd);
}

void WithdrawWindowLocked(HWND hwnd) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  for (auto it = r.classes.begin(); it != r.classes.end(); ++it) {
    std::vector<HWND>& windows = it->second.windows;
    if (std::erase(windows, hwnd) == 0) continue;
    if (windows.empty()) WithdrawLocked(r, it);
    return;
  }
}

void WithdrawAllWindowsLocked() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  while (!r.classes.empty()) WithdrawLocked(r, r.classes.begin());
}

bool IsRemoteHandle(HWND hwnd) {
  const auto value = reinterpret_cast<std::uintptr_t>(hwnd);
  return value >= kRemoteBase && value < kRemoteBase + kRemoteSpan;
}

HWND FindRemoteWindow(LPCWSTR className, LPCWSTR title) {
  if (className == nullptr || IS_INTRESOURCE(className) || className[0] == 0) return nullptr;
  const std::u16string name(className);
  {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    const auto it = r.classes.find(Upper(name));
    if (it != r.classes.end() && it->second.fd >= 0) return nullptr;  // published by this process
  }
  const std::string path = SocketPath(name);
  if (access(path.c_str(), F_OK) != 0) return nullptr;
  Request q = NewRequest(Op::Find, 0);
  std::u16string titleText;
  if (title != nullptr) {
    titleText = title;
    q.flags = 1;
    q.size = static_cast<std::uint32_t>(titleText.size() * sizeof(char16_t));
  }
  Reply a{};
  if (!Call(path, q, titleText.data(), 0, &a)) return nullptr;
  return ProxyFor(path, a.window);
}

BOOL RemoteIsWindow(HWND hwnd) {
  Reply a{};
  return CallOn(hwnd, NewRequest(Op::Exists, 0), nullptr, 0, &a) ? TRUE : FALSE;
}

BOOL RemoteShowWindow(HWND hwnd, int command) {
  Request q = NewRequest(Op::Show, 0);
  q.command = command;
  Reply a{};
  return CallOn(hwnd, q, nullptr, 0, &a) && a.result != 0 ? TRUE : FALSE;
}

BOOL RemoteBringToTop(HWND hwnd, bool foreground) {
  Reply a{};
  return CallOn(hwnd, NewRequest(foreground ? Op::Foreground : Op::BringToTop, 0), nullptr, 0, &a) && a.result != 0
             ? TRUE
             : FALSE;
}

BOOL RemoteIsIconic(HWND hwnd) {
  Reply a{};
  return CallOn(hwnd, NewRequest(Op::IsIconic, 0), nullptr, 0, &a) && a.result != 0 ? TRUE : FALSE;
}

HWND RemoteLastActivePopup(HWND hwnd) {
  Proxy proxy;
  Reply a{};
  if (!ProxyOf(hwnd, &proxy) || !CallOn(hwnd, NewRequest(Op::LastActivePopup, 0), nullptr, 0, &a)) return nullptr;
  return a.window == proxy.window ? hwnd : ProxyFor(proxy.path, a.window);
}

LRESULT RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, bool* sent) {
  *sent = false;
  if (!Travels(message)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Request q = NewRequest(Op::Send, 0);
  q.message = message;
  q.wParam = wParam;
  const void* data = nullptr;
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (copy != nullptr) {
      if (copy->cbData > kMaxData || (copy->cbData > 0 && copy->lpData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      q.dwData = copy->dwData;
      q.size = copy->cbData;
      data = copy->lpData;
    }
  } else {
    q.lParam = static_cast<std::uint64_t>(lParam);
  }
  Reply a{};
  if (!CallOn(hwnd, q, data, timeoutMs, &a)) return 0;
  *sent = true;
  return static_cast<LRESULT>(a.result);
}

}  // namespace Win32User

namespace Win32Test {

void SetRemoteWindowTimeout(UINT milliseconds) {
  Win32User::g_timeoutMs = milliseconds != 0 ? milliseconds : Win32User::kDefaultTimeoutMs;
}

void UseOwnWindowFolder() {
  static const bool once = [] {
    const std::string folder = Win32User::Folder() + "/own-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    setenv("PX_WINDOW_DIR", folder.c_str(), 1);
    return true;
  }();
  (void)once;
}

}  // namespace Win32Test
