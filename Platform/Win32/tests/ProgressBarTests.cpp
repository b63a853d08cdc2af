#include <gtest/gtest.h>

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
  EXPECT_EQ(SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 200)), MAKELPARAM(0, 100));
  EXPECT_EQ(SendMessageW(bar, PBM_SETPOS, 50, 0), 0);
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
  EXPECT_EQ(pixels[0], 0xFFFF0000u);              // a quarter filled, in red
  EXPECT_EQ(pixels[width / 4 - 1], 0xFFFF0000u);
  EXPECT_EQ(pixels[width / 4 + 1], 0xFFE0E0E0u);  // the ground
  DestroyWindow(bar);
}

}  // namespace
