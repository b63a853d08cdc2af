// The panel program's application object and the operating-system side of
// its application class.
//
// MFCFrameworkApp<APP> is the program's MFC application object (one static
// instance): it starts GDI+, loads the string tables and skins from the
// resources, keeps the program to one instance, reads the debug switches,
// then creates the application class APP, runs its start-up, its main window
// and its message pump, and shuts it down:
//
//   PX::MFCFrameworkApp<PX::LApplication> theApp;
//   int main() { return PX::FrameworkWinMain(theApp, nullptr, nullptr, GetCommandLineW(), SW_SHOW, -1); }
//
// LApplicationBase<APP> is the base of APP: the main window and the other
// root windows, the window placement, the message loop, the 1 ms timer
// resolution, the exit request and the answers the framework asks of the
// system (names from the version block, folders, time, cursors, fonts).
//
// The windows are OSWindow objects, which delete themselves when their
// window is destroyed; the application keeps their pointers registered with
// them (cleared then). When the main window goes, the MFC main-window
// pointer is cleared, and a main window closed while the message pump runs
// and no exit was requested (a WM_CLOSE from another program) ends the pump.
//
// With a splash picture among the resources (SPLASH_PNG, "::/Splash.png"),
// a splash screen with a moving bar shows from the start of InitApplication
// until the main window is up; the shipped resources have none.
//
// Failures of the start-up end in the start-up error box and exit code -1;
// so do the failures of creating the main window and its content, after the
// application class has been shut down. The start-up results of
// IsQuietStartupResult end the program with 1 and no box.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/Cursors.h"
#include "Application/FrameworkApp.h"
#include "Application/OSWindow.h"
#include "Application/Setstore.h"
#include "Application/SplashThread.h"
#include "Application/SystemFont.h"
#include "CommCtrl.h"
#include "ControlBase/ControlFactory.h"
#include "Notification/Notification.h"
#include "ObjectBase/Exception.h"
#include "ProcessEnv.h"
#include "ProductRegistry.h"
#include "ShlObj.h"
#include "StartupSupport.h"
#include "System/FileUtilities.h"
#include "System/ResourceModule.h"
#include "Utilities/Graphics/Bitmap.h"
#include "TimeApi.h"
#include "Version.h"
#include "SystemLanguage.h"
#include "Windows.h"
#include "afxwin.h"

namespace PX {

template <class APP>
class MFCFrameworkApp;

template <class APP>
class LApplicationBase : public LFrameworkApp {
 public:
  LApplicationBase(const RCPtr<LControlFactory>& factory, const RCPtr<LStringTable>& frameworkStrings,
                   const WString& commandLine)
      : LFrameworkApp(factory, frameworkStrings, std::string(commandLine.ToUTF8().GetData())),
        m_lastTickMs(timeGetTime()),
        m_setstore(new LSetstore) {
    m_setstore->Load(WString());
  }

  // The windows still open are destroyed (each deletes itself).
  ~LApplicationBase() override {
    for (OSWindow*& other : m_otherWindows) {
      if (other != nullptr) CloseWindowObject(other);
    }
    m_otherWindows.clear();
    if (m_mainWindow != nullptr) CloseWindowObject(m_mainWindow);
    m_setstore = nullptr;
  }

  // A root window leaving: when it is the MFC main window's, that pointer
  // is cleared, and the pump ends unless an exit is under way already.
  PXRESULT RemoveRootWindow(const RCPtr<LRootWindow>& rootWindow) override {
    if (rootWindow != nullptr && rootWindow->GetOSWindow() != nullptr) {
      MFCFrameworkApp<APP>* app = Mfc();
      if (app != nullptr && app->m_pMainWnd != nullptr &&
          dynamic_cast<CWnd*>(rootWindow->GetOSWindow()) == app->m_pMainWnd) {
        app->m_pMainWnd = nullptr;
        if (m_pumpRunning && !IsExiting()) PostQuitMessage(0);
      }
    }
    return LFrameworkApp::RemoveRootWindow(rootWindow);
  }

  // The exit request: when CanExit agrees, the other windows are asked to
  // close, the main window to close and the message pump to end.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    if (notification != nullptr && notification->GetID() == GetNotificationID(u"NID_APP_EXIT_REQ")) {
      if (!CanExit()) return S_OK;
      LFrameworkApp::ReceiveNotification(source, notification);
      if (m_mainWindow != nullptr && m_mainWindow->GetSafeHwnd() != nullptr) {
        PostMessageW(m_mainWindow->GetSafeHwnd(), WM_CLOSE, 0, 0);
      }
      PostQuitMessage(0);
      return S_OK;
    }
    return LFrameworkApp::ReceiveNotification(source, notification);
  }

  // ---- What the system and the version block answer ----

  WString GetCompanyName() override { return Version(Instance()).GetCompanyName(); }
  WString GetProductName() override { return Version(Instance()).GetProductName(); }
  WString GetProductVersion() override { return Version(Instance()).GetProductVersion(); }
  WString GetApplicationName() override { return Version(Instance()).GetProductName(); }
  HCURSOR GetCursor(const WString& name) override { return GetSystemCursorForName(name); }
  std::uint32_t GetLCID() override {
    MFCFrameworkApp<APP>* app = Mfc();
    return app != nullptr ? app->lcid : 0x0409;
  }
  PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style) override {
    return PX::GetSystemFont(faceName, size, style);
  }
  RectT<LONG> GetWorkArea() override {
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return {area.left, area.top, area.right - area.left, area.bottom - area.top};
  }
  WString GetFolder(std::int32_t folderId) override {
    MFCFrameworkApp<APP>* app = Mfc();
    if (app == nullptr) {
      ThrowError<std::logic_error>({"PX::LApplicationBase<class LApplication>::GetFolder",
                                    "Application/ApplicationBaseWin", 0},
                                   "No application object");
    }
    return app->GetFolder(folderId);
  }
  // Seconds since the object was made; the millisecond clock's wrap is
  // crossed by taking each step as a signed 32-bit difference.
  double GetTime() override {
    const std::uint32_t now = timeGetTime();
    m_elapsedSeconds += static_cast<std::int32_t>(now - m_lastTickMs) / 1000.0;
    m_lastTickMs = now;
    return m_elapsedSeconds;
  }
  std::uint32_t GetTimeMilliseconds() override { return timeGetTime(); }
  // The system's date and time in UTC: year, month, day of week, day, hour,
  // minute, second, milliseconds.
  PXRESULT GetSystemTime(std::int32_t (&out)[8]) override {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    const std::int32_t values[8] = {now.wYear, now.wMonth,  now.wDayOfWeek, now.wDay,
                                    now.wHour, now.wMinute, now.wSecond,    now.wMilliseconds};
    for (int i = 0; i < 8; ++i) out[i] = values[i];
    return S_OK;
  }
  PXRESULT GetKeyState(std::int32_t virtualKey, bool& down, bool& toggled) override {
    const SHORT state = ::GetKeyState(virtualKey);
    down = (state & 0x8000) != 0;
    toggled = (state & 1) != 0;
    return S_OK;
  }
  std::int32_t ShowMessageBox(const WString& text, const WString& caption, std::uint32_t flags) override {
    HWND owner = nullptr;
    MFCFrameworkApp<APP>* app = Mfc();
    if (app != nullptr && app->m_pMainWnd != nullptr) {
      RCPtr<LRootWindow> window = GetActiveRootWindow();
      if (window == nullptr) window = GetRootWindow(0);
      if (window != nullptr && window->GetOSWindow() != nullptr) owner = window->GetOSWindow()->GetHandle();
    }
    return MessageBoxW(owner, text.GetData(), caption.GetData(), flags);
  }
  std::int32_t ShowCursor(bool show) override { return ::ShowCursor(show ? TRUE : FALSE); }
  PXRESULT SetCursorPos(std::int32_t x, std::int32_t y) override { return ::SetCursorPos(x, y) ? S_OK : E_FAIL; }
  // The program's icon, resource 128; null when the resources have none.
  virtual HICON GetApplicationIcon() { return LoadIconW(Instance(), MAKEINTRESOURCEW(128)); }

  // ---- Settings, controls, windows ----

  LSetstore& GetSetstore() override { return *m_setstore; }
  PXRESULT CreateControl(RCPtr<LControl>& control, const WString& name) override {
    if (GetControlFactory() == nullptr) return E_FAIL;
    control = GetControlFactory()->CreateControlByName(name, nullptr);
    return control != nullptr ? S_OK : E_FAIL;
  }
  PXRESULT RunModalRootWindow(const RCPtr<LControl>& control, bool systemMenu) override {
    RCPtr<LControl> content = control;
    const std::int32_t index = CreateRootWindow(content, false, systemMenu, false, false);
    if (index < 0) return E_FAIL;
    RCPtr<LRootWindow> window = GetRootWindow(static_cast<std::uint32_t>(index));
    if (window == nullptr || window->GetOSWindow() == nullptr) return E_FAIL;
    return window->GetOSWindow()->RunModalLoop();
  }
  std::int32_t CreateRootWindow(RCPtr<LControl>& control, bool systemMenu, bool minimizeBox,
                                bool maximizeBox) override {
    return CreateRootWindow(control, true, systemMenu, minimizeBox, maximizeBox);
  }
  PXRESULT OnPowerBroadcast(IWindowOSServices* window, std::uint32_t event) override {
    (void)window;
    (void)event;
    return 1;
  }

  // The main window: titled with the company name, placed and sized by the
  // main control's descriptor, with root window 0 and the stored placement.
  PXRESULT CreateMainWindow(std::int32_t rendererType) override {
    OSWindow::SetApplicationClassName(GetWindowClassName());
    m_mainWindow = new OSWindow;
    m_mainWindow->SetOwnerReference(&m_mainWindow);
    const WString title = GetCompanyName();
    RCPtr<LControlDescriptor> descriptor =
        GetControlFactory() != nullptr ? GetControlFactory()->FindControlDescriptor(GetMainControlName()) : nullptr;
    if (descriptor == nullptr || descriptor->GetLayout() == nullptr) {
      DropMainWindow();
      ThrowError<std::runtime_error>({"PX::LApplicationBase<class LApplication>::CreateMainWindow",
                                      "Application/ApplicationBaseWin", 1234},
                                     "Null Pointer : Invalid Control Name");
    }
    const LLayoutDescriptor& layout = *descriptor->GetLayout();
    if (!m_mainWindow->CreateEx(0, GetWindowClassName().GetData(), title.GetData(), MainWindowStyle(layout),
                                static_cast<int>(layout.XPositionAbs), static_cast<int>(layout.YPositionAbs),
                                static_cast<int>(layout.XSizeAbs), static_cast<int>(layout.YSizeAbs), nullptr,
                                nullptr)) {
      DropMainWindow();
      return E_FAIL;
    }
    const HICON icon = GetApplicationIcon();
    m_mainWindow->SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
    m_mainWindow->SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    if (MFCFrameworkApp<APP>* app = Mfc()) app->m_pMainWnd = m_mainWindow;
    const PXRESULT result = m_mainWindow->CreateRootWindow(rendererType);
    RestoreWindowPlacement();
    return result;
  }

  PXRESULT RunApplicationStartup() override {
    if (timeBeginPeriod(1) == TIMERR_NOERROR) m_timerPeriodRaised = true;
    OSWindow::SetApplicationClassName(GetWindowClassName());
    if (FAILED(LFrameworkApp::RunApplicationStartup())) return E_FAIL;
    Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ", 0);
    return S_OK;
  }
  void RunMessageLoop() override {
    MFCFrameworkApp<APP>* app = Mfc();
    if (app == nullptr) return;
    m_pumpRunning = true;
    try {
      app->CWinApp::Run();
    } catch (...) {
      m_pumpRunning = false;
      throw;
    }
    m_pumpRunning = false;
  }
  PXRESULT RunApplicationShutdown() override {
    LFrameworkApp::RunApplicationShutdown();
    if (m_timerPeriodRaised) {
      m_timerPeriodRaised = false;
      timeEndPeriod(1);
    }
    return S_OK;
  }
  // Whether the application may end now.
  virtual bool CanExit() { return true; }

  OSWindow* GetMainWindow() const { return m_mainWindow; }

  // The placement stored by the main window when it was last closed,
  // applied and then fitted onto the desktop.
  void RestoreWindowPlacement() {
    if (m_mainWindow == nullptr || m_mainWindow->GetSafeHwnd() == nullptr) return;
    if (MFCFrameworkApp<APP>* app = Mfc()) {
      LPBYTE data = nullptr;
      UINT bytes = 0;
      if (app->GetProfileBinary(GetWindowClassName().GetData(), u"WP", &data, &bytes) && data != nullptr) {
        if (bytes == sizeof(WINDOWPLACEMENT)) {
          WINDOWPLACEMENT placement{};
          std::memcpy(&placement, data, sizeof placement);
          placement.length = sizeof placement;
          m_mainWindow->SetWindowPlacement(&placement);
        }
      }
      delete[] data;
    }
    if (m_mainWindow->IsIconic()) m_mainWindow->CWnd::ShowWindow(SW_RESTORE);
    RECT window{};
    m_mainWindow->GetWindowRect(&window);
    RECT desktop{};
    ::GetClientRect(GetDesktopWindow(), &desktop);
    OSWindow* main = m_mainWindow;
    const RECT fitted = FitWindowToDesktop(window, desktop, [main](RECT& r) { main->ConstrainSizingRect(r); });
    m_mainWindow->MoveWindow(fitted.left, fitted.top, fitted.right - fitted.left, fitted.bottom - fitted.top, TRUE);
  }

 protected:
  // A root window for a control (modeless or modal), placed inside the work
  // area; its index, or E_FAIL.
  std::int32_t CreateRootWindow(RCPtr<LControl>& control, bool modeless, bool systemMenu, bool minimizeBox,
                                bool maximizeBox) {
    if (control == nullptr) return E_FAIL;
    m_otherWindows.remove(nullptr);
    auto* window = new OSWindow;
    bool resizable = false;
    if (modeless) {
      RCPtr<LControlDescriptor> descriptor = control->GetDescriptor();
      if (descriptor == nullptr || descriptor->GetLayout() == nullptr) {
        delete window;
        ThrowError<std::runtime_error>({"PX::LApplicationBase<class LApplication>::CreateRootWindow",
                                        "Application/ApplicationBaseWin", 943},
                                       "Null Pointer : Control descriptor is null");
      }
      resizable = !IsFixedSize(*descriptor->GetLayout());
    }
    DWORD style = WS_POPUP | WS_CAPTION;
    if (systemMenu || minimizeBox || maximizeBox) {
      style |= WS_SYSMENU;
      if (maximizeBox) style |= WS_MAXIMIZEBOX;
      if (minimizeBox) style |= WS_MINIMIZEBOX;
    }
    if (resizable) style |= WS_THICKFRAME;
    const RectT<double>& rect = control->GetRect();
    const PointT<LONG> size{static_cast<LONG>(rect.width), static_cast<LONG>(rect.height)};
    PointT<LONG> position{static_cast<LONG>(rect.x), static_cast<LONG>(rect.y)};
    HWND owner = nullptr;
    RCPtr<LRootWindow> active = GetActiveRootWindow();
    if (active == nullptr) active = GetRootWindow(0);
    if (active != nullptr && active->GetOSWindow() != nullptr) {
      active->GetOSWindow()->ClientToScreen(position, position);
      owner = active->GetOSWindow()->GetHandle();
    }
    if (!window->CreateEx(modeless ? 0 : WS_EX_DLGMODALFRAME, u"PXFrameworkWindow", control->GetText().GetData(), style,
                          position.x, position.y, size.x, size.y, modeless ? nullptr : owner, nullptr)) {
      delete window;
      return E_FAIL;
    }
    RECT r{position.x, position.y, position.x + size.x, position.y + size.y};
    AdjustWindowRectEx(&r, style, FALSE, modeless ? 0 : WS_EX_DLGMODALFRAME);
    const RectT<LONG> work = GetWorkArea();
    const LONG width = r.right - r.left;
    const LONG height = r.bottom - r.top;
    if (r.left < work.x) r.left = work.x;
    if (r.top < work.y) r.top = work.y;
    if (r.left + width > work.x + work.width) r.left = work.x + work.width - width;
    if (r.top + height > work.y + work.height) r.top = work.y + work.height - height;
    window->MoveWindow(r.left, r.top, width, height, TRUE);
    const std::uint32_t before = GetRootWindowCount();
    PXRESULT created = E_FAIL;
    try {
      created = window->CreateRootWindow(active != nullptr && active->GetRenderer() != nullptr
                                             ? active->GetRenderer()->GetRendererType()
                                             : GetRendererType());
    } catch (...) {
      CloseWindowObject(window);
      throw;
    }
    if (FAILED(created) || GetRootWindowCount() != before + 1) {
      CloseWindowObject(window);
      return E_FAIL;
    }
    m_otherWindows.push_back(window);
    window->SetOwnerReference(&m_otherWindows.back());
    window->GetRootWindow()->SetContentControl(control);
    return static_cast<std::int32_t>(before);
  }

  static MFCFrameworkApp<APP>* Mfc() { return dynamic_cast<MFCFrameworkApp<APP>*>(AfxGetApp()); }
  static HMODULE Instance() {
    MFCFrameworkApp<APP>* app = Mfc();
    return app != nullptr ? app->m_hInstance : nullptr;
  }

 private:
  // Destroys the window of the object, which then deletes itself, or
  // deletes an object whose window was never made.
  static void CloseWindowObject(OSWindow* window) {
    if (window->GetSafeHwnd() != nullptr) {
      window->DestroyWindow();
    } else {
      delete window;
    }
  }

  void DropMainWindow() {
    OSWindow* window = m_mainWindow;
    if (window == nullptr) return;
    if (MFCFrameworkApp<APP>* app = Mfc(); app != nullptr && app->m_pMainWnd == window) app->m_pMainWnd = nullptr;
    CloseWindowObject(window);
    m_mainWindow = nullptr;
  }

  // Registered with the window object: null once it has deleted itself.
  OSWindow* m_mainWindow = nullptr;
  std::uint32_t m_lastTickMs;
  double m_elapsedSeconds = 0;
  RCPtr<LSetstore> m_setstore;
  bool m_timerPeriodRaised = false;
  // Whether the MFC pump of RunMessageLoop is running.
  bool m_pumpRunning = false;
  // The other root windows' objects, each slot registered with its object
  // (null once it has deleted itself); the windows still open are
  // destroyed with the application.
  std::list<OSWindow*> m_otherWindows;
};

// ---------------------------------------------------------------------------

template <class APP>
class MFCFrameworkApp : public CWinApp {
 public:
  MFCFrameworkApp() noexcept : CWinApp(nullptr) {}
  // The single-instance mutex is held as long as the object lives: for the
  // program's own, static object, the whole process.
  ~MFCFrameworkApp() override {
    if (instanceMutex != nullptr) CloseHandle(instanceMutex);
  }

  BOOL InitInstance() override {
    InitCommonControls();
    const DebugSwitches switches = ParseDebugSwitches(UpperCaseUTF8(GetCommandLineW()));
    ApplyDebugSwitches(switches);
    if (!AfxOleInit()) {
      CloseSplash();
      ShowStartupErrorBox(frameworkStrings.Get());
      return FALSE;
    }
    try {
      m_companyKey = Version(m_hInstance).GetCompanyName();
    } catch (const std::exception&) {
      CloseSplash();
      ShowStartupErrorBox(frameworkStrings.Get());
      return FALSE;
    }
    SetRegistryKey(m_companyKey.GetData());
    return TRUE;
  }

  int Run() override {
    RCPtr<APP> application;
    const WString commandLine(GetCommandLineW());
    try {
      application = RCPtr<APP>(new APP(controlFactory, frameworkStrings, commandLine));
      CurrentApplication = application;
      application->ParseCommandLine(commandLine);
      const PXRESULT started = application->RunApplicationStartup();
      if (FAILED(started)) {
        if (!IsQuietStartupResult(started)) {
          ThrowFailedResult(started, {"PX::MFCFrameworkApp<class LApplication>::Run", "Application/ApplicationBaseWin",
                                      368});
        }
        CloseSplash();
        CWinApp::Run();
        return EndRun(application, 1);
      }
      application->OnCommandLineAfterStart(commandLine);
      const PXRESULT window = application->CreateMainWindow(application->GetRendererType());
      if (FAILED(window)) {
        ThrowFailedResult(window, {"PX::MFCFrameworkApp<class LApplication>::Run", "Application/ApplicationBaseWin",
                                   349});
      }
      RCPtr<LRootWindow> first = application->GetRootWindow(0);
      const PXRESULT content = first != nullptr ? first->LoadContentControl(application->GetMainControlName()) : E_FAIL;
      if (FAILED(content)) {
        ThrowFailedResult(content, {"PX::MFCFrameworkApp<class LApplication>::Run", "Application/ApplicationBaseWin",
                                    350});
      }
      if (m_pMainWnd != nullptr) {
        m_pMainWnd->ShowWindow(SW_SHOW);
        m_pMainWnd->UpdateWindow();
      }
      CloseSplash();
      application->RunMainLoop();
    } catch (const std::exception& error) {
      LogStartupError(error.what());
      // The main window, its content or the start-up failed: the box, then
      // the same shutdown as after a normal run.
      CloseSplash();
      ShowStartupErrorBox(frameworkStrings.Get());
      return EndRun(application, -1);
    }
    return EndRun(application, 1);
  }

  BOOL OnIdle(LONG lCount) override {
    if (CurrentApplication == nullptr || CurrentApplication->IsExiting()) return FALSE;
    const bool more = CurrentApplication->ProcessNotifications(lCount == 0);
    return more && lCount < 2 ? TRUE : FALSE;
  }

  int ExitInstance() override { return 1; }

  BOOL InitApplication() override {
    try {
      CWinApp::InitApplication();
      hosted = false;
      StartGdiPlus(gdiplusToken);
      // The framework reads its resources from this program's module: the
      // splash picture already, then the string tables and skins.
      SetResourceModule(m_hInstance);
      ShowSplash();
      controlFactory = RCPtr<LControlFactory>(new LControlFactory(Version(m_hInstance).GetProductName()));
      const WString source = GetFolder(1);
      const PXRESULT loaded = LoadSkinData(source);
      if (FAILED(loaded)) {
        ThrowFailedResult(loaded, {"PX::MFCFrameworkApp<class LApplication>::InitApplication",
                                   "Application/ApplicationBaseWin", 161});
      }
      frameworkStrings = controlFactory->GetFrameworkStringTable();
      const WString& className = GetWindowClassName();
      const WString mutexName = className + WString(u"Prevent");
      if (instanceMutex != nullptr) CloseHandle(instanceMutex);
      instanceMutex = CreateMutexW(nullptr, TRUE, mutexName.GetData());
      isFirstInstance = GetLastError() != ERROR_ALREADY_EXISTS;
      if (instanceMutex != nullptr) ReleaseMutex(instanceMutex);
      if (isFirstInstance) return TRUE;
      // A first instance without a window is still starting: two panels
      // would run, so this one waits for that window, or for its end.
      switch (WaitForFirstInstance(className, mutexName, instanceMutex, GetCommandLineW(),
                                   kFirstInstanceWindowWaitMs)) {
        case FirstInstanceWait::HandedOver: return FALSE;
        case FirstInstanceWait::FirstEnded:
          isFirstInstance = true;
          return TRUE;
        case FirstInstanceWait::TimedOut: return TRUE;
      }
      return TRUE;
    } catch (const std::exception& error) {
      CloseSplash();
      LogStartupError(error.what());
      ShowStartupErrorBox(frameworkStrings.Get());
      return FALSE;
    } catch (...) {
      CloseSplash();
      ShowStartupErrorBox(frameworkStrings.Get());
      return FALSE;
    }
  }

  // The splash picture: "/Splash.png" of the resource root when the
  // resources have one (the picture resource SPLASH_PNG, as the bitmaps
  // name "::Splash.png"); empty otherwise, as with the shipped resources.
  virtual WString GetSplashImagePath() {
    if (FindResourceW(m_hInstance, u"SPLASH_PNG", u"GDIPLUS") == nullptr) return WString();
    return GetFolder(1) + WString(u"/Splash.png");
  }
  // Shows the splash screen, with its bar moving from 0 to 100 in 8 s,
  // while the start-up runs. Nothing without a splash picture, or with one
  // that does not decode (the splash thread would wait for a window that
  // never comes). GDI+ runs already.
  virtual void ShowSplash() {
    const WString path = GetSplashImagePath();
    if (path.IsEmpty() || splash != nullptr) return;
    const RCPtr<LBitmap> picture(new LBitmap(path, WString()));
    if (picture->GetHandle() == nullptr) return;
    // The bar's window class, before the start-up's own registration.
    InitCommonControls();
    splash = std::make_unique<SplashThread>();
    splash->SetImage(picture);
    splash->Start();
    splash->AnimateProgress(0, 100, 8);
  }
  // The bar full, then the splash screen gone (its thread ended).
  virtual void CloseSplash() {
    if (splash == nullptr) return;
    splash->SetProgress(100);
    splash.reset();
  }

  // 0 the program's folder, 1 the resource root, 4 the documents; 2 and 3
  // are the application class's.
  WString GetFolder(std::int32_t id) {
    switch (id) {
      case 0: {
        char16_t path[520] = {};
        GetModuleFileNameW(m_hInstance, path, 520);
        WString file(path);
        std::int32_t cut = -1;
        for (std::int32_t i = 0; i < file.GetLength(); ++i) {
          if (file.GetData()[i] == u'\\') cut = i;
        }
        return cut >= 0 ? file.Left(cut) : WString();
      }
      case 1: return WString(u"::");
      case 2: return KnownFolder(CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, true);
      case 3: return KnownFolder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, true);
      case 4: return KnownFolder(CSIDL_PERSONAL | CSIDL_FLAG_CREATE, false);
      default:
        ThrowError<std::out_of_range>({"PX::MFCFrameworkApp<class LApplication>::GetFolder",
                                       "Application/ApplicationBaseWin", 570},
                                      "Unknown Path ID.");
    }
  }

  // The data folder with the company's and the system's levels below it,
  // made when missing; empty when the system has no such folder.
  WString KnownFolder(int csidl, bool productLevels) {
    char16_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return WString();
    WString folder(path);
    if (!productLevels) return folder;
    const WString company = Version(m_hInstance).GetCompanyName();
    folder = folder + WString(u"\\") + MakeValidFileName(company);
    EnsureDirectoryExists(folder);
    folder = folder + WString(u"\\") + MakeValidFileName(WString(kSystemGuidText));
    EnsureDirectoryExists(folder);
    return folder;
  }

  // The running application, while Run has one.
  static inline RCPtr<APP> CurrentApplication;

  bool hosted = true;
  RCPtr<LControlFactory> controlFactory;
  RCPtr<LStringTable> frameworkStrings;
  // The splash screen while the start-up shows one; stopped and destroyed
  // by CloseSplash, and at the latest as the run ends (before GDI+ ends,
  // since it holds a GDI+ image).
  std::unique_ptr<SplashThread> splash;
  bool isFirstInstance = true;
  // This process's handle of the single-instance mutex (see the destructor).
  HANDLE instanceMutex = nullptr;
  ULONG_PTR gdiplusToken = 0;
  std::uint32_t lcid = 0x0409;

 private:
  // The factory's own loader, so that it also notes where the skin came
  // from: its pictures are named relative to the same place.
  PXRESULT LoadSkinData(const WString& source) {
    const PXRESULT loaded = controlFactory->LoadSkinData(source, static_cast<std::int32_t>(lcid));
    // Kept even when the skins fail, so that the failure is reported in the
    // tables' words.
    frameworkStrings = controlFactory->GetFrameworkStringTable();
    return loaded;
  }

  int EndRun(RCPtr<APP>& application, int code) {
    splash.reset();
    if (application != nullptr) {
      application->RunApplicationShutdown();
      if (m_pMainWnd != nullptr && application->GetMainWindow() == m_pMainWnd) m_pMainWnd = nullptr;
    }
    CurrentApplication = nullptr;
    application = nullptr;
    return code;
  }

  WString m_companyKey;
};

// The program's run (WinMain): the application object's start-up, run and
// end; the process's exit code.
template <class APP>
int FrameworkWinMain(MFCFrameworkApp<APP>& app, HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                     int show, std::int32_t lcid) {
  int result = -1;
  if (AfxWinInit(instance, previous, commandLine, show)) {
    app.lcid = lcid == -1 ? (GetUserLocale() & 0xFFFF) : static_cast<std::uint32_t>(lcid);
    if (app.InitApplication()) {
      if (app.InitInstance()) {
        result = app.Run();
      } else {
        if (app.m_pMainWnd != nullptr) app.m_pMainWnd->DestroyWindow();
        result = app.ExitInstance();
      }
    }
  }
  // A splash screen left by a start that went no further (a second
  // instance that handed over its command line).
  app.splash.reset();
  if (!app.hosted) StopGdiPlus(app.gdiplusToken);
  app.controlFactory = nullptr;
  app.frameworkStrings = nullptr;
  AfxWinTerm();
  return result;
}

}  // namespace PX
