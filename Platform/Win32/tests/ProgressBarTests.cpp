/*
 * Sends a progress bar the messages that set its range, position and colour, then reads the
 * painted pixels back. One test uses the bar alone as a popup; the other makes it a child and
 * reads the parent's pixels, where the bar has to show over the parent's painting. FillProc gives
 * the parent one flat colour, so a pixel tells which window drew it. UpdateWindow has to run
 * before ReadPixels for the painting to be there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "CommCtrl.h"
#include "WinUser.h"

namespace {

TEST(ProgressBar, KeepsItsRangePositionAndColourAndPaintsTheFilledPart) {
  InitCommonControls();
  InitCommonControls();
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 4, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(bar, nullptr);
  // Returns the range in force before, here the default of 0 to 100, with the upper limit in the
  // high word.
  EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 200)), MAKELPARAM(0, 100));
  EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 50, 0), 0);
  // A set returns the position before it, so the 500 shows only in the next query, cut to 200.
  EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 500, 0), 50);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 200);  // kept within the range
  PBRANGE range{};
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 0);
  EXPECT_EQ(range.iHigh, 200);
  SendMessageW(bar, PBM_SETPOS, 50, 0);
  EXPECT_EQ(SendMessageW(bar, PBM_SETBARCOLOR, 0, RGB(255, 0, 0)), static_cast<LRESULT>(CLR_DEFAULT));
  UpdateWindow(bar);
  int width = 0;
  const std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(bar, &width);
  ASSERT_FALSE(pixels.empty());
  // 50 of 200 over 100 pixels fills 25, columns 0 to 24; the checks at 24 and 26 stand on either
  // side of the edge.
  EXPECT_EQ(pixels[0], 0xFFFF0000u);              // a quarter filled, in red
  EXPECT_EQ(pixels[width / 4 - 1], 0xFFFF0000u);
  EXPECT_EQ(pixels[width / 4 + 1], 0xFFE0E0E0u);  // the ground
  DestroyWindow(bar);
}

// A window that fills its client area with one colour each time it paints.
LRESULT FillProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_PAINT) return DefWindowProcW(window, message, wParam, lParam);
  PAINTSTRUCT paint{};
  BeginPaint(window, &paint);
  {
    // The inner scope ends the hold before EndPaint runs.
    Win32Window::PixelHold hold(window);
    const Win32Window::PixelStore& s = hold.store;
    for (int y = 0; y < s.height; ++y) {
      // The stride is in bytes, so the row is found on a byte pointer.
      auto* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(s.pixels) + y * s.stride);
      std::fill(row, row + s.width, 0xFF804020u);
    }
  }
  EndPaint(window, &paint);
  return 0;
}

TEST(ProgressBar, AsAChildItShowsInItsWindowsPictureAndStaysOverItsParentsPainting) {
  InitCommonControls();
  WNDCLASSW wc{};
  wc.lpfnWndProc = &FillProc;
  wc.lpszClassName = u"ProgressBarParent";
  RegisterClassW(&wc);
  HWND parent = CreateWindowExW(0, u"ProgressBarParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 50, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  // At x 10, y 20, 60 x 10, half filled; a hidden one beside it shows nothing.
  HWND bar = CreateWindowExW(0, PROGRESS_CLASSW, u"", WS_CHILD | WS_VISIBLE, 10, 20, 60, 10, parent, nullptr, nullptr,
                             nullptr);
  HWND hidden = CreateWindowExW(0, PROGRESS_CLASSW, u"", WS_CHILD, 75, 20, 20, 10, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(hidden, nullptr);
  // In the default range of 0 to 100 this fills 30 of the 60 pixels: x 10 to 39 filled, 40 to 69
  // ground.
  SendMessageW(bar, PBM_SETPOS, 50, 0);
  SendMessageW(hidden, PBM_SETPOS, 100, 0);
  UpdateWindow(parent);
  UpdateWindow(bar);
  UpdateWindow(hidden);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "the bar painted last" : "the parent painted again after the bar");
    int width = 0;
    const std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(parent, &width);
    ASSERT_EQ(width, 100);
    auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; };
    EXPECT_EQ(at(5, 5), 0xFF804020u);    // the parent's own
    EXPECT_EQ(at(10, 20), 0xFF3366CCu);  // the filled half
    EXPECT_EQ(at(39, 29), 0xFF3366CCu);
    EXPECT_EQ(at(40, 20), 0xFFE0E0E0u);  // the ground
    EXPECT_EQ(at(69, 29), 0xFFE0E0E0u);
    EXPECT_EQ(at(70, 20), 0xFF804020u);  // beside it and below it, the parent again
    EXPECT_EQ(at(10, 30), 0xFF804020u);
    EXPECT_EQ(at(80, 25), 0xFF804020u);  // the hidden one is not there
    // Paints the parent alone, so the second pass fails if its fill covers the bar.
    InvalidateRect(parent, nullptr, FALSE);
    UpdateWindow(parent);
  }
  DestroyWindow(parent);
}

}  // namespace
