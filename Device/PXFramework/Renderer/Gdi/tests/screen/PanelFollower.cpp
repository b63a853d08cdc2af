// A program for the X11 suite: one window with the panel's typical frame
// (the renderer benchmarks' scene) drawn by the GDI+ renderer, and a red
// square that follows the pointer. It shows on $DISPLAY, where a test finds
// it by its class "TessaroPanelFollower", and ends when asked to close.
//
//   PanelFollower <x> <y>     the window's place on the screen
//
// Exit status: 0 after the window was closed, 2 with no display.
#include <cstdlib>
#include <memory>

#include "Clock.h"
#include "GdiPlusFlat.h"
#include "PanelScene.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Win32X11.h"
#include "Windows.h"

namespace {

using namespace PX;

constexpr int kSide = 20;  // of the square

struct Follower {
  PanelScene::Art art;
  RCPtr<LGDIRenderer> renderer{new LGDIRenderer};
  RCPtr<LRenderContextInfo> context;
  RECT square{-kSide, -kSide, 0, 0};  // off the window until the pointer comes
};
Follower* g_follower = nullptr;

void Paint(HWND hwnd) {
  PAINTSTRUCT ps{};
  BeginPaint(hwnd, &ps);
  Follower& f = *g_follower;
  const RECT& r = ps.rcPaint;
  if (r.right > r.left && r.bottom > r.top) {
    f.context->GetUpdateRegion().AddRect({r.left, r.top, r.right, r.bottom});
    f.renderer->RenderStart(f.context);
    PanelScene::Draw(*f.renderer, f.art, {r.left, r.top, r.right - r.left, r.bottom - r.top});
    f.renderer->FillRect({f.square.left, f.square.top, kSide, kSide}, ColorT::FromARGB(0xFFFF0000), false);
    f.renderer->RenderFinish(f.context);
    f.context->GetUpdateRegion().Clear();
  }
  EndPaint(hwnd, &ps);
}

LRESULT FollowerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOUSEMOVE: {
      const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
      InvalidateRect(hwnd, &g_follower->square, FALSE);
      g_follower->square = RECT{x - kSide / 2, y - kSide / 2, x + kSide / 2, y + kSide / 2};
      InvalidateRect(hwnd, &g_follower->square, FALSE);
      return 0;
    }
    case WM_PAINT:
      Paint(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int x = argc > 2 ? std::atoi(argv[1]) : 0;
  const int y = argc > 2 ? std::atoi(argv[2]) : 0;
  Clock::UseRealTime();
  if (!Win32X11::OpenIfWanted()) return 2;
  ULONG_PTR gdiplus = 0;
  GdiplusStartupInput input;
  GdiplusStartup(&gdiplus, &input, nullptr);
  {
    auto follower = std::make_unique<Follower>();
    g_follower = follower.get();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &FollowerProc;
    wc.hCursor = LoadCursorW(nullptr, IDC_CROSS);
    wc.lpszClassName = u"TessaroPanelFollower";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, u"Panel follower", WS_POPUP | WS_SYSMENU, x, y,
                                PanelScene::kWidth, PanelScene::kHeight, nullptr, nullptr, nullptr, nullptr);
    follower->renderer->InitRenderContextInfo({0, 0, PanelScene::kWidth, PanelScene::kHeight}, hwnd, false,
                                              follower->context);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    g_follower = nullptr;
  }
  GdiplusShutdown(gdiplus);
  Win32X11::Close();
  return 0;
}
