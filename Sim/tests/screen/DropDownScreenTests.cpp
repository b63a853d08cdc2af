// The panel's drop-down lists on an X display (the test command's Xvfb):
// `tessaro-sim serve` hosts the machine and its device service, Tessaro
// runs on the display against it, and a panel of this process runs headless
// against the same service. Each drop-down the panel shows is opened on
// both by the same input, first by a click and then by the keyboard, and
// the display is compared, region by region, with the headless rendering
// of the same moment (channels within a tolerance, no stored pictures). The
// opened list must show each row it has room for whole, with its text and
// no scroll bar where the rows fit. Screenshots are kept in
// TESSARO_TEST_ARTIFACTS, else in the test's folder under dropdown/.
#include <gtest/gtest.h>


#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Controls/ComboBox.h"
#include "Controls/ListBox.h"
#include "HeadlessInput.h"
#include "HeadlessPanel.h"
#include "MainControl.h"
#include "PanelResources.h"
#include "PanelTestSupport.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "ServeProcess.h"
#include "XDriver.h"

namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;
using SimScreen::Artifacts;
using SimScreen::Region;
using SimScreen::ServeProcess;

// The combo boxes of a control tree that a user can reach: shown and enabled.
void ReachableCombos(PX::LControl& control, std::vector<PX::LComboBox*>& found) {
  if (!control.IsVisible(true) || !control.IsEnabled(true)) return;
  if (auto* combo = dynamic_cast<PX::LComboBox*>(&control)) {
    found.push_back(combo);
    return;
  }
  const auto& children = control.GetChildren();
  for (std::uint32_t i = 0; i < children.GetCount(); ++i) ReachableCombos(*children.GetAt(i), found);
}

int Brightness(std::uint32_t argb) { return ((argb >> 16) & 0xff) + ((argb >> 8) & 0xff) + (argb & 0xff); }

// Pixel rows of the region with text: pixels far from the brightness of the
// region's right end, where a left-aligned row text never reaches.
std::vector<int> InkRows(const Win32Window::Image& image, const RECT& r) {
  std::vector<int> rows;
  for (int y = r.top; y < r.bottom; ++y) {
    const int background = Brightness(image.At(r.right - 2, y));
    for (int x = r.left; x < r.right - 2; ++x) {
      if (std::abs(Brightness(image.At(x, y)) - background) > 150) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

class DropDownsOnScreen : public SimScreen::HeadlessPanelTest {
 protected:
  void SetUp() override {
    m_prefix = GetParam() == PX::kRendererOpenGL ? "dropdown-gl-" : "dropdown-";
    PX::LGLRenderer::Register();
  }

  // The headless panel, with the keyboard focus.
  void OpenHeadless() {
    ASSERT_NO_FATAL_FAILURE(OpenHeadlessPanel());
    Win32Headless::Focus(Headless(), true);
  }

  HWND Headless() const { return m_app->GetMainWindow()->GetSafeHwnd(); }

  bool PumpUntil(const std::function<bool()>& done) {
    const auto until = Clock_::now() + 20s;
    for (;;) {
      Pump();
      if (done()) return true;
      if (Clock_::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  Win32Window::Image Rendering() {
    Pump();
    m_app->GetMainWindow()->UpdateWindow();
    Win32Window::Image image;
    EXPECT_TRUE(Win32Window::CaptureWindow(Headless(), &image));
    return image;
  }

  // The display against `expected`, region by region (see
  // SimScreen::ExpectOnScreen), the images kept under `name`; returns the
  // last screenshot.
  Win32Window::Image ExpectOnScreen(XDriver::Driver& driver, unsigned long window, const Win32Window::Image& expected,
                                    const std::vector<std::pair<std::string, RECT>>& regions, const std::string& name) {
    return SimScreen::ExpectOnScreen(driver, window, expected, regions, Artifacts("dropdown") + m_prefix + name, name);
  }

  // A key pressed and let go on both panels.
  void Key(XDriver::Driver& driver, std::uint32_t keysym) {
    ASSERT_TRUE(driver.Key(keysym, true));
    ASSERT_TRUE(driver.Key(keysym, false));
    driver.Sync();
    Win32Headless::Type(Headless(), keysym);
  }

  // The opened list on the display against the headless one: the list and
  // its combo box alike, and every row it has room for whole and holding
  // its item's text.
  void ExpectOpenedList(XDriver::Driver& driver, unsigned long window, PX::LComboBox& combo, const std::string& name) {
    PX::LListBox& list = *combo.GetListBox();
    ASSERT_TRUE(list.IsVisible(true)) << name << ": the list did not open";
    const std::int32_t h = list.GetItemHeight();
    const PX::RectT<double> viewport = list.GetClientSizeRect();
    EXPECT_FALSE(list.IsScrollbarUsable(0)) << name << ": a horizontal bar over rows that fill the width";
    const std::int32_t rows = static_cast<std::int32_t>(viewport.height) / h;
    const std::int32_t shown = std::min(list.GetItemCount() - list.GetTopIndex(), rows);
    EXPECT_GE(shown, std::min(list.GetItemCount(), 1)) << name << ": no whole row in " << viewport.height << " pixels";
    EXPECT_EQ(list.IsScrollbarUsable(1), list.GetItemCount() > rows) << name;
    std::vector<std::pair<std::string, RECT>> regions = {{"combo", Region(combo)}, {"list", Region(list)}};
    for (std::int32_t k = 0; k < shown; ++k) {
      PX::LListBoxItem* row = list.GetItemControl(k);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(PanelTest::Narrow(row->GetText()), PanelTest::Narrow(list.GetItemText(list.GetTopIndex() + k)));
      regions.push_back({"row" + std::to_string(k), Region(*row)});
    }
    const Win32Window::Image actual = ExpectOnScreen(driver, window, Rendering(), regions, name);
    // Each row's text is on the screen, whole: ink inside the row, not on
    // its top or bottom pixel row (a cut text touches the edge).
    for (std::int32_t k = 0; k < shown; ++k) {
      const RECT r = Region(*list.GetItemControl(k));
      const std::vector<int> ink = InkRows(actual, r);
      EXPECT_GE(ink.size(), 5u) << name << ": row " << k << " shows no text";
      if (!ink.empty()) {
        EXPECT_GT(ink.front(), r.top) << name << ": row " << k << "'s text is cut at the top";
        EXPECT_LT(ink.back(), r.bottom - 1) << name << ": row " << k << "'s text is cut at the bottom";
      }
    }
  }

  std::string m_prefix;
};

TEST_P(DropDownsOnScreen, EachDropDownOpenedByClickOrKeyShowsItsRowsWholeAndNoBarWhereTheyFit) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  Clock::UseRealTime();
  unsetenv("TESSARO_HEADLESS");
  setenv("PX_LOG_MESSAGE_BOXES", "1", 1);
  const std::string machine = m_folders.Root() + "/machine";
  ServeProcess serve(machine, m_folders.Root() + "/serve.err");
  ASSERT_TRUE(serve.Started());
  std::size_t at = 0;
  ASSERT_NE(serve.WaitFor("ready", at), "") << serve.Report();
  setenv("PX_MACHINE_HIVE", (machine + "/machine.hive").c_str(), 1);
  const std::string mutexes = std::getenv("PX_MUTEX_DIR"), windows = std::getenv("PX_WINDOW_DIR");

  // The headless panel first (it writes the renderer setting both read),
  // with the device's clock list in its drop-down.
  OpenHeadless();
  std::vector<PX::LComboBox*> combos;
  ASSERT_TRUE(PumpUntil([&] {
    combos.clear();
    ReachableCombos(*m_main, combos);
    if (combos.empty()) return false;
    for (PX::LComboBox* combo : combos) {
      if (combo->GetItemCount() == 0) return false;
    }
    return true;
  })) << "no drop-down with items";

  // The panel on the display, with the test's own instance folders.
  XDriver::Driver driver;
  const std::string panelClass = PanelTest::Narrow(PX::GetWindowClassName());
  const std::vector<unsigned long> others = driver.AllByClass(panelClass);
  setenv("PX_MUTEX_DIR", mutexes.c_str(), 1);
  setenv("PX_WINDOW_DIR", windows.c_str(), 1);
  PanelTest::ProgramProcess program({}, false);
  ASSERT_TRUE(program.Started());
  const unsigned long window = driver.FindByClass(panelClass, 30s, others);
  ASSERT_NE(window, 0u) << "the panel's window did not appear";
  const RECT whole{0, 0, 324, 200};
  ExpectOnScreen(driver, window, Rendering(), {{"window", whole}}, "closed");

  const POINT origin = driver.Origin(window);
  for (std::size_t n = 0; n < combos.size(); ++n) {
    PX::LComboBox& combo = *combos[n];
    const std::string name = "combo" + std::to_string(n);
    const RECT r = Region(combo);
    const POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};

    // By a click: the pointer stays over the combo box on both.
    driver.MoveTo(origin.x + at.x, origin.y + at.y);
    driver.Sync();
    driver.Click();
    driver.Sync();
    Win32Headless::MovePointer(Headless(), at.x, at.y);
    Win32Headless::Click(Headless(), at.x, at.y);
    ASSERT_TRUE(PumpUntil([&] { return combo.IsDropDownOpen(); })) << name << ": a click did not open it";
    ExpectOpenedList(driver, window, combo, name + "-click");

    Key(driver, Keysym::Escape);
    ASSERT_TRUE(PumpUntil([&] { return !combo.IsDropDownOpen(); })) << name << ": Escape did not close it";
    ExpectOnScreen(driver, window, Rendering(), {{"window", whole}}, name + "-closed");

    // By the keyboard: Tab to the combo box (as many presses as the
    // headless panel needs), then Down.
    for (int presses = 0; presses < 20 && !combo.HasFocus(); ++presses) {
      Key(driver, Keysym::Tab);
      Pump();
    }
    ASSERT_TRUE(combo.HasFocus()) << name << ": Tab never reaches it";
    Key(driver, Keysym::Down);
    ASSERT_TRUE(PumpUntil([&] { return combo.IsDropDownOpen(); })) << name << ": Down did not open it";
    ExpectOpenedList(driver, window, combo, name + "-key");
    Key(driver, Keysym::Escape);
    ASSERT_TRUE(PumpUntil([&] { return !combo.IsDropDownOpen(); })) << name;
    ExpectOnScreen(driver, window, Rendering(), {{"window", whole}}, name + "-closed-again");
  }

  driver.AskToClose(window);
  int code = 0;
  EXPECT_TRUE(program.WaitForExit(code));
}

INSTANTIATE_TEST_SUITE_P(Renderers, DropDownsOnScreen, ::testing::Values(PX::kRendererGdiPlus, PX::kRendererOpenGL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == PX::kRendererOpenGL ? "OpenGL" : "GdiPlus");
                         });

}  // namespace
