// The splash screen: a picture with a progress bar, shown while the
// application starts, on a thread of its own so that it keeps painting and
// the bar keeps moving while the user-interface thread is busy. The thread
// owns its window; everything else reaches it as thread messages.
//
//   SplashThread splash;
//   splash.SetImage(picture);                  // a copy of the picture's image
//   splash.Start();                            // waits up to 5 s for the window
//   splash.AnimateProgress(0, 100, 8);         // 4 steps a second for 8 s
//   ...
//   splash.SetProgress(100);
//   splash.Stop();                             // may be started again
//
// Failures (no image, the window class or window cannot be made, a start
// that times out) only write a line to the debugger; the program goes on
// without a splash screen.
//
// Displays: the window is a window of the platform's stand-in like any
// other; its X11 backend makes every Xlib call under its one lock and the
// splash thread never calls Xlib itself, so the two threads never use the
// connection at the same time.
//
// Threads: the public operations belong to the thread that made the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "GdiPlusFlat.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

class SplashThread {
 public:
  // Thread messages.
  static constexpr UINT kSetProgress = WM_USER + 2;
  static constexpr UINT kAnimateProgress = WM_USER + 4;
  static constexpr UINT kSetBarColor = WM_USER + 9;
  static constexpr UINT_PTR kAnimationTimer = 10;
  static constexpr UINT kAnimationPeriod = 250;

  SplashThread();
  ~SplashThread();
  SplashThread(const SplashThread&) = delete;
  SplashThread& operator=(const SplashThread&) = delete;

  // Takes a copy of the bitmap's image, unless an image is held already.
  void SetImage(const RCPtr<LBitmap>& bitmap);
  // Starts the thread unless it runs; waits at most 5000 ms for its window.
  void Start();
  // Position 0 to 100.
  void SetProgress(std::int32_t position);
  // From `from` towards `to` in seconds * 4 steps of 250 ms; 0 seconds (or
  // fewer) sets `to` at once.
  void AnimateProgress(std::int32_t from, std::int32_t to, std::int32_t seconds);
  // Forwarded to the bar as its colour message.
  void SetBarColor(WPARAM wParam, LPARAM lParam);
  // Ends the thread and releases the image. It waits for the thread to
  // end (a line to the debugger when that takes over 1000 ms), so that no
  // thread draws with a released image or outlives this object.
  void Stop();

  // For tests: the thread's window and its progress bar (null while they
  // do not exist), and whether the thread runs.
  HWND GetWindow() const { return m_window.load(); }
  HWND GetProgressBar() const { return m_progressBar.load(); }
  bool IsRunning() const { return m_thread != nullptr; }

 private:
  struct Shared;
  static DWORD ThreadMain(LPVOID parameter);
  static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void Run(const std::shared_ptr<GpImage>& image);
  void EnsureBar(HWND window);

  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  HANDLE m_startedEvent = nullptr;
  std::shared_ptr<GpImage> m_image;
  std::atomic<HWND> m_window{nullptr};
  WString m_title;
  std::atomic<HWND> m_progressBar{nullptr};
  // Animation state, used by the thread only.
  std::int32_t m_step = 0;
  std::int32_t m_stepsLeft = 0;
};

}  // namespace PX
