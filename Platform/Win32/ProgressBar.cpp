// The progress bar of the common controls.
#include <algorithm>
#include <mutex>

#include "CommCtrl.h"

namespace {

// One per window, owned through GWLP_USERDATA from WM_NCCREATE until WM_NCDESTROY.
struct Bar {
  int low = 0;
  int high = 100;
  int position = 0;
  COLORREF color = CLR_DEFAULT;
};

constexpr COLORREF kDefaultBar = RGB(0x33, 0x66, 0xCC);
constexpr std::uint32_t kGround = 0xFFE0E0E0;  // opaque ARGB

Bar* BarOf(HWND window) { return reinterpret_cast<Bar*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// COLORREF keeps red in the low byte, so red and blue swap places: 0x00CC6633 becomes 0xFF3366CC.
std::uint32_t Argb(COLORREF color) {
  return 0xFF000000u | (color & 0xFF) << 16 | (color & 0xFF00) | (color >> 16 & 0xFF);
}

void Paint(HWND window, const Bar& bar) {
  PAINTSTRUCT paint{};
  // BeginPaint and EndPaint run even when the pixels cannot be held; otherwise the window would
  // stay invalid and WM_PAINT would keep coming.
  BeginPaint(window, &paint);
  {
    Win32Window::PixelHold hold(window);
    if (hold) {
      const Win32Window::PixelStore& s = hold.store;
      // 64-bit arithmetic keeps width times position from overflowing. With width 200, range 0 to
      // 100 and position 25, 50 pixels are filled; an empty or reversed range fills none.
      const long long span = static_cast<long long>(bar.high) - bar.low;
      const int filled =
          span <= 0 ? 0 : static_cast<int>(static_cast<long long>(s.width) * (bar.position - bar.low) / span);
      const std::uint32_t fill = Argb(bar.color == CLR_DEFAULT ? kDefaultBar : bar.color);
      for (int y = 0; y < s.height; ++y) {
        // The stride counts bytes, hence the step through a byte pointer.
        auto* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(s.pixels) + y * s.stride);
        std::fill(row, row + filled, fill);
        std::fill(row + filled, row + s.width, kGround);
      }
    }
  }
  EndPaint(window, &paint);
}

LRESULT ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Bar* bar = BarOf(window);
  switch (message) {
    case WM_NCCREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new Bar));
      break;
    case WM_NCDESTROY:
      delete bar;
      // Cleared so that a later message finds null instead of the freed Bar.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
    case WM_PAINT:
      if (bar != nullptr) {
        Paint(window, *bar);
        return 0;
      }
      break;
    case PBM_SETRANGE:
      if (bar != nullptr) {
        // Low limit in the low word, high limit in the high word: 0 to 100 gives 0x00640000.
        const LRESULT previous = MAKELPARAM(bar->low, bar->high);
        bar->low = LOWORD(static_cast<ULONG_PTR>(lParam));
        bar->high = HIWORD(static_cast<ULONG_PTR>(lParam));
        // std::clamp requires its lower bound not to exceed the upper; the max ensures that, so a
        // range of 50 to 10 puts the position at 50.
        bar->position = std::clamp(bar->position, bar->low, std::max(bar->low, bar->high));
        InvalidateRect(window, nullptr, FALSE);
        return previous;
      }
      return 0;
    case PBM_SETPOS:
      if (bar != nullptr) {
        const LRESULT previous = bar->position;
        bar->position = std::clamp(static_cast<int>(wParam), bar->low, std::max(bar->low, bar->high));
        InvalidateRect(window, nullptr, FALSE);
        return previous;
      }
      return 0;
    case PBM_SETBARCOLOR:
      if (bar != nullptr) {
        const LRESULT previous = static_cast<LRESULT>(bar->color);
        bar->color = static_cast<COLORREF>(lParam);
        InvalidateRect(window, nullptr, FALSE);
        return previous;
      }
      return 0;
    case PBM_GETPOS:
      return bar != nullptr ? bar->position : 0;
    case PBM_GETRANGE:
      if (bar == nullptr) return 0;
      if (lParam != 0) *reinterpret_cast<PBRANGE*>(lParam) = PBRANGE{bar->low, bar->high};
      // A nonzero wParam asks for the low limit, zero for the high one.
      return wParam != 0 ? bar->low : bar->high;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void InitCommonControls() {
  static std::once_flag once;
  // Repeated or concurrent calls register the class just once.
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ProgressProc;
    wc.lpszClassName = PROGRESS_CLASSW;
    RegisterClassW(&wc);
  });
}
