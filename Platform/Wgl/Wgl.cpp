// WGL over EGL on Mesa's surfaceless platform: one pbuffer per window, one
// EGL context per rendering context, pixel formats from a table.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "Handles.h"
#include "WglExt.h"
#include "WglTest.h"
#include "WinError.h"
#include "WinUser.h"

// Implements the WGL entry points on EGL, keeping one record per window and one EGL context per
// rendering context in a single locked State. A window needs SetPixelFormat before
// wglCreateContext, and wglMakeCurrent then requires the context's format to equal the window's
// and sizes the window's pbuffer. Drawing lands in that pbuffer, and wglSwapLayerBuffers copies it
// into the window's pixel store. The WglTest functions alter the format table, extension text and
// scheduled failures that the entry points consult, and read back counts and pixels. The context
// current on a thread is tracked in thread-locals, while a flag in the context tells other threads
// that it is taken.
struct HGLRC__ {
  EGLContext egl = EGL_NO_CONTEXT;
  int format = 0;
  bool current = false;  // on some thread
};

namespace {

constexpr const char* kDefaultExtensions = "WGL_ARB_extensions_string WGL_ARB_pixel_format WGL_ARB_pbuffer";

struct Surface {
  // One-based index into State::formats; 0 means SetPixelFormat has not succeeded for this window
  // yet.
  int format = 0;
  EGLSurface pbuffer = EGL_NO_SURFACE;
  int width = 0;  // of the pbuffer
  int height = 0;
  int swaps = 0;
};

struct State {
  // Not recursive: the helpers marked "lock held" rely on the caller's guard, and an entry point
  // that called another entry point would deadlock.
  std::mutex lock;  // guards every field
  EGLDisplay display = EGL_NO_DISPLAY;
  // The one config used for all pbuffers and contexts, which is what lets a context be made
  // current on the pbuffer of a window other than its own.
  EGLConfig config = nullptr;
  // Set by the first attempt to start EGL, whether or not it worked; display tells the two
  // outcomes apart.
  bool started = false;
  std::vector<PIXELFORMATDESCRIPTOR> formats = WglTest::DefaultPixelFormats();
  std::string extensions = kDefaultExtensions;
  std::set<std::string> missingProcs;
  std::map<std::string, int> procCalls;
  struct Failure {
    int skip = 0;
    int count = 0;
  };
  std::map<std::string, Failure> failures;
  std::map<HWND, Surface> surfaces;
  // The handles that are valid now. A handle is looked up here before it is dereferenced, so a
  // deleted one is rejected without touching freed memory.
  std::set<HGLRC> contexts;
};

State& Wgl() {
  // Never deleted, so calls made while other statics are being destroyed at exit still find a
  // valid State and mutex.
  static auto* state = new State;
  return *state;
}

thread_local HGLRC t_current = nullptr;
thread_local HDC t_currentDC = nullptr;

// Whether the next call of function fails (lock held).
bool Fails(State& s, const char* function) {
  // Keyed by the exact text the entry point passes in. With skip 2 and count 1, the first two
  // calls pass, the third fails and later ones pass again. Callers mostly test this after their
  // argument checks, and a call rejected earlier by || does not use up a scheduled failure.
  auto it = s.failures.find(function);
  if (it == s.failures.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (it->second.count <= 0) return false;
  --it->second.count;
  return true;
}

// Starts EGL on first use; false when it cannot be had (lock held).
bool Start(State& s) {
  if (s.started) return s.display != EGL_NO_DISPLAY;
  // Marked before any attempt, so a failed start is remembered: later calls return false from the
  // line above and do not retry.
  s.started = true;
  // Software rendering on two threads: the same pictures on every machine.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // The final 0 keeps a value already in the environment. These must be set before eglInitialize,
  // because Mesa reads them while it loads the driver.
  setenv("GALLIUM_DRIVER", "llvmpipe", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  auto getDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (getDisplay == nullptr) return false;
  EGLDisplay display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0;
  EGLint minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return false;
  const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE,        8,
                               EGL_GREEN_SIZE,   8,               EGL_BLUE_SIZE,       8,
                               EGL_ALPHA_SIZE,   8,               EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                               EGL_NONE};
  EGLint count = 0;
  // eglChooseConfig can succeed and still match nothing, so the count is checked too.
  if (!eglChooseConfig(display, attributes, &s.config, 1, &count) || count < 1) {
    eglTerminate(display);
    return false;
  }
  // Stored only once everything has worked, since a display other than EGL_NO_DISPLAY is what
  // marks EGL as usable.
  s.display = display;
  return true;
}

// Forgets the surfaces of windows that are gone (lock held).
void Sweep(State& s) {
  // Erasing invalidates pointers that SurfaceOf returned for those windows, so callers sweep first
  // and look up afterwards.
  for (auto it = s.surfaces.begin(); it != s.surfaces.end();) {
    if (!IsWindow(it->first)) {
      if (it->second.pbuffer != EGL_NO_SURFACE) eglDestroySurface(s.display, it->second.pbuffer);
      it = s.surfaces.erase(it);
    } else {
      ++it;
    }
  }
}

// The surface record of hdc's window, or null (lock held).
Surface* SurfaceOf(State& s, HDC hdc, HWND* window = nullptr) {
  HWND hwnd = WindowFromDC(hdc);
  if (hwnd == nullptr || !IsWindow(hwnd)) return nullptr;
  if (window != nullptr) *window = hwnd;
  // Creates an empty record on first sight of a window, so even GetPixelFormat adds one, with
  // format 0 and no pbuffer. Map nodes do not move, so the pointer survives later insertions.
  return &s.surfaces[hwnd];
}

// The window's pbuffer at the window's client size, made or made again;
// false when EGL refuses it (lock held).
bool EnsurePbuffer(State& s, HWND hwnd, Surface& surface) {
  RECT client{};
  GetClientRect(hwnd, &client);
  // An empty client area would give a size of 0, so each side is at least 1 pixel.
  const int width = std::max<int>(1, client.right - client.left);
  const int height = std::max<int>(1, client.bottom - client.top);
  if (surface.pbuffer != EGL_NO_SURFACE && surface.width == width && surface.height == height) return true;
  if (surface.pbuffer != EGL_NO_SURFACE) {
    // If this pbuffer is current somewhere, EGL keeps it alive until it is released, so
    // wglMakeCurrent can replace the one it is about to leave.
    eglDestroySurface(s.display, surface.pbuffer);
    surface.pbuffer = EGL_NO_SURFACE;
  }
  const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  surface.pbuffer = eglCreatePbufferSurface(s.display, s.config, attributes);
  if (surface.pbuffer == EGL_NO_SURFACE) return false;
  surface.width = width;
  surface.height = height;
  return true;
}

// Reads the pbuffer (current on this thread) into the window's pixel store,
// opaque, so that the window shows the frame (lock held).
void PresentToStore(HDC hdc, const Surface& surface) {
  Win32Window::PixelHold hold(WindowFromDC(hdc));
  const Win32Window::PixelStore& store = hold.store;
  if (!hold || store.width <= 0 || store.height <= 0) return;
  // The store may differ in size from the pbuffer, which is resized only by wglMakeCurrent. Only
  // the shared top-left area is copied.
  const int w = std::min(surface.width, store.width);
  const int h = std::min(surface.height, store.height);
  thread_local std::vector<std::uint32_t> rows;
  rows.resize(static_cast<size_t>(surface.width) * surface.height);
  // Saves the application's pixel-pack settings, which would otherwise change the layout of the
  // rows read here or be left altered for its next read.
  glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glPixelStorei(GL_PACK_SKIP_ROWS, 0);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
  glReadPixels(0, 0, surface.width, surface.height, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
  glPopClientAttrib();
  for (int y = 0; y < h; ++y) {
    // GL returns the bottom row first and the store starts at the top. With a pbuffer 480 high,
    // store row 0 comes from GL row 479 and store row 479 from GL row 0.
    const std::uint32_t* from = &rows[static_cast<size_t>(surface.height - 1 - y) * surface.width];
    // The stride is in bytes and pixels is a 32-bit pointer, hence the division: a stride of 2560
    // advances 640 pixels per row.
    std::uint32_t* to = store.pixels + static_cast<size_t>(y) * (store.stride / 4);
    for (int x = 0; x < w; ++x) to[x] = from[x] | 0xFF000000u;
  }
}

int FormatCount(const State& s) { return static_cast<int>(s.formats.size()); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

const char* GetExtensionsString(HDC) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  // Kept per thread so that the text stays valid after the lock.
  thread_local std::string copy;
  // Overwritten by the next call on the same thread, which ends the life of the pointer returned
  // before.
  copy = s.extensions;
  return copy.c_str();
}

// Which dwFlags bit an attribute asks for, and whether it is known.
bool Matches(const PIXELFORMATDESCRIPTOR& pfd, int name, int value, bool* known) {
  *known = true;
  // Compares truth values, so a request for 0 matches only formats without the bit.
  // WGL_DOUBLE_BUFFER_ARB with 0 picks just the third default format.
  auto flag = [&](DWORD bit) { return ((pfd.dwFlags & bit) != 0) == (value != 0); };
  switch (name) {
    case WGL_DRAW_TO_WINDOW_ARB:
      return flag(PFD_DRAW_TO_WINDOW);
    case WGL_SUPPORT_OPENGL_ARB:
      return flag(PFD_SUPPORT_OPENGL);
    case WGL_DOUBLE_BUFFER_ARB:
      return flag(PFD_DOUBLEBUFFER);
    case WGL_PIXEL_TYPE_ARB:
      return value == WGL_TYPE_RGBA_ARB && pfd.iPixelType == PFD_TYPE_RGBA;
    case WGL_SWAP_METHOD_ARB:
      if (value == WGL_SWAP_COPY_ARB) return (pfd.dwFlags & PFD_SWAP_COPY) != 0;
      if (value == WGL_SWAP_EXCHANGE_ARB) return (pfd.dwFlags & PFD_SWAP_EXCHANGE) != 0;
      return false;
    default:
      *known = false;
      return false;
  }
}

BOOL ChoosePixelFormatARB(HDC, const int* piAttribIList, const FLOAT*, UINT nMaxFormats, int* piFormats,
                          UINT* nNumFormats) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  if (nNumFormats == nullptr || (piFormats == nullptr && nMaxFormats > 0) || Fails(s, "wglChoosePixelFormatARB")) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  UINT found = 0;
  for (int i = 0; i < FormatCount(s) && found < nMaxFormats; ++i) {
    bool all = true;
    // The list is name and value pairs ended by a 0 name; a null list puts no condition on a
    // format, so all match up to nMaxFormats.
    for (const int* a = piAttribIList; a != nullptr && a[0] != 0 && all; a += 2) {
      bool known = false;
      all = Matches(s.formats[i], a[0], a[1], &known);
      if (!known) return Fail(ERROR_INVALID_PARAMETER);
    }
    // Format numbers are one-based, so table entry 0 is reported as 1. Results keep table order.
    if (all) piFormats[found++] = i + 1;
  }
  *nNumFormats = found;
  return TRUE;
}

}  // namespace

int ChoosePixelFormat(HDC, const PIXELFORMATDESCRIPTOR* ppfd) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  if (ppfd == nullptr || Fails(s, "ChoosePixelFormat")) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  for (int i = 0; i < FormatCount(s); ++i) {
    // The first format holding all the requested flags wins; extra flags do not count against it.
    // With the default table, window, OpenGL, double buffer and PFD_SWAP_EXCHANGE give 2.
    if ((s.formats[i].dwFlags & ppfd->dwFlags) == ppfd->dwFlags) return i + 1;
  }
  // With no full match, settles for the first format that supports OpenGL. Asking the default
  // table for PFD_SUPPORT_GDI as well, which no entry has, gives 1.
  for (int i = 0; i < FormatCount(s); ++i) {
    if ((s.formats[i].dwFlags & PFD_SUPPORT_OPENGL) != 0) return i + 1;
  }
  SetLastError(ERROR_INVALID_PIXEL_FORMAT);
  return 0;
}

BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR*) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  Sweep(s);
  Surface* surface = SurfaceOf(s, hdc);
  if (surface == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (format < 1 || format > FormatCount(s) || Fails(s, "SetPixelFormat")) {
    return Fail(ERROR_INVALID_PIXEL_FORMAT);
  }
  // A window's format can be set once; repeating the same number succeeds, a different one is
  // refused.
  if (surface->format != 0 && surface->format != format) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  surface->format = format;
  return TRUE;
}

int GetPixelFormat(HDC hdc) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  Surface* surface = SurfaceOf(s, hdc);
  return surface != nullptr ? surface->format : 0;
}

int DescribePixelFormat(HDC, int iPixelFormat, UINT nBytes, LPPIXELFORMATDESCRIPTOR ppfd) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  if (iPixelFormat < 1 || iPixelFormat > FormatCount(s) || Fails(s, "DescribePixelFormat")) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return 0;
  }
  if (ppfd != nullptr) {
    // Copies no more than the caller's nBytes, so a smaller buffer gets a truncated descriptor and
    // is not overrun.
    std::memcpy(ppfd, &s.formats[iPixelFormat - 1], std::min<size_t>(nBytes, sizeof(PIXELFORMATDESCRIPTOR)));
  }
  // Returns the number of formats, not the index asked for, so a caller can pass 1 with a null
  // descriptor to learn the table's size.
  return FormatCount(s);
}

HGLRC wglCreateContext(HDC hdc) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  Sweep(s);
  Surface* surface = SurfaceOf(s, hdc);
  if (surface == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (surface->format == 0 || Fails(s, "wglCreateContext")) {
    SetLastError(ERROR_INVALID_PIXEL_FORMAT);
    return nullptr;
  }
  // EGL starts here, on the first context, so choosing and setting formats works without it. The
  // API binding is per thread and decides which kind of context eglCreateContext makes.
  if (!Start(s) || !eglBindAPI(EGL_OPENGL_API)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                               EGL_NONE};
  EGLContext egl = eglCreateContext(s.display, s.config, EGL_NO_CONTEXT, attributes);
  if (egl == EGL_NO_CONTEXT) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Keeps the window's format so that wglMakeCurrent can compare it with the target window's.
  auto* context = new HGLRC__{egl, surface->format, false};
  s.contexts.insert(context);
  return context;
}

BOOL wglDeleteContext(HGLRC hglrc) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  if (s.contexts.count(hglrc) == 0) return Fail(ERROR_INVALID_HANDLE);
  if (hglrc->current) {
    // A context current on another thread cannot be released from here, so it is refused; one
    // current on this thread is released first and then destroyed.
    if (t_current != hglrc) return Fail(ERROR_INVALID_HANDLE);
    eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    t_current = nullptr;
    t_currentDC = nullptr;
  }
  eglDestroyContext(s.display, hglrc->egl);
  s.contexts.erase(hglrc);
  delete hglrc;
  return TRUE;
}

BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  // Tested before the null check, so a release call can fail on schedule too, and then the current
  // context stays as it was.
  if (Fails(s, "wglMakeCurrent")) return Fail(ERROR_INVALID_HANDLE);
  if (hglrc == nullptr) {
    if (t_current != nullptr) {
      eglMakeCurrent(s.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      t_current->current = false;
    }
    t_current = nullptr;
    t_currentDC = nullptr;
    return TRUE;
  }
  if (s.contexts.count(hglrc) == 0) return Fail(ERROR_INVALID_HANDLE);
  // Making a context current again on its own thread is allowed, and is how a window's pbuffer
  // picks up a new client size.
  if (hglrc->current && t_current != hglrc) return Fail(ERROR_BUSY);
  Sweep(s);
  HWND hwnd = nullptr;
  Surface* surface = SurfaceOf(s, hdc, &hwnd);
  if (surface == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (surface->format != hglrc->format) return Fail(ERROR_INVALID_PIXEL_FORMAT);
  if (!EnsurePbuffer(s, hwnd, *surface) ||
      !eglMakeCurrent(s.display, surface->pbuffer, surface->pbuffer, hglrc->egl)) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The old flag is cleared before the new one is set because both may be the same context; in the
  // other order it would end up marked as free.
  if (t_current != nullptr) t_current->current = false;
  hglrc->current = true;
  t_current = hglrc;
  t_currentDC = hdc;
  return TRUE;
}

HGLRC wglGetCurrentContext() { return t_current; }
HDC wglGetCurrentDC() { return t_currentDC; }

BOOL wglSwapLayerBuffers(HDC hdc, UINT fuPlanes) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  Surface* surface = SurfaceOf(s, hdc);
  if (surface == nullptr || (fuPlanes & WGL_SWAP_MAIN_PLANE) == 0) return Fail(ERROR_INVALID_HANDLE);
  if (Fails(s, "wglSwapLayerBuffers")) return Fail(ERROR_INVALID_HANDLE);
  // Waits for the drawing to complete before the swap is counted and the frame read.
  if (t_current != nullptr) glFinish();
  ++surface->swaps;
  // The copy reads whatever this thread has current, so it runs only when that is this window's
  // own pbuffer. Otherwise the swap still counts and succeeds, but the store is left alone.
  if (t_current != nullptr && surface->pbuffer != EGL_NO_SURFACE && eglGetCurrentSurface(EGL_DRAW) == surface->pbuffer) {
    PresentToStore(hdc, *surface);
  }
  return TRUE;
}

PROC wglGetProcAddress(LPCSTR lpszProc) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  const std::string name = lpszProc != nullptr ? lpszProc : "";
  // Counted before availability is checked, so lookups of missing or unknown names show up in
  // ProcAddressCalls as well.
  ++s.procCalls[name];
  if (s.missingProcs.count(name) == 0) {
    if (name == "wglGetExtensionsStringARB") return reinterpret_cast<PROC>(&GetExtensionsString);
    if (name == "wglChoosePixelFormatARB") return reinterpret_cast<PROC>(&ChoosePixelFormatARB);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

namespace WglTest {

PIXELFORMATDESCRIPTOR MakeFormat(DWORD flags) {
  PIXELFORMATDESCRIPTOR pfd{};
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = flags;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  // The shifts describe 0xAARRGGBB pixels, with blue at shift 0 from the zeroed struct.
  pfd.cRedBits = 8;
  pfd.cRedShift = 16;
  pfd.cGreenBits = 8;
  pfd.cGreenShift = 8;
  pfd.cBlueBits = 8;
  pfd.cAlphaBits = 8;
  pfd.cAlphaShift = 24;
  pfd.iLayerType = PFD_MAIN_PLANE;
  return pfd;
}

// Runs while State is being constructed and again from Reset with the lock held, so it must not
// call Wgl() or take the lock. The order matters, as format numbers follow it: 1 swaps by copy, 2
// by exchange, 3 is single-buffered and 4 is like 1 but generic.
std::vector<PIXELFORMATDESCRIPTOR> DefaultPixelFormats() {
  constexpr DWORD kWindowGL = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL;
  return {
      MakeFormat(kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY),
      MakeFormat(kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_EXCHANGE),
      MakeFormat(kWindowGL),
      MakeFormat(kWindowGL | PFD_DOUBLEBUFFER | PFD_SWAP_COPY | PFD_GENERIC_FORMAT),
  };
}

void SetPixelFormats(const std::vector<PIXELFORMATDESCRIPTOR>& formats) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  // Windows and contexts keep the format numbers they already have, which from now on index the
  // new table.
  s.formats = formats;
}

void SetExtensions(const std::string& extensions) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  s.extensions = extensions;
}

void SetProcAvailable(const std::string& name, bool available) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  if (available) {
    s.missingProcs.erase(name);
  } else {
    s.missingProcs.insert(name);
  }
}

int ProcAddressCalls(const std::string& name) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  auto it = s.procCalls.find(name);
  return it == s.procCalls.end() ? 0 : it->second;
}

void FailNext(const std::string& function, int count, int skip) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  // Replaces any earlier schedule for the function and does not add to it.
  // FailNext("SetPixelFormat", 2, 1) lets one call pass, then fails two.
  s.failures[function] = State::Failure{skip, count};
}

void Reset() {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  s.formats = DefaultPixelFormats();
  s.extensions = kDefaultExtensions;
  s.missingProcs.clear();
  s.procCalls.clear();
  s.failures.clear();
  // Windows, their formats and pbuffers, and live contexts survive a reset; only the swap counts
  // start again.
  for (auto& entry : s.surfaces) entry.second.swaps = 0;
}

int SwapCount(HWND window) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  auto it = s.surfaces.find(window);
  return it == s.surfaces.end() ? 0 : it->second.swaps;
}

int LiveContexts() {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  return static_cast<int>(s.contexts.size());
}

int LiveSurfaces() {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  // Swept first so that pbuffers of destroyed windows are freed and not counted. Records without a
  // pbuffer are left out.
  Sweep(s);
  return static_cast<int>(std::count_if(s.surfaces.begin(), s.surfaces.end(),
                                        [](const auto& entry) { return entry.second.pbuffer != EGL_NO_SURFACE; }));
}

namespace {

// Runs work with context current on surface (lock held), then puts back
// what was current on this thread.
template <class Work>
void WithCurrent(State& s, HGLRC context, EGLSurface surface, Work work) {
  // Goes straight to EGL without touching t_current or the current flags, so it must restore the
  // thread before the lock is released. If nothing was current, the saved values are the EGL
  // "none" handles and restoring them releases the context.
  EGLContext previous = eglGetCurrentContext();
  EGLSurface previousDraw = eglGetCurrentSurface(EGL_DRAW);
  EGLSurface previousRead = eglGetCurrentSurface(EGL_READ);
  if (eglMakeCurrent(s.display, surface, surface, context->egl)) {
    work();
  }
  eglMakeCurrent(s.display, previousDraw, previousRead, previous);
}

}  // namespace

std::vector<std::uint32_t> ReadWindowPixels(HWND window, int* width, int* height) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  std::vector<std::uint32_t> pixels;
  auto it = s.surfaces.find(window);
  // Prefers this thread's context; failing that, borrows one that is current nowhere, because EGL
  // refuses a context in use on another thread.
  HGLRC context = t_current;
  if (context == nullptr) {
    for (HGLRC candidate : s.contexts) {
      if (!candidate->current) {
        context = candidate;
        break;
      }
    }
  }
  // Without a pbuffer or a usable context the result is empty, and width and height are not
  // written.
  if (it == s.surfaces.end() || it->second.pbuffer == EGL_NO_SURFACE || context == nullptr) return pixels;
  const int w = it->second.width;
  const int h = it->second.height;
  WithCurrent(s, context, it->second.pbuffer, [&] {
    std::vector<std::uint32_t> rows(static_cast<size_t>(w) * h);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    glPopClientAttrib();
    pixels.resize(rows.size());
    for (int y = 0; y < h; ++y) {
      // Flips the rows to start at the top, as PresentToStore does, but leaves alpha as drawn.
      std::copy_n(&rows[static_cast<size_t>(h - 1 - y) * w], w, &pixels[static_cast<size_t>(y) * w]);
    }
  });
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return pixels;
}

GLObjects CountGLObjects(HGLRC context) {
  State& s = Wgl();
  std::lock_guard guard(s.lock);
  GLObjects objects;
  // The set lookup comes first so that a deleted handle is not dereferenced; a context current on
  // another thread cannot be borrowed.
  if (s.contexts.count(context) == 0 || (context->current && t_current != context)) return objects;
  // Any pbuffer will do; the objects belong to the context.
  EGLSurface surface = eglGetCurrentSurface(EGL_DRAW);
  if (t_current != context) {
    surface = EGL_NO_SURFACE;
    for (auto& entry : s.surfaces) {
      if (entry.second.pbuffer != EGL_NO_SURFACE) surface = entry.second.pbuffer;
    }
  }
  WithCurrent(s, context, surface, [&] {
    // Tries names 1 to 65535 one by one, so objects with higher names are not counted. Name 0 is
    // never an object, and a texture name counts only once it has been bound.
    for (GLuint name = 1; name < 65536; ++name) {
      if (glIsList(name)) ++objects.lists;
      if (glIsTexture(name)) ++objects.textures;
    }
  });
  return objects;
}

}  // namespace WglTest
