/*
 * Answers the framework's questions about the system from fields the test sets or with fixed
 * results, so that a run does not depend on the machine. Message boxes are recorded as text and
 * answered at once, and requests for real windows are refused with an error value. Controls still
 * come from the factory given at construction, and the pointer position comes from the base class
 * while a root window is active.
 */
#include "Application/Testing/TestFrameworkApp.h"

#include <stdexcept>

#include "ControlBase/Control.h"

namespace PX {

namespace {

// The UTF-8 temporary lives until the returned string has copied its characters.
std::string Narrow(const WString& text) { return text.ToUTF8().GetData(); }

}  // namespace

TestFrameworkApp::TestFrameworkApp(const RCPtr<LControlFactory>& factory, const RCPtr<LStringTable>& frameworkStrings)
    : LFrameworkApp(factory, frameworkStrings, std::string()), m_setstore(new LSetstore) {}

TestFrameworkApp::~TestFrameworkApp() = default;

HCURSOR TestFrameworkApp::GetCursor(const WString& name) {
  auto found = m_cursors.find(name);
  // The same name gets the same handle again, so tests can compare cursors by value.
  if (found != m_cursors.end()) return found->second;
  // Distinct values that are never dereferenced.
  HCURSOR cursor = reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(0x1000 + 0x10 * m_cursors.size()));
  // The handle was computed from the map's size before this insertion: 0x1000, then 0x1010, then
  // 0x1020. Entries are never removed, which keeps the values distinct.
  m_cursors.emplace(name, cursor);
  return cursor;
}

PXRESULT TestFrameworkApp::GetSystemFont(WString& faceName, float& size, std::int32_t& style) {
  faceName = systemFace;
  size = systemSize;
  style = systemStyle;
  return S_OK;
}

WString TestFrameworkApp::GetFolder(std::int32_t folderId) {
  (void)folderId;
  return WString();
}

PXRESULT TestFrameworkApp::GetSystemTime(std::int32_t (&out)[8]) {
  // All eight fields are 0 and do not follow the milliseconds field.
  for (std::int32_t& v : out) v = 0;
  return S_OK;
}

PXRESULT TestFrameworkApp::GetKeyState(std::int32_t virtualKey, bool& down, bool& toggled) {
  auto found = keysDown.find(virtualKey);
  // A key missing from the map is up; find, unlike the index operator, adds no entry.
  down = found != keysDown.end() && found->second;
  toggled = false;
  return S_OK;
}

std::int32_t TestFrameworkApp::ShowMessageBox(const WString& text, const WString& caption, std::uint32_t flags) {
  messageBoxes.push_back(Narrow(text) + "|" + Narrow(caption) + "|" + std::to_string(flags));
  // The answer is 1 whatever buttons the flags ask for.
  return 1;
}

std::int32_t TestFrameworkApp::GetIniFile(std::int32_t fileId) {
  (void)fileId;
  return 0;
}

PXRESULT TestFrameworkApp::CreateControl(RCPtr<LControl>& control, const WString& name) {
  if (GetControlFactory() == nullptr) return E_FAIL;
  control = GetControlFactory()->CreateControlByName(name, nullptr);
  // On this failure the caller's control has been set to null; without a factory it is left as it
  // was.
  return control != nullptr ? S_OK : E_FAIL;
}

PXRESULT TestFrameworkApp::RunModalRootWindow(const RCPtr<LControl>& control, bool systemMenu) {
  (void)control;
  (void)systemMenu;
  return E_NOTIMPL;
}

std::int32_t TestFrameworkApp::CreateRootWindow(RCPtr<LControl>& control, bool systemMenu, bool minimizeBox,
                                                bool maximizeBox) {
  (void)control;
  (void)systemMenu;
  (void)minimizeBox;
  (void)maximizeBox;
  return -1;
}

// Keeps no display count as Windows does: hiding twice returns 0 both times.
std::int32_t TestFrameworkApp::ShowCursor(bool show) { return show ? 1 : 0; }

PXRESULT TestFrameworkApp::SetCursorPos(std::int32_t x, std::int32_t y) {
  // Changes the screen pointer only, which GetMousePosition does not read while a root window is
  // active.
  screenMouse = {x, y};
  return S_OK;
}

PointT<LONG> TestFrameworkApp::GetMousePosition() {
  if (GetActiveRootWindow() != nullptr) return LFrameworkApp::GetMousePosition();
  return screenMouse;
}

PXRESULT TestFrameworkApp::OnPowerBroadcast(IWindowOSServices* window, std::uint32_t event) {
  (void)window;
  (void)event;
  return S_OK;
}

PXRESULT TestFrameworkApp::CreateMainWindow(std::int32_t rendererType) {
  (void)rendererType;
  return E_NOTIMPL;
}

void TestFrameworkApp::RunMessageLoop() {
  // Otherwise returns at once, without handling any message.
  if (messageLoopThrows) throw std::runtime_error("message loop");
}

}  // namespace PX
