// The framework's application object: one per process, reached through
// TheFrameworkApp. It owns the control factory, the list of root windows,
// the framework and application string tables, the default (skin) font,
// the application-wide hot keys and the clipboard, and it runs the start-up
// (control classes, hot keys, clipboard, skin), the idle-time notification
// processing, the main loop and the exit request. What depends on the operating system or the product (names,
// folders, ini files, windows, cursors, time, message boxes) is pure here
// and supplied by the application class.
//
//   class LApplication : public PX::LFrameworkApp { ... the pure operations ... };
//   PX::RCPtr<LApplication> app(new LApplication(factory, frameworkStrings, commandLine));
//   PX::TheFrameworkApp->AddRootWindow(root);              // done by the native window
//   while (PX::TheFrameworkApp->ProcessNotifications(true)) {}
//
// Threads: user-interface thread only; other threads reach the application
// by posting to the "application" notification centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Application/GlobalHotKeyManager.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/StringTable.h"
#include "Notification/NotificationClient.h"
#include "ObjectBase/RefCountedObject.h"
#include "Renderer/Font.h"
#include "Renderer/Renderer.h"
#include "System/Clipboard.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

class LSetstore;
class LStatusBar;

class LFrameworkApp : public LNotificationClient, private IClipboardHost {
 public:
  // Takes the application string table ("|" and the application name) from
  // the factory, becomes TheFrameworkApp and makes the hot-key manager,
  // which posts to the "application" centre, and the clipboard.
  LFrameworkApp(const RCPtr<LControlFactory>& controlFactory, const RCPtr<LStringTable>& frameworkStrings,
                const std::string& commandLine);
  // Releases the notification centres (a later lookup makes new ones),
  // switches notification pooling off and clears TheFrameworkApp.
  ~LFrameworkApp() override;

  // The exit request "NID_APP_EXIT_REQ": sets exiting and asks every root
  // window but the first, from the last down, to close with 0. Other ids
  // are ignored. 0.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override;

  virtual std::int32_t ParseCommandLine(const WString& commandLine);
  virtual std::int32_t OnCommandLineAfterStart(const WString& commandLine);
  // A command line handed over by another instance of the program.
  virtual std::int32_t ReceiveCommandLine(const WString& commandLine);
  // Draws the first root window, runs the message loop (an exception that
  // escapes it shows STARTUP_ERROR and posts the exit request) and a last
  // idle pass; what that pass returns.
  virtual bool RunMainLoop();
  virtual bool IsExiting() const { return m_exiting; }
  virtual WString GetCompanyName() = 0;
  virtual WString GetProductName() = 0;
  virtual WString GetProductVersion() = 0;
  virtual WString GetSettingsVersion() = 0;
  virtual WString GetApplicationName() = 0;
  virtual WString GetMainControlName() = 0;
  // The application's cursor of that name (one of the cursor-name constants).
  virtual HCURSOR GetCursor(const WString& name) = 0;
  // The process's status bar (see SetProcessStatusBar); null while none is
  // set, as in the control panel, which shows no status line.
  virtual RCPtr<LStatusBar> GetStatusBar();
  virtual std::uint32_t GetLCID() = 0;
  // The system's user-interface font: face, size in points, style bits.
  virtual PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style) = 0;
  // The desktop work area.
  virtual RectT<LONG> GetWorkArea() = 0;
  virtual WString GetFolder(std::int32_t folderId) = 0;
  // The renderer of the first root window; null without one.
  virtual RCPtr<LMeasurementRenderer> GetMeasurementRenderer();
  // "CurrentSkinIndex" of the user ini file; 0 without one.
  virtual std::int32_t GetCurrentSkinIndex();
  // Makes the skin current (the default font from the system font and the
  // skin's font), applies it to every root window's tree and stores the
  // index in the user ini file when that is open. 0, or 1 when the file
  // refused the index (the skin is shown but not kept; the debug output says
  // why). E_FAIL for an index outside the skins; a failing GetSystemFont
  // throws its failed result.
  virtual PXRESULT SetSkin(std::int32_t index);
  // Monotonic seconds.
  virtual double GetTime() = 0;
  // The system's millisecond timer.
  virtual std::uint32_t GetTimeMilliseconds() = 0;
  std::uint32_t GetMilliseconds() { return GetTimeMilliseconds(); }
  // Year, month, day of week, day, hour, minute, second, millisecond.
  virtual PXRESULT GetSystemTime(std::int32_t (&out)[8]) = 0;
  virtual PXRESULT GetKeyState(std::int32_t virtualKey, bool& down, bool& toggled) = 0;
  virtual std::int32_t ShowMessageBox(const WString& text, const WString& caption, std::uint32_t flags) = 0;
  // The window's index; a window already listed is not added again.
  virtual std::int32_t AddRootWindow(const RCPtr<LRootWindow>& rootWindow);
  // 0; a negative result for a window that is not listed.
  virtual PXRESULT RemoveRootWindow(const RCPtr<LRootWindow>& rootWindow);
  const LSetstore& GetSetstore() const { return const_cast<LFrameworkApp*>(this)->GetSetstore(); }
  virtual LSetstore& GetSetstore() = 0;
  // The ini file's handle (0 the application's, 1 the user's); 0 when it is not open.
  virtual std::int32_t GetIniFile(std::int32_t fileId) = 0;
  virtual PXRESULT CreateControl(RCPtr<LControl>& control, const WString& name) = 0;
  virtual PXRESULT RunModalRootWindow(const RCPtr<LControl>& control, bool systemMenu) = 0;
  virtual std::int32_t CreateRootWindow(RCPtr<LControl>& control, bool systemMenu, bool minimizeBox,
                                        bool maximizeBox) = 0;
  virtual std::int32_t ShowCursor(bool show) = 0;
  virtual PXRESULT SetCursorPos(std::int32_t x, std::int32_t y) = 0;
  // The pointer in screen coordinates: the active root window's, else the system's.
  virtual PointT<LONG> GetMousePosition();
  // Bits 1 left, 2 middle, 4 right: the active root window's, else from GetKeyState.
  virtual std::uint32_t GetMouseButtons();
  // Drains every notification centre, then each root window's queue from
  // the last to the first; whether work remains.
  virtual bool ProcessNotifications(bool idle);
  virtual std::int32_t GetRendererType() = 0;
  virtual PXRESULT OnPowerBroadcast(IWindowOSServices* window, std::uint32_t event) = 0;
  virtual PXRESULT CreateMainWindow(std::int32_t rendererType) = 0;
  // Pooling on, the framework's control classes, the application hot keys
  // ("GHK"), the clipboard, the skin (the stored index, limited to the
  // skins there are). E_FAIL when any of it throws or there is no skin;
  // else 0.
  virtual PXRESULT RunApplicationStartup();
  virtual void OnBeforeMainLoop() {}
  virtual void RunMessageLoop() = 0;
  // Releases the factory, the hot keys and the clipboard; 0.
  virtual PXRESULT RunApplicationShutdown();

  // The last root window whose native window is active; null when none is.
  RCPtr<LRootWindow> GetActiveRootWindow() const;
  // Shows a text in the status bar: at once (the window repainted before
  // the call returns) or posted for the next idle tick; what the status bar
  // answers. ResetStatusText shows the bar's own label text again. E_FAIL
  // without a first root window or without a status bar.
  PXRESULT SetStatusText(const WString& text, bool immediate);
  PXRESULT ResetStatusText(bool immediate);
  std::uint32_t GetRootWindowCount() const { return static_cast<std::uint32_t>(m_rootWindows.size()); }
  // Null for an index outside the list.
  RCPtr<LRootWindow> GetRootWindow(std::uint32_t index) const;
  const RCPtr<LControlFactory>& GetControlFactory() const { return m_controlFactory; }
  const RCPtr<LStringTable>& GetFrameworkStrings() const { return m_frameworkStrings; }
  const RCPtr<LStringTable>& GetApplicationStrings() const { return m_applicationStrings; }
  const RCPtr<LGlobalHotKeyManager>& GetHotKeyManager() const { return m_hotKeys; }
  // Null after the shutdown.
  const RCPtr<LClipboard>& GetClipboard() const { return m_clipboard; }
  // The skin's font; null before a skin is set.
  const RCPtr<LFont>& GetDefaultFont() const { return m_defaultFont; }
  const std::string& GetCommandLine() const { return m_commandLine; }

  PXRESULT ReleaseCircularReferences() override;

 protected:
  // The class registration of the start-up: registers the framework's
  // control classes with the factory, in the order of their table; a
  // negative result fails the start-up (failedRow: the table row that
  // failed).
  virtual PXRESULT RegisterFrameworkControlClasses(std::size_t& failedRow);
  void SetDefaultFont(const RCPtr<LFont>& font) { m_defaultFont = font; }

 private:
  RCPtr<LControlFactory> m_controlFactory;
  std::string m_commandLine;
  std::vector<RCPtr<LRootWindow>> m_rootWindows;
  RCPtr<LStringTable> m_frameworkStrings;
  RCPtr<LStringTable> m_applicationStrings;
  bool m_exiting = false;
  RCPtr<LFont> m_defaultFont;
  RCPtr<LGlobalHotKeyManager> m_hotKeys;
  RCPtr<LClipboard> m_clipboard;

  // IClipboardHost: the first root window's native window, and the edit
  // target of the active root window's focus control.
  HWND GetClipboardWindow() override;
  bool CanPerformEdit(std::int32_t code) override;
  PXRESULT PerformEdit(std::int32_t code) override;
  RCPtr<LControl> FindEditTarget() const;
};

// The process's application object; null while there is none.
extern LFrameworkApp* TheFrameworkApp;

// Sets the status bar that GetStatusBar answers for the whole process (null
// clears it). Whoever sets one clears it before the status bar goes.
void SetProcessStatusBar(const RCPtr<LStatusBar>& statusBar);

// The modifier keys held now: Ctrl 0x1, Shift 0x8, Alt 0x40 (0 without an
// application).
std::uint32_t GetKeyModifiers();

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFrameworkApp, "class PX::LFrameworkApp");
