/*
 * Keeps the process's application object running from start-up to exit. The constructor publishes
 * it through TheFrameworkApp, which the free functions and the text-measuring callback read.
 * Start-up then registers control classes, adds hot keys and applies the stored skin, and the main
 * loop follows. The root window list is the central shared state: the measuring renderer, mouse
 * position, clipboard window and edit target are found through it, and index 0 is treated as the
 * main window. Closing a window can shrink that list in the middle of a pass, so the loops that
 * close windows or process their notifications run from the last index down and hold each window.
 */
#include "Application/FrameworkApp.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/Cursors.h"
#include "Application/RootWindow.h"
#include "Application/Setstore.h"
#include "ControlBase/Control.h"
#include "ControlBase/FontText.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/StatusBar.h"
#include "Notification/Notification.h"
#include "Notification/NotificationCenterManager.h"
#include "Renderer/Font.h"

namespace PX {

LFrameworkApp* TheFrameworkApp = nullptr;

namespace {

// What fonts and text blocks measure with: the application's measurement
// renderer, none while there is no application.
RCPtr<LMeasurementRenderer> ApplicationMeasurementRenderer() {
  // The global is read at each call, so the registered function pointer stays usable after the
  // application is destroyed and then answers null.
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetMeasurementRenderer() : nullptr;
}

// Makes the application's renderer the measuring source of fonts and text
// blocks, unless another source is set already (a test's measurer).
void UseApplicationMeasurementRenderer() {
  // The setter returns the source it replaced, so this one is installed first and an earlier one
  // is put back. For a second application in the process, the earlier source is this same
  // function, and restoring it changes nothing.
  if (const auto other = LFont::SetMeasurementRendererSource(&ApplicationMeasurementRenderer); other != nullptr) {
    LFont::SetMeasurementRendererSource(other);
  }
  if (const auto other = LFontText::SetMeasurementRendererSource(&ApplicationMeasurementRenderer); other != nullptr) {
    LFontText::SetMeasurementRendererSource(other);
  }
}

// A function-local static is built at first use, so it does not depend on the order of static
// initialisation, and it outlives any single application object.
RCPtr<LStatusBar>& ProcessStatusBar() {
  static RCPtr<LStatusBar> statusBar;
  return statusBar;
}

// Virtual keys of the modifier keys and the mouse buttons.
constexpr std::int32_t kVirtualKeyShift = 16;
constexpr std::int32_t kVirtualKeyControl = 17;
constexpr std::int32_t kVirtualKeyMenu = 18;
constexpr std::int32_t kVirtualKeyLeftButton = 1;
constexpr std::int32_t kVirtualKeyRightButton = 2;
constexpr std::int32_t kVirtualKeyMiddleButton = 4;
constexpr std::uint32_t kMessageBoxIconError = 0x10;

// A failed query counts as a key that is not held, so callers need no error path.
bool KeyDown(LFrameworkApp& app, std::int32_t virtualKey) {
  bool down = false;
  bool toggled = false;
  return SUCCEEDED(app.GetKeyState(virtualKey, down, toggled)) && down;
}

}  // namespace

// The bits are combined: Ctrl and Shift held together give 0x1 | 0x8 = 0x9.
std::uint32_t GetKeyModifiers() {
  if (TheFrameworkApp == nullptr) return 0;
  return (KeyDown(*TheFrameworkApp, kVirtualKeyControl) ? 0x1u : 0u) |
         (KeyDown(*TheFrameworkApp, kVirtualKeyShift) ? 0x8u : 0u) |
         (KeyDown(*TheFrameworkApp, kVirtualKeyMenu) ? 0x40u : 0u);
}

// A null factory is accepted. The application strings are then null too, and SetSkin and the class
// registration answer E_FAIL.
LFrameworkApp::LFrameworkApp(const RCPtr<LControlFactory>& controlFactory, const RCPtr<LStringTable>& frameworkStrings,
                             const std::string& commandLine)
    : m_controlFactory(controlFactory),
      m_commandLine(commandLine),
      m_frameworkStrings(frameworkStrings),
      m_applicationStrings(controlFactory != nullptr ? controlFactory->GetApplicationStringTable() : nullptr) {
  TheFrameworkApp = this;
  // Without it no text would be measured: every line would count as 0 high
  // and 0 wide and be placed as such (centred texts half a line too low).
  UseApplicationMeasurementRenderer();
  m_hotKeys = RCPtr<LGlobalHotKeyManager>(
      new LGlobalHotKeyManager(GetApplicationNotificationCenter()->GetPostingReceiver()));
  // The clipboard reaches back through IClipboardHost for a window and an edit target. That base
  // is private, so this conversion compiles only inside the class.
  m_clipboard = RCPtr<LClipboard>(new LClipboard(this));
}

LFrameworkApp::~LFrameworkApp() {
  // Subscriptions are dropped first, before the notification centres are released.
  UnsubscribeAll();
  LNotificationCenterManager::ReleaseInstance();
  LNotification::SetPoolingEnabled(false);
  // The global is cleared only while it still names this object, so destroying an older
  // application does not hide one constructed later.
  if (TheFrameworkApp == this) TheFrameworkApp = nullptr;
  // The fields go in reverse order; the clipboard first, as it names this
  // object as its host.
  m_clipboard = nullptr;
  m_hotKeys = nullptr;
  m_defaultFont = nullptr;
}

PXRESULT LFrameworkApp::ReleaseCircularReferences() { return LNotificationClient::ReleaseCircularReferences(); }

PXRESULT LFrameworkApp::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                            const RCPtr<LNotification>& notification) {
  (void)source;
  if (notification == nullptr || notification->GetID() != GetNotificationID(u"NID_APP_EXIT_REQ")) return S_OK;
  // Set before any window is asked to close, so code that runs during the closing already sees
  // IsExiting() answer true.
  m_exiting = true;
  // The first window is the application's own business.
  for (size_t i = m_rootWindows.size(); i-- > 1;) {
    // One close may remove several windows, so the index is tested again each round. With four
    // windows, if closing index 3 also removes the window at 2, two remain: index 2 is skipped and
    // index 1 is still asked.
    if (i < m_rootWindows.size()) {
      RCPtr<LRootWindow> window = m_rootWindows[i];
      window->RequestClose(0);
    }
  }
  return S_OK;
}

PXRESULT LFrameworkApp::Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) {
  return LNotificationClient::Unsubscribe(distributor, id);
}

std::int32_t LFrameworkApp::ParseCommandLine(const WString& commandLine) {
  (void)commandLine;
  return 0;
}

std::int32_t LFrameworkApp::OnCommandLineAfterStart(const WString& commandLine) {
  (void)commandLine;
  return 0;
}

std::int32_t LFrameworkApp::ReceiveCommandLine(const WString& commandLine) {
  (void)commandLine;
  return 0;
}

RCPtr<LMeasurementRenderer> LFrameworkApp::GetMeasurementRenderer() {
  if (m_rootWindows.empty()) return nullptr;
  return RCPtr<LMeasurementRenderer>(m_rootWindows.front()->GetRenderer());
}

std::int32_t LFrameworkApp::GetCurrentSkinIndex() {
  // A closed user file or a failed read gives 0, the first skin. A stored value is returned
  // unchecked; RunApplicationStartup limits it to the skins there are.
  const std::int32_t file = GetIniFile(1);
  if (file == 0) return 0;
  std::int32_t index = 0;
  if (FAILED(GetSetstore().GetIniValueInt(file, u"CurrentSkinIndex", 0, index))) return 0;
  return index;
}

PXRESULT LFrameworkApp::SetSkin(std::int32_t index) {
  if (m_controlFactory == nullptr || index < 0 ||
      static_cast<std::uint32_t>(index) >= m_controlFactory->GetSkins().GetCount()) {
    return E_FAIL;
  }
  WString face;
  float size = 0;
  std::int32_t style = 0;
  const PXRESULT font = GetSystemFont(face, size, style);
  if (FAILED(font)) ThrowFailedResult(font, {"PX::LFrameworkApp::SetSkin", "Application\\FrameworkApp", 225});
  m_controlFactory->CurrentSkin = index;
  // The variables go in holding the system font's values, with the new skin already current. What
  // they hold afterwards becomes the default font.
  m_controlFactory->GetSkinFont(face, size, style);
  // The font is replaced before the wait cursor is shown, because that guard runs an idle pass and
  // handlers in it should already find the new font.
  m_defaultFont = LFont::Create(face, size, style);
  CAutoWaitCursor wait(u"Loading Skin...");
  // A copy, taken after the wait cursor's idle pass: a window that pass
  // closed has left the list, and one closing later stays held until done.
  const std::vector<RCPtr<LRootWindow>> windows = m_rootWindows;
  for (const RCPtr<LRootWindow>& window : windows) {
    IWindowOSServices* os = window->GetOSWindow();
    // Read once before the skin is applied, so the focus-lost and focus-gained calls stay paired
    // even if activation changes in between.
    const bool active = os != nullptr && os->IsActive();
    if (active) window->OnNativeFocusLost();
    if (window->GetContentControl() != nullptr) m_controlFactory->ApplySkin(window->GetContentControl());
    // Also takes the client area's origin from the native window again.
    const RectT<LONG> client = window->GetClientRect();
    // The rectangle is relative to the client area, so only the size is used: an 800 by 600 client
    // gives {0, 0, 800, 600} wherever the window stands.
    window->InvalidateRect({0, 0, client.width, client.height});
    if (active) window->OnNativeFocusGained();
  }
  const std::int32_t file = GetIniFile(1);
  if (file == 0) return S_OK;
  // Stored last, so an exception while the skin is being applied leaves the previously stored
  // index in place.
  const PXRESULT kept = GetSetstore().SetIniValueInt(file, u"CurrentSkinIndex", index);
  if (FAILED(kept)) {
    // Shown for this run only: the next start does not find it.
    const std::string line = "The skin " + std::to_string(index) + " is not kept: the user settings refused it (" +
                             std::to_string(kept) + ")\n";
    OutputDebugStringA(line.c_str());
    // 1 is not a failure to FAILED, so start-up goes on with a skin that is shown but not stored.
    return 1;
  }
  return S_OK;
}

// The index holds only until an earlier window is removed, because RemoveRootWindow closes the
// gap: after index 1 of three is removed, the window at 2 is at 1.
std::int32_t LFrameworkApp::AddRootWindow(const RCPtr<LRootWindow>& rootWindow) {
  for (size_t i = m_rootWindows.size(); i-- > 0;) {
    if (m_rootWindows[i] == rootWindow) return static_cast<std::int32_t>(i);
  }
  m_rootWindows.push_back(rootWindow);
  return static_cast<std::int32_t>(m_rootWindows.size() - 1);
}

PXRESULT LFrameworkApp::RemoveRootWindow(const RCPtr<LRootWindow>& rootWindow) {
  for (size_t i = m_rootWindows.size(); i-- > 0;) {
    if (m_rootWindows[i] == rootWindow) {
      // Released after the list no longer names it.
      RCPtr<LRootWindow> held = std::move(m_rootWindows[i]);
      m_rootWindows.erase(m_rootWindows.begin() + static_cast<std::ptrdiff_t>(i));
      return S_OK;
    }
  }
  return -1;
}

RCPtr<LRootWindow> LFrameworkApp::GetRootWindow(std::uint32_t index) const {
  return index < m_rootWindows.size() ? m_rootWindows[index] : nullptr;
}

void SetProcessStatusBar(const RCPtr<LStatusBar>& statusBar) { ProcessStatusBar() = statusBar; }

RCPtr<LStatusBar> LFrameworkApp::GetStatusBar() { return ProcessStatusBar(); }

PXRESULT LFrameworkApp::SetStatusText(const WString& text, bool immediate) {
  if (m_rootWindows.empty()) return E_FAIL;
  const RCPtr<LStatusBar> statusBar = GetStatusBar();
  if (statusBar == nullptr) return E_FAIL;
  return immediate ? statusBar->SetText(text) : statusBar->PostText(text);
}

PXRESULT LFrameworkApp::ResetStatusText(bool immediate) {
  if (m_rootWindows.empty()) return E_FAIL;
  const RCPtr<LStatusBar> statusBar = GetStatusBar();
  if (statusBar == nullptr) return E_FAIL;
  return SetStatusText(statusBar->GetLabelText(), immediate);
}

RCPtr<LRootWindow> LFrameworkApp::GetActiveRootWindow() const {
  for (size_t i = m_rootWindows.size(); i-- > 0;) {
    IWindowOSServices* os = m_rootWindows[i]->GetOSWindow();
    if (os != nullptr && os->IsActive()) return m_rootWindows[i];
  }
  return nullptr;
}

PointT<LONG> LFrameworkApp::GetMousePosition() {
  if (RCPtr<LRootWindow> active = GetActiveRootWindow()) {
    PointT<LONG> screen;
    // GetActiveRootWindow picks only windows that have a native window, so GetOSWindow is used
    // here without a null test.
    active->GetOSWindow()->ClientToScreen(screen, active->GetMousePosition());
    return screen;
  }
  POINT p{};
  if (!::GetCursorPos(&p)) return {0, 0};
  return {p.x, p.y};
}

std::uint32_t LFrameworkApp::GetMouseButtons() {
  if (RCPtr<LRootWindow> active = GetActiveRootWindow()) return active->GetMouseButtons();
  // The key numbers are not the result bits: the right button is key 2 but bit 4, and the middle
  // button is key 4 but bit 2. Each is therefore mapped by hand.
  return (KeyDown(*this, kVirtualKeyLeftButton) ? 1u : 0u) | (KeyDown(*this, kVirtualKeyMiddleButton) ? 2u : 0u) |
         (KeyDown(*this, kVirtualKeyRightButton) ? 4u : 0u);
}

// Makes a single pass. Work left in a centre or a window makes the result true, and a caller that
// wants the queues drained calls again while it is.
bool LFrameworkApp::ProcessNotifications(bool idle) {
  bool more = LNotificationCenterManager::GetInstance()->ProcessAll(idle);
  for (size_t i = m_rootWindows.size(); i-- > 0;) {
    if (i >= m_rootWindows.size()) continue;
    // Held for the call: closing may destroy the native window, which
    // removes the root window from this list.
    RCPtr<LRootWindow> window = m_rootWindows[i];
    if (window->ProcessNotifications(idle)) more = true;
  }
  return more;
}

bool LFrameworkApp::RunMainLoop() {
  if (RCPtr<LRootWindow> first = GetRootWindow(0)) first->RedrawNow();
  OnBeforeMainLoop();
  // Gives notifications queued during start-up a pass before the message loop begins.
  ProcessNotifications(true);
  try {
    RunMessageLoop();
  } catch (...) {
    // Both texts stay empty without framework strings, and the box is shown all the same.
    WString text;
    WString caption;
    if (m_frameworkStrings != nullptr) {
      m_frameworkStrings->GetString(u"STARTUP_ERROR", text);
      m_frameworkStrings->GetString(u"STARTUP_ERROR_CAPTION", caption);
    }
    ShowMessageBox(text, caption, kMessageBoxIconError);
    // Only queued here; the idle pass after the handler can deliver it. The message loop is not
    // entered again.
    GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
  }
  return ProcessNotifications(true);
}

PXRESULT LFrameworkApp::RegisterFrameworkControlClasses(std::size_t& failedRow) {
  if (m_controlFactory == nullptr) return E_FAIL;
  // The PX:: qualifier selects the free function; the bare name would find this member.
  return PX::RegisterFrameworkControlClasses(*m_controlFactory, &failedRow);
}

PXRESULT LFrameworkApp::RunApplicationStartup() {
  try {
    LNotification::SetPoolingEnabled(true);
    std::size_t failedRow = 0;
    const PXRESULT registered = RegisterFrameworkControlClasses(failedRow);
    if (FAILED(registered)) {
      // The error names the line of the class's registration.
      std::size_t count = 0;
      const FrameworkControlClass* rows = GetFrameworkControlClasses(count);
      const int line = rows[std::min(failedRow, count - 1)].errorLine;
      // Thrown inside the try block, so it ends in the handler below and the caller receives
      // E_FAIL.
      ThrowFailedResult(registered, {"PX::LFrameworkApp::RunApplicationStartup", "Application\\FrameworkApp", line});
    }
    // Uses the manager made by the constructor, which RunApplicationShutdown releases, so start-up
    // has to come before shutdown.
    if (m_applicationStrings != nullptr) m_hotKeys->AddHotKeys(m_applicationStrings, u"GHK");
    if (m_clipboard != nullptr) m_clipboard->Initialize();
    // Without a skin there is nothing to draw with.
    if (m_controlFactory == nullptr || m_controlFactory->GetSkins().GetCount() == 0) return E_FAIL;
    // The count is at least 1 here, so the clamp's bounds are in order. With three skins last is
    // 2: a stored 7 becomes 2 and a stored -1 becomes 0.
    const std::int32_t last = static_cast<std::int32_t>(m_controlFactory->GetSkins().GetCount()) - 1;
    // A stored index out of range (a negative one too) takes the nearest skin.
    const std::int32_t stored = std::clamp(GetCurrentSkinIndex(), 0, last);
    if (FAILED(SetSkin(stored))) return E_FAIL;
  } catch (const std::exception&) {
    return E_FAIL;
  }
  return S_OK;
}

// Root windows, string tables and the default font stay until destruction. After this call SetSkin
// answers E_FAIL and GetHotKeyManager gives null.
PXRESULT LFrameworkApp::RunApplicationShutdown() {
  m_controlFactory = nullptr;
  m_hotKeys = nullptr;
  m_clipboard = nullptr;
  return S_OK;
}

HWND LFrameworkApp::GetClipboardWindow() {
  if (m_rootWindows.empty()) return nullptr;
  // The first window rather than the active one, so the handle does not change as activation moves
  // between windows.
  IWindowOSServices* os = m_rootWindows.front()->GetOSWindow();
  return os != nullptr ? os->GetHandle() : nullptr;
}

RCPtr<LControl> LFrameworkApp::FindEditTarget() const {
  const RCPtr<LRootWindow> active = GetActiveRootWindow();
  if (active == nullptr || active->GetFocusControl() == nullptr) return nullptr;
  RCPtr<LControl> target;
  // The focus control names the target, which may be a different control. One that leaves it null,
  // or names a control that is not an edit target, counts as none.
  active->GetFocusControl()->GetEditTarget(target);
  if (target == nullptr || !target->IsEditTarget()) return nullptr;
  return target;
}

bool LFrameworkApp::CanPerformEdit(std::int32_t code) {
  const RCPtr<LControl> target = FindEditTarget();
  return target != nullptr && target->CanPerformEdit(code);
}

PXRESULT LFrameworkApp::PerformEdit(std::int32_t code) {
  const RCPtr<LControl> target = FindEditTarget();
  // Without a target the answer is 1, which FAILED does not treat as an error.
  return target != nullptr ? target->PerformEdit(code) : 1;
}

}  // namespace PX
