// A fixture for the screen suites of tessaro-sim: the panel of this
// process, headless, beside the one on the display. Run once per renderer
// ("RendererType": 1 GDI+, 0 OpenGL, the test's parameter), both panels
// with the same one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "MainControl.h"
#include "PanelTestSupport.h"

namespace SimScreen {

class HeadlessPanelTest : public PanelTest::PanelFixture, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    if (m_app != nullptr) {
      m_app->RunApplicationShutdown();
      m_app = nullptr;
    }
  }

  // Opens the headless panel with its main control shown, as another
  // instance than the one on the display: its own mutex and published
  // windows (PX_MUTEX_DIR and PX_WINDOW_DIR are left pointing there).
  void OpenHeadlessPanel() {
    const std::string own = m_folders.Root() + "/headless";
    std::filesystem::create_directories(own + "/w");
    setenv("PX_MUTEX_DIR", own.c_str(), 1);
    setenv("PX_WINDOW_DIR", (own + "/w").c_str(), 1);
    ASSERT_TRUE(Start());
    WriteAppSetting(u"RendererType", GetParam());
    m_app = NewApplication();
    ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
    ASSERT_EQ(m_app->GetRendererType(), GetParam());
    ASSERT_EQ(m_app->CreateMainWindow(m_app->GetRendererType()), S_OK);
    ASSERT_EQ(m_app->GetRootWindow(0)->LoadContentControl(u"mainControl"), S_OK);
    m_main = dynamic_cast<PX::LMainControl*>(m_app->GetRootWindow(0)->GetContentControl().Get());
    ASSERT_NE(m_main, nullptr);
    m_app->GetMainWindow()->ShowWindow(SW_SHOW);
    m_app->GetMainWindow()->UpdateWindow();
  }

  // Runs the headless panel's notifications and the thread's messages.
  void Pump() {
    for (int i = 0; i < 8 && m_app->ProcessNotifications(true); ++i) {
    }
    PanelTest::ProgramProcess::PumpMessages();
  }

  PX::RCPtr<PX::LApplication> m_app;
  PX::LMainControl* m_main = nullptr;
};

}  // namespace SimScreen
