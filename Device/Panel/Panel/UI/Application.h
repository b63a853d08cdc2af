// The control panel's application class: its settings files, its renderer
// choice and command line, its folders and cursors, its five control
// classes and the device engine.
//
//   RCPtr<LApplication> app(new LApplication(factory, frameworkStrings, GetCommandLineW()));
//   app->ParseCommandLine(commandLine);           // "-renderer_gdi" / "/renderer_gdi"
//   app->RunApplicationStartup();                 // classes, engine
//   app->CreateMainWindow(app->GetRendererType());
//
// Settings: "AppSettings.ini" in the machine-wide data folder (id 0; its
// "RendererType") and "UserSettings.ini" in the user's (id 1), opened on
// first use; without the data folder there is no file (GetIniFile answers
// 0) and the defaults hold. The renderer type is read once per process; a
// value that names no renderer (anything but 0, 1 and 2) is taken as 1,
// GDI+. A renderer switch the settings refuse is reported to the debug
// output.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "Common/ApplicationBaseWin.h"
#include "RootModuleEngine.h"

namespace PX {

class LApplication : public LApplicationBase<LApplication> {
 public:
  LApplication(const RCPtr<LControlFactory>& factory, const RCPtr<LStringTable>& frameworkStrings,
               const WString& commandLine);
  ~LApplication() override;

  WString GetSettingsVersion() override { return WString(u"1_0_0"); }
  WString GetMainControlName() override { return WString(u"mainControl"); }
  HCURSOR GetCursor(const WString& name) override;
  WString GetFolder(std::int32_t folderId) override;
  std::int32_t GetIniFile(std::int32_t fileId) override;
  std::int32_t GetRendererType() override;
  std::int32_t ParseCommandLine(const WString& commandLine) override;
  PXRESULT RunApplicationStartup() override;
  bool CanExit() override;

  const RCPtr<LRootModuleEngine>& GetRootModuleEngine() const { return m_engine; }

  // Whether the command line holds the token "renderer_gdi" after a "-" or
  // "/" (tokens end at the next "-", "/" or space).
  static bool HasRendererSwitch(const WString& commandLine);
  // The renderer type a "RendererType" value stands for.
  static std::int32_t RendererTypeFromSetting(std::int32_t value);
  // Forgets the renderer type read before, so that the next GetRendererType
  // reads the file again, as a new start of the program does (for tests
  // that start the program several times in one process).
  static void ForgetRendererType();

 private:
  RCPtr<LRootModuleEngine> m_engine;
  std::int32_t m_appSettingsFile = 0;
  std::int32_t m_userSettingsFile = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LApplication, "class PX::LApplication");
