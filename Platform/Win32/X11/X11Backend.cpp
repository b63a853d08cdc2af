// The X11 window backend (see Win32X11.h).
#include "Win32X11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TextEncoding.h"
#include "WinUser.h"
#include "WindowBackend.h"

// The native event kinds by other names: Xlib's macros take the plain ones.
namespace {
using Kind = Win32Window::NativeEvent::Kind;
constexpr Kind kKeyPress = Kind::KeyPress;
constexpr Kind kKeyRelease = Kind::KeyRelease;
constexpr Kind kButtonPress = Kind::ButtonPress;
constexpr Kind kButtonRelease = Kind::ButtonRelease;
constexpr Kind kPointerMove = Kind::PointerMove;
constexpr Kind kCloseBox = Kind::CloseBox;
constexpr Kind kFocusIn = Kind::FocusIn;
constexpr Kind kFocusOut = Kind::FocusOut;
}  // namespace

// Xlib last: its macros (None, Bool, Status, True, False, KeyPress...) would clash above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>

namespace {

// The cursor font's shape for each system cursor (IDC_* number), and for
// the program's drag cursors, which are drawn from the font here.
struct CursorRow {
  int number;
  bool fromModule;
  unsigned shape;
};
constexpr CursorRow kCursorRows[] = {
    {.number = 32512, .fromModule = false, .shape = XC_left_ptr},
    {.number = 32513, .fromModule = false, .shape = XC_xterm},
    {.number = 32514, .fromModule = false, .shape = XC_watch},
    {.number = 32515, .fromModule = false, .shape = XC_crosshair},
    {.number = 32516, .fromModule = false, .shape = XC_sb_up_arrow},
    {.number = 32642, .fromModule = false, .shape = XC_bottom_right_corner},
    {.number = 32643, .fromModule = false, .shape = XC_bottom_left_corner},
    {.number = 32644, .fromModule = false, .shape = XC_sb_h_double_arrow},
    {.number = 32645, .fromModule = false, .shape = XC_sb_v_double_arrow},
    {.number = 32646, .fromModule = false, .shape = XC_fleur},
    {.number = 32648, .fromModule = false, .shape = XC_X_cursor},
    {.number = 32649, .fromModule = false, .shape = XC_hand2},
    {.number = 32650, .fromModule = false, .shape = XC_watch},
    {.number = 32651, .fromModule = false, .shape = XC_question_arrow},
    {.number = 102, .fromModule = true, .shape = XC_fleur},  // drop: move
    {.number = 103, .fromModule = true, .shape = XC_plus},   // drop: copy
};

// Rectangles at least this large go through shared memory when the server has it.
constexpr long kShmMinimumPixels = 16 * 1024;

// The errors of the requests from a serial on, for a call that must know
// whether the server refused it; earlier requests' errors are not its own.
// Guarded by the backend's lock.
struct WatchedRequests {
  unsigned long from = ~0ul;  // none watched
  int error = 0;              // the first error code among them
};
WatchedRequests g_watched;

int OnXError(Display*, XErrorEvent* error) {
  if (error->serial >= g_watched.from && g_watched.error == 0) g_watched.error = error->error_code;
  return 0;
}

// Set once the connection to the server is lost (a logout, the server
// restarted, an ssh link dropped): from then on no Xlib call is made.
std::atomic<bool> g_displayLost{false};
// The backend's lock while this thread holds it, for the handler below.
thread_local std::mutex* t_heldLock = nullptr;

// The program ends as a desktop program does when its display goes: the
// reason on the standard error stream, status 1, its exit handlers run.
// Xlib calls this on whichever thread met the loss, inside a call made with
// the backend's lock held; the lock is let go first, so that the exit
// handlers (a thread's window teardown) and the other threads find the
// display lost instead of waiting for it forever.
int OnDisplayLost(Display* display) {
  g_displayLost = true;
  if (std::mutex* held = std::exchange(t_heldLock, nullptr)) held->unlock();
  std::fprintf(stderr, "%s: the connection to the X display \"%s\" was lost\n", program_invocation_short_name,
               DisplayString(display));
  std::exit(1);
}

// Holds the backend's lock for a run of Xlib calls; false once the display
// is lost, when none may be made.
class XCalls {
 public:
  explicit XCalls(std::mutex& lock) : hold_(lock) { t_heldLock = &lock; }
  ~XCalls() { t_heldLock = nullptr; }
  XCalls(const XCalls&) = delete;
  XCalls& operator=(const XCalls&) = delete;
  explicit operator bool() const { return !g_displayLost; }

 private:
  std::lock_guard<std::mutex> hold_;
};

// One top-level window's X window and the copy of what was last sent to it.
struct XWin {
  HWND hwnd = nullptr;
  ::Window xid = 0;
  XIC ic = nullptr;
  int width = 0;  // of the copy
  int height = 0;
  XImage* image = nullptr;  // over the copy
  XShmSegmentInfo shm{};
  bool inShm = false;
  bool viewable = false;
};

class X11Backend final : public Win32Window::Backend {
 public:
  bool Open(const char* name);
  ~X11Backend() override;

  void WindowCreated(HWND window, const std::u16string& className) override;
  void WindowDestroyed(HWND window) override;
  void WindowShown(HWND window, bool visible) override;
  void WindowMoved(HWND window, RECT client) override;
  void WindowTitled(HWND window, const std::u16string& title) override;
  void WindowActivated(HWND window) override;
  void StoreChanged(HWND window) override;
  void CursorChanged(HCURSOR cursor) override;
  bool FramesAreZero() const override { return true; }
  int EventDescriptor() const override { return g_displayLost ? -1 : fd_; }
  void ReadEvents() override;
  bool Capture(HWND window, Win32Window::Image* image) override;

  unsigned long XWindowOf(HWND hwnd);
  unsigned long RequestsMade() {
    XCalls calls(lock_);
    if (!calls) return 0;
    return NextRequest(display_) - 1;
  }
  bool SharesMemory() {
    XCalls calls(lock_);
    return calls && shm_;
  }
  void RefuseARequestBeforeTheNextAttach() {
    XCalls calls(lock_);
    refuseBeforeAttach_ = true;
  }

 private:
  // All below with lock_ held.
  void AllocateCopy(XWin& w, int width, int height);
  void FreeCopy(XWin& w);
  // Sends the copy's rectangle to the screen.
  void Put(XWin& w, int x, int y, int width, int height);
  // Brings the copy up to date with the store; sends what changed.
  void Present(XWin& w);
  Cursor CursorFor(HCURSOR cursor);
  XWin* Find(HWND hwnd) {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  std::mutex lock_;  // every Xlib call, and the fields below
  Display* display_ = nullptr;
  int fd_ = -1;
  int screen_ = 0;
  ::Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  GC gc_ = nullptr;
  bool shm_ = false;
  bool refuseBeforeAttach_ = false;  // see Win32X11::RefuseARequestBeforeTheNextAttach
  XIM im_ = nullptr;
  Atom wmProtocols_ = 0, wmDelete_ = 0, netWmName_ = 0, utf8_ = 0, classAtom_ = 0;
  std::unordered_map<HWND, std::unique_ptr<XWin>> windows_;
  std::unordered_map<::Window, HWND> byX_;
  HWND pendingFocus_ = nullptr;  // to be given the keyboard once it is viewable
  Cursor cursor_ = 0;
  std::map<unsigned, Cursor> fontCursors_;
};

bool X11Backend::Open(const char* name) {
  display_ = XOpenDisplay(name);
  if (display_ == nullptr) return false;
  XSetErrorHandler(&OnXError);
  XSetIOErrorHandler(&OnDisplayLost);
  screen_ = DefaultScreen(display_);
  root_ = RootWindow(display_, screen_);
  visual_ = DefaultVisual(display_, screen_);
  depth_ = DefaultDepth(display_, screen_);
  // The store's pixels are 0xAARRGGBB words: the screen must take them as they are.
  if ((depth_ != 24 && depth_ != 32) || visual_->red_mask != 0xFF0000 || visual_->green_mask != 0xFF00 ||
      visual_->blue_mask != 0xFF) {
    XCloseDisplay(display_);
    display_ = nullptr;
    return false;
  }
  fd_ = ConnectionNumber(display_);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  const char* noShm = std::getenv("TESSARO_X11_NO_SHM");
  shm_ = XShmQueryExtension(display_) && !(noShm != nullptr && noShm[0] == '1');
  XSetLocaleModifiers("@im=none");
  im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
  wmProtocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  wmDelete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  netWmName_ = XInternAtom(display_, "_NET_WM_NAME", False);
  utf8_ = XInternAtom(display_, "UTF8_STRING", False);
  classAtom_ = XInternAtom(display_, "_TESSARO_WINDOW_CLASS", False);
  gc_ = XCreateGC(display_, root_, 0, nullptr);
  const int width = DisplayWidth(display_, screen_);
  const int height = DisplayHeight(display_, screen_);
  Win32Window::SetScreen(width, height, RECT{0, 0, width, height});
  return true;
}

X11Backend::~X11Backend() {
  if (display_ == nullptr) return;
  XCalls calls(lock_);
  if (!calls) return;
  for (auto& [hwnd, w] : windows_) {
    FreeCopy(*w);
    if (w->ic != nullptr) XDestroyIC(w->ic);
    XDestroyWindow(display_, w->xid);
  }
  for (auto& [shape, cursor] : fontCursors_) XFreeCursor(display_, cursor);
  if (im_ != nullptr) XCloseIM(im_);
  XFreeGC(display_, gc_);
  XCloseDisplay(display_);
}

void X11Backend::AllocateCopy(XWin& w, int width, int height) {
  FreeCopy(w);
  w.width = width;
  w.height = height;
  if (width <= 0 || height <= 0) return;
  const size_t bytes = static_cast<size_t>(width) * height * 4;
  if (shm_) {
    w.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (w.shm.shmid >= 0) {
      w.shm.shmaddr = static_cast<char*>(shmat(w.shm.shmid, nullptr, 0));
      w.shm.readOnly = False;
      if (w.shm.shmaddr != reinterpret_cast<char*>(-1)) {
        w.image = XShmCreateImage(display_, visual_, depth_, ZPixmap, w.shm.shmaddr, &w.shm, width, height);
        // Only the attach's own refusal counts: an error of an earlier
        // request still on its way (a focus refused) says nothing of it.
        if (std::exchange(refuseBeforeAttach_, false)) {
          // Queued, not waited for: its error is read with the attach's.
          XMapWindow(display_, None);  // BadWindow
        }
        g_watched = WatchedRequests{NextRequest(display_), 0};
        const bool sent = w.image != nullptr && XShmAttach(display_, &w.shm);
        if (sent) XSync(display_, False);
        const int refused = g_watched.error;
        g_watched = WatchedRequests{};
        if (sent && refused == 0) {
          shmctl(w.shm.shmid, IPC_RMID, nullptr);  // goes when both sides detach
          std::memset(w.shm.shmaddr, 0, bytes);
          w.inShm = true;
          return;
        }
        if (w.image != nullptr) {
          w.image->data = nullptr;
          XDestroyImage(w.image);
          w.image = nullptr;
        }
        shmdt(w.shm.shmaddr);
      }
      shmctl(w.shm.shmid, IPC_RMID, nullptr);
    }
    shm_ = false;  // the server cannot share memory with us: send pixels instead
  }
  char* data = static_cast<char*>(std::calloc(bytes, 1));
  if (data == nullptr) return;
  w.image = XCreateImage(display_, visual_, depth_, ZPixmap, 0, data, width, height, 32, width * 4);
  if (w.image == nullptr) std::free(data);
}

void X11Backend::FreeCopy(XWin& w) {
  if (w.image == nullptr) return;
  if (w.inShm) {
    XShmDetach(display_, &w.shm);
    XSync(display_, False);
    w.image->data = nullptr;
    XDestroyImage(w.image);
    shmdt(w.shm.shmaddr);
    w.inShm = false;
  } else {
    XDestroyImage(w.image);  // frees the pixels
  }
  w.image = nullptr;
}

void X11Backend::Put(XWin& w, int x, int y, int width, int height) {
  x = std::max(x, 0);
  y = std::max(y, 0);
  width = std::min(width, w.width - x);
  height = std::min(height, w.height - y);
  if (w.image == nullptr || width <= 0 || height <= 0) return;
  if (w.inShm && static_cast<long>(width) * height >= kShmMinimumPixels) {
    XShmPutImage(display_, w.xid, gc_, w.image, x, y, x, y, width, height, False);
    XSync(display_, False);  // the copy may change as soon as we return
  } else {
    XPutImage(display_, w.xid, gc_, w.image, x, y, x, y, width, height);
    XFlush(display_);
  }
}

void X11Backend::Present(XWin& w) {
  // The store is held only to compare and copy: what goes to the server
  // goes from the copy, so that no window's pixels are held while Xlib
  // waits (nor when it meets a lost display and the program ends).
  int width = 0, height = 0;
  {
    Win32Window::PixelHold hold(w.hwnd, false);
    if (!hold) return;
    width = hold.store.width;
    height = hold.store.height;
  }
  if (width != w.width || height != w.height) AllocateCopy(w, width, height);
  if (w.image == nullptr) return;
  int top = -1, bottom = -1, left = width, right = -1;
  {
    Win32Window::PixelHold hold(w.hwnd, false);
    const Win32Window::PixelStore& s = hold.store;
    // Resized meanwhile: its own notice follows, with this lock to wait for.
    if (!hold || s.width != w.width || s.height != w.height) return;
    auto* copy = reinterpret_cast<std::uint32_t*>(w.image->data);
    const size_t row = static_cast<size_t>(s.width) * 4;
    for (int y = 0; y < s.height; ++y) {
      if (std::memcmp(&copy[static_cast<size_t>(y) * s.width], &s.pixels[static_cast<size_t>(y) * s.width], row) !=
          0) {
        if (top < 0) top = y;
        bottom = y;
      }
    }
    if (top < 0) return;  // nothing changed: nothing is sent
    for (int y = top; y <= bottom; ++y) {
      const std::uint32_t* a = &copy[static_cast<size_t>(y) * s.width];
      const std::uint32_t* b = &s.pixels[static_cast<size_t>(y) * s.width];
      for (int x = 0; x < left; ++x) {
        if (a[x] != b[x]) {
          left = x;
          break;
        }
      }
      for (int x = s.width - 1; x > right; --x) {
        if (a[x] != b[x]) {
          right = x;
          break;
        }
      }
    }
    for (int y = top; y <= bottom; ++y) {
      std::memcpy(&copy[static_cast<size_t>(y) * s.width + left], &s.pixels[static_cast<size_t>(y) * s.width + left],
                  static_cast<size_t>(right - left + 1) * 4);
    }
  }
  Put(w, left, top, right - left + 1, bottom - top + 1);
}

void X11Backend::WindowCreated(HWND hwnd, const std::u16string& className) {
  RECT client{};
  GetClientRect(hwnd, &client);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  XCalls calls(lock_);
  if (!calls) return;
  auto w = std::make_unique<XWin>();
  w->hwnd = hwnd;
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = 0;  // None: the server never clears it; exposes are repaired from the copy
  attributes.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          PointerMotionMask | LeaveWindowMask | StructureNotifyMask | FocusChangeMask;
  w->xid = XCreateWindow(display_, root_, origin.x, origin.y, std::max<int>(client.right, 1),
                         std::max<int>(client.bottom, 1), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWEventMask, &attributes);
  XSetWMProtocols(display_, w->xid, &wmDelete_, 1);
  std::string name = WinTypes::Utf16ToUtf8(className.c_str());
  XClassHint hint{name.data(), name.data()};
  XSetClassHint(display_, w->xid, &hint);
  XChangeProperty(display_, w->xid, classAtom_, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  XSizeHints* hints = XAllocSizeHints();
  if (hints != nullptr) {
    hints->flags = USPosition | PPosition;
    hints->x = origin.x;
    hints->y = origin.y;
    XSetWMNormalHints(display_, w->xid, hints);
    XFree(hints);
  }
  if (im_ != nullptr) {
    w->ic = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w->xid, nullptr);
  }
  if (cursor_ != 0) XDefineCursor(display_, w->xid, cursor_);
  AllocateCopy(*w, client.right, client.bottom);
  byX_[w->xid] = hwnd;
  windows_[hwnd] = std::move(w);
  XFlush(display_);
}

void X11Backend::WindowDestroyed(HWND hwnd) {
  XCalls calls(lock_);
  if (!calls) return;
  XWin* w = Find(hwnd);
  if (w == nullptr) return;
  FreeCopy(*w);
  if (w->ic != nullptr) XDestroyIC(w->ic);
  XDestroyWindow(display_, w->xid);
  XFlush(display_);
  byX_.erase(w->xid);
  if (pendingFocus_ == hwnd) pendingFocus_ = nullptr;
  windows_.erase(hwnd);
}

void X11Backend::WindowShown(HWND hwnd, bool visible) {
  XCalls calls(lock_);
  if (!calls) return;
  XWin* w = Find(hwnd);
  if (w == nullptr) return;
  if (visible) {
    Present(*w);
    XMapRaised(display_, w->xid);
  } else {
    XUnmapWindow(display_, w->xid);
  }
  XFlush(display_);
}

void X11Backend::WindowMoved(HWND hwnd, RECT client) {
  XCalls calls(lock_);
  if (!calls) return;
  XWin* w = Find(hwnd);
  if (w == nullptr) return;
  XMoveResizeWindow(display_, w->xid, client.left, client.top, std::max<int>(client.right - client.left, 1),
                    std::max<int>(client.bottom - client.top, 1));
  Present(*w);
  XFlush(display_);
}

void X11Backend::WindowTitled(HWND hwnd, const std::u16string& title) {
  const std::string text = WinTypes::Utf16ToUtf8(title.c_str());
  XCalls calls(lock_);
  if (!calls) return;
  XWin* w = Find(hwnd);
  if (w == nullptr) return;
  XStoreName(display_, w->xid, text.c_str());
  XChangeProperty(display_, w->xid, netWmName_, utf8_, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XFlush(display_);
}

void X11Backend::WindowActivated(HWND hwnd) {
  XCalls calls(lock_);
  if (!calls) return;
  XWin* w = Find(hwnd);
  if (w == nullptr) return;
  if (w->viewable) {
    XSetInputFocus(display_, w->xid, RevertToPointerRoot, CurrentTime);
    XFlush(display_);
  } else {
    pendingFocus_ = hwnd;  // the server refuses the focus to a window not yet viewable
  }
}

void X11Backend::StoreChanged(HWND hwnd) {
  XCalls calls(lock_);
  if (!calls) return;
  if (XWin* w = Find(hwnd)) Present(*w);
}

Cursor X11Backend::CursorFor(HCURSOR cursor) {
  bool fromModule = false;
  const int number = Win32Window::CursorNumber(cursor, &fromModule);
  unsigned shape = XC_left_ptr;
  for (const CursorRow& c : kCursorRows) {
    if (c.number == number && c.fromModule == fromModule) shape = c.shape;
  }
  auto it = fontCursors_.find(shape);
  if (it != fontCursors_.end()) return it->second;
  const Cursor made = XCreateFontCursor(display_, shape);
  fontCursors_[shape] = made;
  return made;
}

void X11Backend::CursorChanged(HCURSOR cursor) {
  XCalls calls(lock_);
  if (!calls) return;
  cursor_ = cursor != nullptr ? CursorFor(cursor) : 0;
  for (auto& [hwnd, w] : windows_) {
    if (cursor_ != 0) {
      XDefineCursor(display_, w->xid, cursor_);
    } else {
      XUndefineCursor(display_, w->xid);
    }
  }
  XFlush(display_);
}

void X11Backend::ReadEvents() {
  std::vector<Win32Window::NativeEvent> events;
  struct Configure {
    HWND hwnd;
    int x, y, width, height;
  };
  std::vector<Configure> configures;
  {
    XCalls calls(lock_);
    if (!calls) return;
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (XFilterEvent(&ev, 0)) continue;
      auto found = byX_.find(ev.xany.window);
      if (found == byX_.end()) continue;
      XWin* w = Find(found->second);
      Win32Window::NativeEvent e;
      e.window = w->hwnd;
      auto pointerMove = [&](int x, int y, Time time) {
        e.kind = kPointerMove;
        e.x = x;
        e.y = y;
        e.time = static_cast<DWORD>(time);
        events.push_back(e);
      };
      switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
          e.kind = ev.type == KeyPress ? kKeyPress : kKeyRelease;
          e.keysym = static_cast<std::uint32_t>(XLookupKeysym(&ev.xkey, 0));
          e.keycode = static_cast<std::uint16_t>(ev.xkey.keycode);
          e.time = static_cast<DWORD>(ev.xkey.time);
          if (ev.type == KeyPress) {
            char text[sizeof e.text] = {};
            KeySym ignored;
            int n = 0;
            if (w->ic != nullptr) {
              Status status;
              n = Xutf8LookupString(w->ic, &ev.xkey, text, sizeof text - 1, &ignored, &status);
              if (status != XLookupChars && status != XLookupBoth) n = 0;
            } else {
              char latin[4] = {};
              const int m = XLookupString(&ev.xkey, latin, sizeof latin - 1, &ignored, nullptr);
              for (int i = 0; i < m && n < static_cast<int>(sizeof text) - 2; ++i) {
                const auto c = static_cast<unsigned char>(latin[i]);
                if (c < 0x80) {
                  text[n++] = static_cast<char>(c);
                } else {
                  text[n++] = static_cast<char>(0xC0 | (c >> 6));
                  text[n++] = static_cast<char>(0x80 | (c & 0x3F));
                }
              }
            }
            std::memcpy(e.text, text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof e.text) - 1)));
          }
          events.push_back(e);
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          e.kind = ev.type == ButtonPress ? kButtonPress : kButtonRelease;
          e.button = static_cast<int>(ev.xbutton.button);
          e.x = ev.xbutton.x;
          e.y = ev.xbutton.y;
          e.time = static_cast<DWORD>(ev.xbutton.time);
          events.push_back(e);
          break;
        case MotionNotify:
          pointerMove(ev.xmotion.x, ev.xmotion.y, ev.xmotion.time);
          break;
        case LeaveNotify:
          // The server sends no motion once the pointer is outside; the
          // window holding the capture would see that move, so it gets one
          // at the crossing point (with a button held, motion follows anyway).
          if (ev.xcrossing.mode != NotifyNormal || ev.xcrossing.detail == NotifyInferior ||
              (ev.xcrossing.state & (Button1Mask | Button2Mask | Button3Mask)) != 0) {
            break;
          }
          pointerMove(ev.xcrossing.x, ev.xcrossing.y, ev.xcrossing.time);
          break;
        case ClientMessage:
          if (ev.xclient.message_type == wmProtocols_ && static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) {
            e.kind = kCloseBox;
            events.push_back(e);
          }
          break;
        case FocusIn:
        case FocusOut:
          if (ev.xfocus.mode == NotifyGrab || ev.xfocus.mode == NotifyUngrab || ev.xfocus.detail == NotifyPointer ||
              ev.xfocus.detail == NotifyInferior) {
            break;
          }
          e.kind = ev.type == FocusIn ? kFocusIn : kFocusOut;
          events.push_back(e);
          break;
        case Expose:
          Put(*w, ev.xexpose.x, ev.xexpose.y, ev.xexpose.width, ev.xexpose.height);
          break;
        case MapNotify:
          w->viewable = true;
          if (pendingFocus_ == w->hwnd) {
            pendingFocus_ = nullptr;
            XSetInputFocus(display_, w->xid, RevertToPointerRoot, CurrentTime);
            XFlush(display_);
          }
          break;
        case UnmapNotify:
          w->viewable = false;
          break;
        case ConfigureNotify:
          configures.push_back(
              Configure{w->hwnd, ev.xconfigure.x, ev.xconfigure.y, ev.xconfigure.width, ev.xconfigure.height});
          break;
        default:
          break;
      }
    }
  }
  for (const auto& e : events) Win32Window::Translate(e);
  // A size or place given by someone else (a window manager, a test) becomes
  // the window's own, with its WM_MOVE and WM_SIZE.
  for (const Configure& c : configures) {
    RECT r{};
    if (!GetWindowRect(c.hwnd, &r)) continue;
    if (r.left != c.x || r.top != c.y || r.right - r.left != c.width || r.bottom - r.top != c.height) {
      SetWindowPos(c.hwnd, nullptr, c.x, c.y, c.width, c.height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
}

bool X11Backend::Capture(HWND hwnd, Win32Window::Image* image) {
  XCalls calls(lock_);
  if (!calls) return false;
  XWin* w = Find(hwnd);
  if (w == nullptr || !w->viewable || w->width <= 0 || w->height <= 0) return false;
  XSync(display_, False);
  XImage* shot = XGetImage(display_, w->xid, 0, 0, static_cast<unsigned>(w->width), static_cast<unsigned>(w->height),
                           AllPlanes, ZPixmap);
  if (shot == nullptr) return false;
  image->width = w->width;
  image->height = w->height;
  image->rgba.resize(static_cast<size_t>(w->width) * w->height * 4);
  for (int y = 0; y < w->height; ++y) {
    for (int x = 0; x < w->width; ++x) {
      const unsigned long p = XGetPixel(shot, x, y);
      std::uint8_t* out = &image->rgba[(static_cast<size_t>(y) * w->width + x) * 4];
      out[0] = static_cast<std::uint8_t>(p >> 16);
      out[1] = static_cast<std::uint8_t>(p >> 8);
      out[2] = static_cast<std::uint8_t>(p);
      out[3] = 255;
    }
  }
  XDestroyImage(shot);
  return true;
}

unsigned long X11Backend::XWindowOf(HWND hwnd) {
  XCalls calls(lock_);
  if (!calls) return 0;
  XWin* w = Find(hwnd);
  return w != nullptr ? w->xid : 0;
}

std::mutex g_openLock;
X11Backend* g_backend = nullptr;  // guarded by g_openLock

}  // namespace

namespace Win32X11 {

bool Open(const char* display) {
  std::lock_guard guard(g_openLock);
  if (g_backend != nullptr) return true;
  auto backend = std::make_unique<X11Backend>();
  if (!backend->Open(display)) return false;
  g_backend = backend.release();
  Win32Window::SetBackend(g_backend);
  return true;
}

bool OpenIfWanted() {
  const char* headless = std::getenv("TESSARO_HEADLESS");
  const char* display = std::getenv("DISPLAY");
  if ((headless != nullptr && std::strcmp(headless, "1") == 0) || display == nullptr || display[0] == 0) return false;
  return Open(nullptr);
}

void Close() {
  std::lock_guard guard(g_openLock);
  if (g_backend == nullptr) return;
  Win32Window::SetBackend(nullptr);
  delete g_backend;
  g_backend = nullptr;
}

bool IsOpen() {
  std::lock_guard guard(g_openLock);
  return g_backend != nullptr;
}

unsigned long XWindowOf(void* hwnd) {
  std::lock_guard guard(g_openLock);
  return g_backend != nullptr ? g_backend->XWindowOf(static_cast<HWND>(hwnd)) : 0;
}

unsigned long RequestsMade() {
  std::lock_guard guard(g_openLock);
  return g_backend != nullptr ? g_backend->RequestsMade() : 0;
}

bool SharesMemory() {
  std::lock_guard guard(g_openLock);
  return g_backend != nullptr && g_backend->SharesMemory();
}

void RefuseARequestBeforeTheNextAttach() {
  std::lock_guard guard(g_openLock);
  if (g_backend != nullptr) g_backend->RefuseARequestBeforeTheNextAttach();
}

}  // namespace Win32X11
