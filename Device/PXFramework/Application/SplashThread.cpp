#include "Application/SplashThread.h"

#include <utility>

#include "CommCtrl.h"

namespace PX {

namespace {

constexpr char16_t kClassName[] = u"SplashWnd";
constexpr DWORD kStartWait = 5000;
constexpr DWORD kStopWait = 1000;

}  // namespace

struct SplashThread::Shared {
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The last share goes last: the owner's after the thread's, or the
  // thread's, late, after the program has ended its own GDI+.
  ~Shared() {
    if (startedEvent != nullptr) CloseHandle(startedEvent);
    image = nullptr;
    if (gdiplusToken != 0) GdiplusShutdown(gdiplusToken);
  }

  // Set by the thread once its window shows (auto-reset, initially clear).
  HANDLE startedEvent = nullptr;
  // GDI+ kept running for as long as this lives (0: not started), so that
  // the image can be drawn and freed whenever the thread ends: Stop waits
  // only a second for it, and the program ends its own GDI+ right after.
  ULONG_PTR gdiplusToken = 0;
  // Given before the thread starts, read-only after.
  std::shared_ptr<GpImage> image;
  WString title;
  // Written by the thread, read by the owner's tests.
  std::atomic<HWND> window{nullptr};
  std::atomic<HWND> progressBar{nullptr};
  // Set by Stop before it posts WM_QUIT: a thread whose message queue did
  // not exist yet when the quit was posted still ends.
  std::atomic<bool> quit{false};
  // The running animation: the thread's only.
  std::int32_t step = 0;
  std::int32_t stepsLeft = 0;
};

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
  auto shared = std::make_shared<Shared>();
  shared->startedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const GdiplusStartupInput gdiplus;
  if (GdiplusStartup(&shared->gdiplusToken, &gdiplus, nullptr) != Ok) shared->gdiplusToken = 0;
  shared->image = m_image;
  shared->title = m_title;
  // The thread's own share; ThreadMain takes it over.
  auto* threadShare = new std::shared_ptr<Shared>(shared);
  m_thread = CreateThread(nullptr, 0, &SplashThread::ThreadMain, threadShare, 0, &m_threadId);
  if (m_thread == nullptr) {
    delete threadShare;
    m_threadId = 0;
    return;
  }
  m_shared = shared;
  // The window shows, or the thread ends without one (no image, no window
  // class, no window): either ends the wait.
  const HANDLE ends[] = {shared->startedEvent, m_thread};
  if (WaitForMultipleObjects(2, ends, FALSE, kStartWait) != WAIT_OBJECT_0) {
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
    m_shared->quit = true;
    PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    if (WaitForSingleObject(m_thread, kStopWait) != WAIT_OBJECT_0) {
      // It ends by itself when it is free again, with its own share.
      OutputDebugStringW(u"SplashThread is late to end\n");
    }
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
  }
  // The image first, while the thread's share still keeps GDI+ running.
  m_image = nullptr;
  m_shared = nullptr;
  m_title.Clear();
}

HWND SplashThread::GetWindow() const { return m_shared != nullptr ? m_shared->window.load() : nullptr; }

HWND SplashThread::GetProgressBar() const { return m_shared != nullptr ? m_shared->progressBar.load() : nullptr; }

DWORD SplashThread::ThreadMain(LPVOID parameter) {
  const std::unique_ptr<std::shared_ptr<Shared>> handed(static_cast<std::shared_ptr<Shared>*>(parameter));
  const std::shared_ptr<Shared> shared = std::move(*handed);
  Run(*shared);
  return 0;
}

void SplashThread::Run(Shared& shared) {
  // Without an image there is nothing to show; Start sees the thread end.
  GpImage* const image = shared.image.get();
  if (image == nullptr) return;
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &SplashThread::WindowProc;
  wc.hCursor = LoadCursorW(nullptr, IDC_APPSTARTING);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kClassName;
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    OutputDebugStringW(u"Unable to register class SplashWnd\n");
    return;
  }
  UINT width = 0;
  UINT height = 0;
  GdipGetImageWidth(image, &width);
  GdipGetImageHeight(image, &height);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int x = (work.left + work.right - w) / 2;
  const int y = (work.top + work.bottom - h) / 2;
  HWND window = CreateWindowExW(shared.title.IsEmpty() ? WS_EX_TOOLWINDOW : 0, kClassName, shared.title.GetData(),
                                WS_POPUP | WS_CLIPCHILDREN, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    OutputDebugStringW(u"Unable to create SplashWnd\n");
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shared));
  shared.window = window;
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(shared.startedEvent);

  // The queue exists from here on: a quit posted from now on arrives, one
  // posted before it did is this flag.
  BOOL got = shared.quit ? 0 : 1;
  while (got != 0 && (got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
    if (got == -1) continue;
    if (msg.hwnd == nullptr || msg.hwnd == window) {
      if (msg.message == WM_TIMER && msg.wParam == kAnimationTimer) {
        if (HWND bar = shared.progressBar.load()) {
          const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
          SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position + shared.step), 0);
        }
        if (--shared.stepsLeft <= 0) KillTimer(window, kAnimationTimer);
        continue;
      }
      if (msg.message == kSetProgress && msg.hwnd == nullptr) {
        KillTimer(window, kAnimationTimer);
        shared.stepsLeft = 0;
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
          shared.stepsLeft = 0;
          SendMessageW(window, kSetProgress, static_cast<WPARAM>(to), 0);
          continue;
        }
        shared.step = (to - from) / (seconds * 4);
        shared.stepsLeft = seconds * 4;
        SetTimer(window, kAnimationTimer, kAnimationPeriod, nullptr);
        // The bar exists and starts there (the first step comes with the timer).
        SendMessageW(window, kSetProgress, static_cast<WPARAM>(from), 0);
        continue;
      }
      if (msg.message == kSetBarColor && msg.hwnd == nullptr) {
        EnsureBar(shared, window);
        SendMessageW(shared.progressBar.load(), PBM_SETBARCOLOR, msg.wParam, msg.lParam);
        continue;
      }
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  shared.progressBar = nullptr;
  shared.window = nullptr;
  DestroyWindow(window);
}

void SplashThread::EnsureBar(Shared& shared, HWND window) {
  if (shared.progressBar.load() != nullptr) return;
  RECT client{};
  GetClientRect(window, &client);
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, u"", WS_CHILD | WS_VISIBLE, 4, client.bottom - 20,
                             client.right - 8, 16, window, nullptr, nullptr, nullptr);
  if (bar == nullptr) return;
  SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  shared.progressBar = bar;
}

LRESULT SplashThread::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* shared = reinterpret_cast<Shared*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (shared == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_PAINT) {
    GpImage* const image = shared->image.get();
    GpGraphics* graphics = nullptr;
    if (GdipCreateFromHWND(window, &graphics) == Ok && graphics != nullptr) {
      UINT w = 0;
      UINT h = 0;
      GdipGetImageWidth(image, &w);
      GdipGetImageHeight(image, &h);
      GdipDrawImageRectRect(graphics, image, 0, 0, static_cast<REAL>(w), static_cast<REAL>(h), 0, 0,
                            static_cast<REAL>(w), static_cast<REAL>(h), UnitPixel, nullptr, nullptr, nullptr);
      GdipDeleteGraphics(graphics);
    }
    ValidateRect(window, nullptr);
    return 0;
  }
  if (message == kSetProgress) {
    EnsureBar(*shared, window);
    if (HWND bar = shared->progressBar.load()) SendMessageW(bar, PBM_SETPOS, wParam, 0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace PX
