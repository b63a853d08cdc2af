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
  // Starts the thread unless it runs; waits at most 5000 ms for its window,
  // and no longer than the thread lives (a thread that cannot make its
  // window ends at once, and so does the wait).
  void Start();
  // Position 0 to 100.
  void SetProgress(std::int32_t position);
  // From `from` towards `to` in seconds * 4 steps of 250 ms; 0 seconds (or
  // fewer) sets `to` at once.
  void AnimateProgress(std::int32_t from, std::int32_t to, std::int32_t seconds);
  // Forwarded to the bar as its colour message.
  void SetBarColor(WPARAM wParam, LPARAM lParam);
  // Asks the thread to end and waits at most 1000 ms for it (a line to the
  // debugger when it is late), then closes the thread's handle and releases
  // the image. A late thread ends by itself once it is free: it holds its
  // own share of the image and window state, so it outlives neither them
  // nor touches this object. Its share also keeps GDI+ running (a start-up
  // of its own, taken by Start) until it has let the image go, so the
  // program may end its GDI+ right after Stop.
  void Stop();

  // For tests: the thread's window and its progress bar (null while they
  // do not exist), and whether the thread runs.
  HWND GetWindow() const;
  HWND GetProgressBar() const;
  bool IsRunning() const { return m_thread != nullptr; }

 private:
  // What the thread works with, shared by this object and the thread so
  // that either may go first.
  struct Shared;
  static DWORD ThreadMain(LPVOID parameter);
  static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static void Run(Shared& shared);
  static void EnsureBar(Shared& shared, HWND window);

  HANDLE m_thread = nullptr;
  DWORD m_threadId = 0;
  std::shared_ptr<GpImage> m_image;
  WString m_title;
  // Set while a thread was started and not yet stopped.
  std::shared_ptr<Shared> m_shared;
};

}  // namespace PX
