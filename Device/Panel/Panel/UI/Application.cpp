/*
 * Supplies the panel's own steps in the framework's start-up. The command line is parsed first and
 * may store a renderer choice in the settings; the main window later asks for the renderer type,
 * read from the same file, so parsing has to come before that first read. Both go through
 * GetIniFile, which opens a settings file on first use and keeps its handle. Start-up also
 * registers the control classes and makes the engine, which the destructor takes apart.
 */
#include "Application.h"

#include <string>

#include "MainControl.h"
#include "PanelControls.h"

namespace PX {

namespace {

// Read once per process: a later change of the file is seen by the next start.
std::int32_t g_rendererType = -1;

}  // namespace

LApplication::LApplication(const RCPtr<LControlFactory>& factory, const RCPtr<LStringTable>& frameworkStrings,
                           const WString& commandLine)
    : LApplicationBase<LApplication>(factory, frameworkStrings, commandLine) {}

LApplication::~LApplication() {
  // Runs before the base destructor closes the windows still open. The local reference keeps the
  // engine alive through the call; m_engine is null when start-up failed before making it.
  if (m_engine != nullptr) {
    RCPtr<LRootModuleEngine> engine = std::move(m_engine);
    engine->ReleaseCircularReferences();
  }
}

HCURSOR LApplication::GetCursor(const WString& name) { return GetProgramCursorForName(name, GetResourceModule()); }

WString LApplication::GetFolder(std::int32_t folderId) {
  if (folderId == 2 || folderId == 3) {
    if (MFCFrameworkApp<LApplication>* app = Mfc()) return app->GetFolder(folderId);
    ThrowError<std::logic_error>({"PX::LApplication::GetFolder", "UI\\Application", 0}, "No application object");
  }
  return LApplicationBase<LApplication>::GetFolder(folderId);
}

std::int32_t LApplication::GetIniFile(std::int32_t fileId) {
  std::int32_t* handle = nullptr;
  const char16_t* file = nullptr;
  std::int32_t folder = 0;
  switch (fileId) {
    case 0:
      handle = &m_appSettingsFile;
      file = u"AppSettings.ini";
      folder = 2;
      break;
    case 1:
      handle = &m_userSettingsFile;
      file = u"UserSettings.ini";
      folder = 3;
      break;
    default: return 0;
  }
  // Zero means not open yet. A failed open leaves it zero, so the next call tries again.
  if (*handle == 0) {
    // Without the data folder (the system has none, it cannot be made) there
    // is no file: not one at the root of the file system.
    const WString data = GetFolder(folder);
    if (data.IsEmpty()) return 0;
    const WString path = data + WString(u"\\") + WString(file);
    std::int32_t opened = 0;
    if (SUCCEEDED(GetSetstore().OpenIniFile(path, GetSettingsVersion(), GetProductName(), opened))) *handle = opened;
  }
  return *handle;
}

std::int32_t LApplication::RendererTypeFromSetting(std::int32_t value) {
  switch (value) {
    case kRendererOpenGL:
    case kRendererGdiPlus:
    case kRendererDirect3D9: return value;
    default: return kRendererGdiPlus;
  }
}

void LApplication::ForgetRendererType() { g_rendererType = -1; }

std::int32_t LApplication::GetRendererType() {
  // Negative means not read yet; what gets stored is 0, 1 or 2.
  if (g_rendererType < 0) {
    std::int32_t value = kRendererGdiPlus;
    const std::int32_t file = GetIniFile(0);
    if (file != 0 && FAILED(GetSetstore().GetIniValueInt(file, u"RendererType", kRendererGdiPlus, value))) {
      value = kRendererGdiPlus;
    }
    // One bad value in the file would otherwise stop the panel at every start.
    g_rendererType = RendererTypeFromSetting(value);
  }
  return g_rendererType;
}

bool LApplication::HasRendererSwitch(const WString& commandLine) {
  const std::u16string_view text(commandLine.GetData(), static_cast<std::size_t>(commandLine.GetLength()));
  bool found = false;
  std::size_t at = 0;
  while (true) {
    const std::size_t mark = text.find_first_of(u"-/", at);
    if (mark == std::u16string_view::npos) break;
    const std::size_t start = mark + 1;
    // In "panel.exe -renderer_gdi /x" the mark is at 10, the token starts at 11 and ends at the
    // space at 23. The search resumes at the end itself, so a "-" or "/" that closes one token
    // opens the next. The match is exact and case-sensitive.
    std::size_t end = text.find_first_of(u"-/ ", start);
    if (end == std::u16string_view::npos) end = text.size();
    if (text.substr(start, end - start) == u"renderer_gdi") found = true;
    at = end;
  }
  return found;
}

std::int32_t LApplication::ParseCommandLine(const WString& commandLine) {
  if (HasRendererSwitch(commandLine)) {
    const std::int32_t file = GetIniFile(0);
    // A missing file counts as a failure too, so both cases reach the report below.
    const PXRESULT kept = file != 0 ? GetSetstore().SetIniValueInt(file, u"RendererType", kRendererGdiPlus) : E_FAIL;
    if (FAILED(kept)) {
      // The renderer read from the settings stays what it was: said, not hidden.
      const std::string line =
          "renderer_gdi: RendererType 1 is not kept: the machine settings refused it (" + std::to_string(kept) + ")\n";
      OutputDebugStringA(line.c_str());
    }
  }
  return 0;
}

PXRESULT LApplication::RunApplicationStartup() {
  // On failure neither the control classes nor the engine are set up, and m_engine stays null.
  const PXRESULT result = LApplicationBase<LApplication>::RunApplicationStartup();
  if (FAILED(result)) return result;
  if (GetControlFactory() != nullptr) RegisterPanelControlClasses(*GetControlFactory());
  m_engine = RCPtr<LRootModuleEngine>(new LRootModuleEngine);
  m_engine->Initialize(0);
  return result;
}

bool LApplication::CanExit() {
  RCPtr<LRootWindow> first = GetRootWindow(0);
  if (first == nullptr) return true;
  // Only a main control as the first window's content can hold back the exit; a false answer makes
  // the base class drop the exit request.
  if (auto* main = dynamic_cast<LMainControl*>(first->GetContentControl().Get())) return main->CanExit();
  return true;
}

}  // namespace PX
