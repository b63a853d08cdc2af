#include "Application/SplashThread.h"

#include <utility>

#include "CommCtrl.h"

namespace PX {

namespace {

constexpr char16_t kClassName[] = u"SplashWnd";
constexpr DWORD kStartWait = 5000;
constexpr DWORD kStopWait = 1000;

struct StartArgs {
  SplashThread* splash;
  std::shared_ptr<GpImage> image;
};

}  // namespace

SplashThread::SplashThread() = default;

SplashThread::~SplashThread() { Stop(); }

void SplashThread::SetImage(const RCPtr<LBitmap>& bitmap) {
  if (m_image != nullptr || bitmap == nullptr || bitmap->GetHandle() == nullptr) return;
  GpImage* copy = nullptr;
  if (GdipCloneImage(reinterpret_cast<GpImage*>(bitmap->GetHandle()), &copy) != Ok || copy == nullptr) return;
  m_image = std::shared_ptr<GpImage>(copy, [](GpImage* image) { GdipDisposeImage(image); });
}

void SplashThread::Start() {
  if (m_thread != nullptr) return;
  m_startedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto* args = new StartArgs{this, m_image};
  m_thread = CreateThread(nullptr, 0, &SplashThread::ThreadMain, args, 0, &m_threadId);
  if (m_thread == nullptr) {
    delete args;
    m_threadId = 0;
    return;
  }
  if (WaitForSingleObject(m_startedEvent, kStartWait) != WAIT_OBJECT_0) {
    OutputDebugStringW(u"Error starting SplashThread\n");
  }
}

void SplashThread::SetProgress(std::int32_t position) {
  if (m_threadId != 0) PostThreadMessageW(m_threadId, kSetProgress, static_cast<WPARAM>(position), 0);
}

void SplashThread::AnimateProgress(std::int32_t from, std::int32_t to, std::int32_t seconds) {
  if (m_threadId == 0) return;
  PostThreadMessageW(m_threadId, kAnimateProgress, MAKEWPARAM(static_cast<WORD>(from), static_cast<WORD>(to)),
                     static_cast<LPARAM>(seconds));
}

void SplashThread::SetBarColor(WPARAM wParam, LPARAM lParam) {
  if (m_threadId != 0) PostThreadMessageW(m_threadId, kSetBarColor, wParam, lParam);
}

void SplashThread::Stop() {
  if (m_thread != nullptr) {
    PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    if (WaitForSingleObject(m_thread, kStopWait) != WAIT_OBJECT_0) {
      OutputDebugStringW(u"SplashThread is late to end\n");
      WaitForSingleObject(m_thread, INFINITE);
    }
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
  }
  if (m_startedEvent != nullptr) {
    CloseHandle(m_startedEvent);
    m_startedEvent = nullptr;
  }
  m_image = nullptr;
  m_title.Clear();
}

DWORD SplashThread::ThreadMain(LPVOID parameter) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(parameter));
  args->splash->Run(args->image);
  return 0;
}

void SplashThread::Run(const std::shared_ptr<GpImage>& image) {
  // Without an image there is nothing to show (Start waits in vain).
  if (image == nullptr) return;
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &SplashThread::WindowProc;
  wc.hCursor = LoadCursorW(nullptr, IDC_APPSTARTING);
  wc.lpszClassName = kClassName;
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    OutputDebugStringW(u"Unable to register class SplashWnd\n");
    return;
  }
  UINT width = 0;
  UINT height = 0;
  GdipGetImageWidth(image.get(), &width);
  GdipGetImageHeight(image.get(), &height);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int x = (work.left + work.right - w) / 2;
  const int y = (work.top + work.bottom - h) / 2;
  HWND window = CreateWindowExW(m_title.IsEmpty() ? WS_EX_TOOLWINDOW : 0, kClassName, m_title.GetData(),
                                WS_POPUP | WS_CLIPCHILDREN, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    OutputDebugStringW(u"Unable to create SplashWnd\n");
    return;
  }
  m_image = image;  // already the same image; the thread's own hold is `image`
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_window = window;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(m_startedEvent);

  BOOL got;
  while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) continue;
    if (msg.hwnd == nullptr || msg.hwnd == window) {
      if (msg.message == WM_TIMER && msg.wParam == kAnimationTimer) {
        if (HWND bar = m_progressBar.load()) {
          const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
          SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position + m_step), 0);
        }
        if (--m_stepsLeft <= 0) KillTimer(window, kAnimationTimer);
        continue;
      }
      if (msg.message == kSetProgress && msg.hwnd == nullptr) {
        KillTimer(window, kAnimationTimer);
        m_stepsLeft = 0;
        SendMessageW(window, kSetProgress, msg.wParam, msg.lParam);
        continue;
      }
      if (msg.message == kAnimateProgress && msg.hwnd == nullptr) {
        const auto from = static_cast<std::int32_t>(LOWORD(msg.wParam));
        const auto to = static_cast<std::int32_t>(HIWORD(msg.wParam));
        const auto seconds = static_cast<std::int32_t>(msg.lParam);
        KillTimer(window, kAnimationTimer);
        if (seconds <= 0) {
          // No time to animate in: the end at once.
          m_stepsLeft = 0;
          SendMessageW(window, kSetProgress, static_cast<WPARAM>(to), 0);
          continue;
        }
        m_step = (to - from) / (seconds * 4);
        m_stepsLeft = seconds * 4;
        SetTimer(window, kAnimationTimer, kAnimationPeriod, nullptr);
        // The bar exists and starts there (the first step comes with the timer).
        SendMessageW(window, kSetProgress, static_cast<WPARAM>(from), 0);
        continue;
      }
      if (msg.message == kSetBarColor && msg.hwnd == nullptr) {
        EnsureBar(window);
        SendMessageW(m_progressBar.load(), PBM_SETBARCOLOR, msg.wParam, msg.lParam);
        continue;
      }
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  m_progressBar = nullptr;
  m_window = nullptr;
  DestroyWindow(window);
}

void SplashThread::EnsureBar(HWND window) {
  if (m_progressBar.load() != nullptr) return;
  RECT client{};
  GetClientRect(window, &client);
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, u"", WS_CHILD | WS_VISIBLE, 4, client.bottom - 20,
                             client.right - 8, 16, window, nullptr, nullptr, nullptr);
  if (bar == nullptr) return;
  SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  m_progressBar = bar;
}

LRESULT SplashThread::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* splash = reinterpret_cast<SplashThread*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (splash == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_PAINT) {
    if (splash->m_image != nullptr) {
      GpGraphics* graphics = nullptr;
      if (GdipCreateFromHWND(window, &graphics) == Ok && graphics != nullptr) {
        UINT w = 0;
        UINT h = 0;
        GdipGetImageWidth(splash->m_image.get(), &w);
        GdipGetImageHeight(splash->m_image.get(), &h);
        GdipDrawImageRectRect(graphics, splash->m_image.get(), 0, 0, static_cast<REAL>(w), static_cast<REAL>(h), 0, 0,
                              static_cast<REAL>(w), static_cast<REAL>(h), UnitPixel, nullptr, nullptr, nullptr);
        GdipDeleteGraphics(graphics);
      }
    }
    ValidateRect(window, nullptr);
    return 0;
  }
  if (message == kSetProgress) {
    splash->EnsureBar(window);
    if (HWND bar = splash->m_progressBar.load()) SendMessageW(bar, PBM_SETPOS, wParam, 0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace PX
