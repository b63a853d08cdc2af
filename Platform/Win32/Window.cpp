// Windows as client areas with a pixel store, device contexts and the screen.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Handles.h"
#include "ShellApi.h"
#include "Win32Test.h"
#include "WinUser.h"

struct Win32Window::WindowState {
  std::u16string className;  // guarded by the table's lock, like the fields below it
  HWND parent = nullptr;
  int shown = SW_HIDE;  // the last ShowWindow command
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // width x height, stride width x 4
  std::mutex pixelLock;
};

namespace {

using Window = Win32Window::WindowState;

struct Windows {
  std::mutex lock;  // guards the table and the next id, not the pixels
  std::map<HWND, std::shared_ptr<Window>> table;
  std::uintptr_t next = 0x10000;
};

Windows& Table() {
  static Windows windows;
  return windows;
}

std::shared_ptr<Window> Find(HWND hwnd) {
  Windows& w = Table();
  std::lock_guard guard(w.lock);
  auto it = w.table.find(hwnd);
  return it == w.table.end() ? nullptr : it->second;
}

int Clamped(int v) { return v < 0 ? 0 : v; }

std::atomic<int> g_screenDpi{96};
std::atomic<HWND> g_foreground{nullptr};
std::atomic<int> g_failCreations{0};

// Takes one injected creation failure when any is left.
bool TakeCreationFailure() {
  int left = g_failCreations.load();
  while (left > 0) {
    if (g_failCreations.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

HWND CreateWindowExW(DWORD, LPCWSTR lpClassName, LPCWSTR, DWORD, int, int, int nWidth, int nHeight, HWND hWndParent,
                     HMENU, HINSTANCE, LPVOID) {
  const int w = Clamped(nWidth);
  const int h = Clamped(nHeight);
  if (w > Win32Window::kMaxClientSize || h > Win32Window::kMaxClientSize || TakeCreationFailure()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto window = std::make_shared<Window>();
  window->width = w;
  window->height = h;
  window->pixels.assign(static_cast<size_t>(w) * h, 0);
  window->className = lpClassName != nullptr ? lpClassName : u"";
  window->parent = hWndParent;
  Windows& t = Table();
  std::lock_guard guard(t.lock);
  t.next += 0x10;
  HWND hwnd = reinterpret_cast<HWND>(t.next);
  t.table.emplace(hwnd, std::move(window));
  return hwnd;
}

BOOL DestroyWindow(HWND hWnd) {
  Windows& t = Table();
  std::lock_guard guard(t.lock);
  return t.table.erase(hWnd) ? TRUE : FALSE;
}

BOOL IsWindow(HWND hWnd) { return Find(hWnd) ? TRUE : FALSE; }

HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  if (lpClassName == nullptr || lpWindowName != nullptr) {
    return nullptr;  // only a search by class is known here
  }
  const std::u16string wanted(lpClassName, lpClassName + std::strlen(lpClassName));
  Windows& t = Table();
  std::lock_guard guard(t.lock);
  for (const auto& [hwnd, window] : t.table) {
    if (window->parent == nullptr && window->className == wanted) {
      return hwnd;
    }
  }
  return nullptr;
}

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  Windows& t = Table();
  std::lock_guard guard(t.lock);
  auto it = t.table.find(hWnd);
  if (it == t.table.end()) {
    return FALSE;
  }
  const bool wasVisible = it->second->shown != SW_HIDE;
  it->second->shown = nCmdShow;
  return wasVisible ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND hWnd) {
  if (!IsWindow(hWnd)) {
    return FALSE;
  }
  g_foreground = hWnd;
  return TRUE;
}

HWND GetForegroundWindow() { return g_foreground.load(); }

BOOL MoveWindow(HWND hWnd, int, int, int nWidth, int nHeight, BOOL) {
  std::shared_ptr<Window> window = Find(hWnd);
  const int w = Clamped(nWidth);
  const int h = Clamped(nHeight);
  if (!window || w > Win32Window::kMaxClientSize || h > Win32Window::kMaxClientSize) {
    return FALSE;
  }
  std::lock_guard guard(window->pixelLock);
  std::vector<std::uint32_t> pixels(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < std::min(h, window->height); ++y) {
    std::memcpy(&pixels[static_cast<size_t>(y) * w], &window->pixels[static_cast<size_t>(y) * window->width],
                sizeof(std::uint32_t) * std::min(w, window->width));
  }
  window->pixels = std::move(pixels);
  window->width = w;
  window->height = h;
  return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  std::shared_ptr<Window> window = Find(hWnd);
  if (!window || !lpRect) {
    return FALSE;
  }
  std::lock_guard guard(window->pixelLock);
  *lpRect = RECT{0, 0, window->width, window->height};
  return TRUE;
}

int GetDeviceCaps(HDC hdc, int index) {
  if (!hdc) {
    return 0;
  }
  return index == LOGPIXELSX || index == LOGPIXELSY ? g_screenDpi.load() : 0;
}

namespace Win32Window {

PixelHold::PixelHold(HWND hwnd) : window_(Find(hwnd)) {
  if (window_) {
    window_->pixelLock.lock();
    store = PixelStore{window_->pixels.data(), window_->width, window_->height, window_->width * 4};
  }
}

PixelHold::~PixelHold() {
  if (window_) {
    window_->pixelLock.unlock();
  }
}

std::vector<std::uint32_t> ReadPixels(HWND hwnd, int* width, int* height) {
  std::shared_ptr<Window> window = Find(hwnd);
  if (!window) {
    return {};
  }
  std::lock_guard guard(window->pixelLock);
  if (width) *width = window->width;
  if (height) *height = window->height;
  return window->pixels;
}

int ShowCommand(HWND window) {
  Windows& t = Table();
  std::lock_guard guard(t.lock);
  auto it = t.table.find(window);
  return it == t.table.end() ? SW_HIDE : it->second->shown;
}

void SetScreenDpi(int dpi) { g_screenDpi = dpi; }

}  // namespace Win32Window

namespace Win32Test {

void FailWindowCreations(int count) { g_failCreations = count; }

}  // namespace Win32Test
