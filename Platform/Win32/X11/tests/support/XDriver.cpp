/*
 * Drives an X server from the client side and starts servers for single tests. A Driver sends its
 * requests on its own Xlib connection, and its input methods end in Sync, so the server has
 * processed a step before the next one begins. Window lookups poll against a steady clock until a
 * deadline passes, and report failure through their return value. PrivateServer forks a child,
 * learns its display number through a pipe and keeps the PID so that Kill can end it. PumpUntil
 * serves this process's own windows, whose messages must run while a test waits.
 */
#include "XDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "WinUser.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace XDriver {
namespace {

// The header keeps the connection as a void pointer and so needs no Xlib header; the methods cast
// it back here.
Display* D(void* d) { return static_cast<Display*>(d); }

// A window of another program may go between the listing of the windows and
// a question about it (a program's short-lived helper windows): the request
// then fails, and the caller sees the failure, instead of Xlib's default
// handler ending this process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

std::string ArtifactFolder() {
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  return folder != nullptr ? std::string(folder) + "/" : std::string();
}

}  // namespace

// Looks at the environment only and opens no connection, so kNamed does not mean that the server
// answers. An empty DISPLAY counts as none.
DisplayState CheckDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && display[0] != 0) return DisplayState::kNamed;
  const char* required = std::getenv("TESSARO_X11_REQUIRED");
  return required != nullptr && required[0] == '1' ? DisplayState::kMissingButRequired : DisplayState::kMissing;
}

bool Available() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == 0) return false;
  // A server resets when its last client leaves (Xvfb does unless told not
  // to) and refuses connections meanwhile: one connection stays open for the
  // whole suite, so that the windows of one test are not cut off by the
  // reset after another's.
  static Display* const keeper = [] {
    // The server may be starting or in the middle of a reset, so a refused connection is tried
    // again for up to ten seconds. The result is kept for the whole process: after a failure,
    // later calls return false at once without waiting again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Display* d = XOpenDisplay(nullptr);
    while (d == nullptr && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      d = XOpenDisplay(nullptr);
    }
    return d;
  }();
  if (keeper == nullptr) return false;
  int event, error, major, minor;
  // The pointer and key methods send their input through the XTEST extension, so a server without
  // it is of no use to the driver.
  return XTestQueryExtension(keeper, &event, &error, &major, &minor);
}

Driver::Driver() : display_(XOpenDisplay(nullptr)) {
  // Only in place of Xlib's default: a window backend of this process keeps its own.
  XErrorHandler current = XSetErrorHandler(nullptr);
  // XSetErrorHandler returns the handler it replaces. The call before installed the default and
  // returned the current one; this call puts the current one back and returns the default, which
  // lets the two be compared.
  XErrorHandler standard = XSetErrorHandler(current);
  if (current == standard) XSetErrorHandler(&IgnoreError);
}

Driver::~Driver() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

std::string Driver::Property(unsigned long window, const char* name) {
  Atom atom = XInternAtom(D(display_), name, False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string value;
  // The length of 1024 counts 32-bit units, so at most 4096 bytes are read. A window that lacks
  // the property yields an empty string.
  if (XGetWindowProperty(D(display_), window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    value.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::vector<unsigned long> Driver::AllByClass(const std::string& className) {
  std::vector<unsigned long> found;
  ::Window root = DefaultRootWindow(D(display_)), parent, *children = nullptr;
  unsigned count = 0;
  // XQueryTree lists the children from the bottom of the stack to the top, hence the loop from the
  // last index down. The array belongs to the caller and must be freed.
  if (XQueryTree(D(display_), root, &root, &parent, &children, &count)) {
    // From the top of the stack down.
    for (unsigned i = count; i-- > 0;) {
      if (Property(children[i], "_TESSARO_WINDOW_CLASS") == className) found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
  }
  return found;
}

unsigned long Driver::FindByClass(const std::string& className, std::chrono::milliseconds deadline,
                                  const std::vector<unsigned long>& besides) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The body runs before the clock is checked, so even a deadline of zero gets one full look.
  // Windows are listed afresh each round, which catches one created during the wait.
  do {
    // The window last raised, not one that another program (an earlier
    // run's, say) left beneath it.
    for (unsigned long window : AllByClass(className)) {
      if (std::find(besides.begin(), besides.end(), window) != besides.end()) continue;
      XWindowAttributes a;
      if (XGetWindowAttributes(D(display_), window, &a) && a.map_state == IsViewable) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
  return 0;
}

// A destroyed window has no attributes and meets neither condition: waiting for it to become
// unmapped runs to the deadline and returns false.
bool Driver::WaitViewable(unsigned long window, bool viewable, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    XWindowAttributes a;
    if (XGetWindowAttributes(D(display_), window, &a) && (a.map_state == IsViewable) == viewable) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool Driver::HasFocus(unsigned long window) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(display_), &focus, &revert);
  return focus == window;
}

POINT Driver::Origin(unsigned long window) {
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(D(display_), window, DefaultRootWindow(D(display_)), 0, 0, &x, &y, &child);
  return POINT{x, y};
}

void Driver::MoveTo(int x, int y) {
  // Screen -1 means the screen the pointer is on now.
  XTestFakeMotionEvent(D(display_), -1, x, y, CurrentTime);
  Sync();
}

void Driver::Button(int button, bool press) {
  XTestFakeButtonEvent(D(display_), static_cast<unsigned>(button), press ? True : False, CurrentTime);
  Sync();
}

void Driver::Click(int button) {
  Button(button, true);
  Button(button, false);
}

void Driver::Drag(POINT from, POINT to, int steps, int button) {
  MoveTo(from.x, from.y);
  Button(button, true);
  for (int i = 1; i <= steps; ++i) {
    // Multiplying before dividing keeps the rounding from adding up, and the last motion lands
    // exactly on the target: from 0 to 10 in four steps gives 2, 5, 7 and 10.
    MoveTo(from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps);
  }
  Button(button, false);
}

bool Driver::Key(std::uint32_t keysym, bool press) {
  const KeyCode code = XKeysymToKeycode(D(display_), keysym);
  if (code == 0) return false;
  XTestFakeKeyEvent(D(display_), code, press ? True : False, CurrentTime);
  Sync();
  return true;
}

bool Driver::Type(const std::string& text) {
  for (const char c : text) {
    // For printable ASCII the keysym equals the character code; a newline has to be mapped to the
    // Return key.
    const KeySym keysym = c == '\n' ? XK_Return : static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(D(display_), keysym);
    if (code == 0) return false;
    // Shift is needed when the key's unshifted symbol is not the one wanted. For 'A' the key gives
    // 'a' unshifted, so Shift is held around the press; for 'a' it is not.
    const bool shift = XkbKeycodeToKeysym(D(display_), code, 0, 0) != keysym;
    const KeyCode shiftCode = XKeysymToKeycode(D(display_), XK_Shift_L);
    if (shift) XTestFakeKeyEvent(D(display_), shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(D(display_), code, True, CurrentTime);
    XTestFakeKeyEvent(D(display_), code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(D(display_), shiftCode, False, CurrentTime);
    Sync();
  }
  return true;
}

void Driver::MoveResize(unsigned long window, int x, int y, int width, int height) {
  XMoveResizeWindow(D(display_), window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  Sync();
}

void Driver::AskToClose(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(D(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(D(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever events that client selected.
  XSendEvent(D(display_), window, False, NoEventMask, &e);
  Sync();
}

void Driver::Map(unsigned long window, bool map) {
  if (map) {
    XMapWindow(D(display_), window);
  } else {
    XUnmapWindow(D(display_), window);
  }
  Sync();
}

void Driver::Sync() { XSync(D(display_), False); }

Win32Window::Image Driver::Screenshot(unsigned long window) {
  Win32Window::Image image;
  XWindowAttributes a;
  if (!XGetWindowAttributes(D(display_), window, &a)) return image;
  // The size comes from the attributes just read, because XGetImage fails for an area beyond the
  // window. On failure the caller gets the image as default-constructed.
  XImage* shot = XGetImage(D(display_), window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                           AllPlanes, ZPixmap);
  if (shot == nullptr) return image;
  image.width = a.width;
  image.height = a.height;
  image.rgba.resize(static_cast<size_t>(a.width) * a.height * 4);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      std::uint8_t* out = &image.rgba[(static_cast<size_t>(y) * a.width + x) * 4];
      // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: pixel 0x102030
      // becomes the bytes 0x10, 0x20, 0x30. Alpha is set to opaque.
      out[0] = static_cast<std::uint8_t>(p >> 16);
      out[1] = static_cast<std::uint8_t>(p >> 8);
      out[2] = static_cast<std::uint8_t>(p);
      out[3] = 255;
    }
  }
  XDestroyImage(shot);
  return image;
}

int CompareRegion(const Win32Window::Image& actual, const Win32Window::Image& expected, RECT region, int tolerance,
                  const std::string& name) {
  int bad = 0;
  Win32Window::Image diff;
  diff.width = actual.width;
  diff.height = actual.height;
  diff.rgba.assign(actual.rgba.size(), 0);
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) {
      const std::uint32_t a = actual.At(x, y), e = expected.At(x, y);
      int worst = 0;
      // Shifts 0, 8 and 16 visit three channels and leave out the top byte. The largest single
      // difference decides, not the sum.
      for (int shift = 0; shift < 24; shift += 8) {
        worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((e >> shift) & 0xFF)));
      }
      if (x < actual.width && y < actual.height) {
        std::uint8_t* d = &diff.rgba[(static_cast<size_t>(y) * actual.width + x) * 4];
        // Small differences are brightened fourfold to be visible, and a mismatch is full red.
        // With a tolerance of 10, a difference of 5 gives 20 and one of 11 gives 255.
        d[0] = static_cast<std::uint8_t>(worst > tolerance ? 255 : worst * 4);
        d[3] = 255;
      }
      // A region reaching past the right or bottom edge of either image counts those pixels as
      // mismatches, so an image of the wrong size cannot pass.
      if (worst > tolerance || x >= actual.width || y >= actual.height || x >= expected.width || y >= expected.height) {
        ++bad;
      }
    }
  }
  if (bad > 0 && !name.empty()) {
    const std::string base = ArtifactFolder() + name;
    Win32Window::WritePng(actual, base + ".actual.png");
    Win32Window::WritePng(expected, base + ".expected.png");
    Win32Window::WritePng(diff, base + ".diff.png");
  }
  return bad;
}

PrivateServer::PrivateServer() {
  // The server picks the first free number itself and writes it to the pipe
  // once it takes connections (-displayfd).
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return;
  char program[] = "Xvfb";
  char fd[] = "-displayfd";
  char three[] = "3";
  char screen[] = "-screen";
  char zero[] = "0";
  char size[] = "640x480x24";
  char nolisten[] = "-nolisten";
  char tcp[] = "tcp";
  char* argv[] = {program, fd, three, screen, zero, size, nolisten, tcp, nullptr};
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only what is safe after a fork until the exec. The server holds none
    // of this process's files (a death test's pipe would stay open), and it
    // ends with the thread that started it, however that thread's process
    // ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The -displayfd argument names descriptor 3, so the pipe's write end is put there. A
    // duplicate made by dup2 does not inherit the close-on-exec flag.
    dup2(pipe[1], 3);
    if (quiet >= 0) {
      dup2(quiet, 1);
      dup2(quiet, 2);
    }
    close_range(4, ~0u, 0);
    execvp(program, argv);
    // Reached only when the exec fails. _exit skips the exit handlers copied from the parent
    // process.
    _exit(127);
  }
  if (quiet >= 0) close(quiet);
  // The parent must give up its write end: otherwise a child that dies early would not show as end
  // of file, and the read loop would wait out its 20 seconds.
  close(pipe[1]);
  if (pid < 0) {
    close(pipe[0]);
    return;
  }
  // Stored before the number is known, so the destructor also ends a server that never reported
  // one.
  pid_ = pid;
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The time left is worked out anew for each byte, so the 20 seconds bound the whole wait and
    // not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{pipe[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (read(pipe[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(pipe[0]);
  // The digits before the newline form the name: "12" gives ":12". Anything else leaves it empty,
  // which callers take as failure.
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) name_ = ":" + number;
}

PrivateServer::~PrivateServer() { Kill(); }

void PrivateServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaps the child, so that it is gone before its files are removed. Resetting the PID afterwards
  // makes a second call, such as the destructor's, do nothing.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A server killed leaves its lock and its socket behind.
  if (!name_.empty()) {
    // The name's colon is dropped: for ":7" the lock is .X7-lock and the socket X7.
    unlink(("/tmp/.X" + name_.substr(1) + "-lock").c_str());
    unlink(("/tmp/.X11-unix/X" + name_.substr(1)).c_str());
  }
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    MSG msg;
    // The queue is emptied before each check, so the condition sees the effect of messages already
    // waiting. It is tested at least once even with a zero deadline; one that is always false
    // simply pumps for the whole time.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace XDriver
