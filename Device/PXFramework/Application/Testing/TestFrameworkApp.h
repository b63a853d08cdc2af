// An application object for tests: what it reports of the system (work
// area, pointer, keys, time, the system font) is set by the test; cursors
// are distinct fake handles per name; message boxes are recorded; no ini
// file is open.
//
//   PX::RCPtr<PX::TestFrameworkApp> app(new PX::TestFrameworkApp(factory));   // TheFrameworkApp
//   app->SetDefaultFontForTest(PX::LFont::Create(u"DejaVu Sans", 9, 0));
//   app->workArea = {0, 0, 1280, 1024};
//
// Only one exists at a time (it is TheFrameworkApp while it lives).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/Setstore.h"

namespace PX {

class TestFrameworkApp : public LFrameworkApp {
 public:
  explicit TestFrameworkApp(const RCPtr<LControlFactory>& factory,
                            const RCPtr<LStringTable>& frameworkStrings = nullptr);
  ~TestFrameworkApp() override;

  WString GetCompanyName() override { return u"Test Company"; }
  WString GetProductName() override { return u"Test Product"; }
  WString GetProductVersion() override { return u"1.0"; }
  WString GetSettingsVersion() override { return u"1"; }
  WString GetApplicationName() override { return applicationName; }
  WString GetMainControlName() override { return u"mainControl"; }
  HCURSOR GetCursor(const WString& name) override;
  std::uint32_t GetLCID() override { return 0x0409; }
  PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style) override;
  RectT<LONG> GetWorkArea() override { return workArea; }
  WString GetFolder(std::int32_t folderId) override;
  double GetTime() override { return milliseconds / 1000.0; }
  std::uint32_t GetTimeMilliseconds() override { return milliseconds; }
  PXRESULT GetSystemTime(std::int32_t (&out)[8]) override;
  PXRESULT GetKeyState(std::int32_t virtualKey, bool& down, bool& toggled) override;
  std::int32_t ShowMessageBox(const WString& text, const WString& caption, std::uint32_t flags) override;
  LSetstore& GetSetstore() override { return *m_setstore; }
  std::int32_t GetIniFile(std::int32_t fileId) override;
  PXRESULT CreateControl(RCPtr<LControl>& control, const WString& name) override;
  PXRESULT RunModalRootWindow(const RCPtr<LControl>& control, bool systemMenu) override;
  std::int32_t CreateRootWindow(RCPtr<LControl>& control, bool systemMenu, bool minimizeBox,
                                bool maximizeBox) override;
  std::int32_t ShowCursor(bool show) override;
  PXRESULT SetCursorPos(std::int32_t x, std::int32_t y) override;
  PointT<LONG> GetMousePosition() override;
  std::int32_t GetRendererType() override { return 1; }
  PXRESULT OnPowerBroadcast(IWindowOSServices* window, std::uint32_t event) override;
  PXRESULT CreateMainWindow(std::int32_t rendererType) override;
  void RunMessageLoop() override;

  void SetDefaultFontForTest(const RCPtr<LFont>& font) { SetDefaultFont(font); }

  WString applicationName = u"Test";
  RectT<LONG> workArea{0, 0, 1280, 1024};
  // The system pointer, in screen coordinates (used when no root window is active).
  PointT<LONG> screenMouse{0, 0};
  // Virtual keys held down.
  std::map<std::int32_t, bool> keysDown;
  std::uint32_t milliseconds = 0;
  WString systemFace = u"DejaVu Sans";
  float systemSize = 9.0f;
  std::int32_t systemStyle = 0;
  // "text|caption|flags" per message box shown.
  std::vector<std::string> messageBoxes;
  // Thrown from RunMessageLoop when set.
  bool messageLoopThrows = false;

 private:
  RCPtr<LSetstore> m_setstore;
  std::map<WString, HCURSOR> m_cursors;
};

}  // namespace PX
