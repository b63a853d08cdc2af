#include "PanelTestSupport.h"

#include <cstdlib>
#include <filesystem>

#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Win32Test.h"

namespace PanelTest {

std::string Narrow(const PX::WString& text) { return text.ToUTF8().GetData(); }

DataFolders::DataFolders() {
  char pattern[] = "/tmp/panel-tests-XXXXXX";
  const char* made = mkdtemp(pattern);
  m_root = made != nullptr ? made : "/tmp";
  setenv("PX_COMMON_APPDATA", (m_root + "/common").c_str(), 1);
  setenv("PX_LOCAL_APPDATA", (m_root + "/local").c_str(), 1);
  setenv("PX_DOCUMENTS", (m_root + "/documents").c_str(), 1);
  setenv("PX_USER_HIVE", (m_root + "/user.hive").c_str(), 1);
  // The single-instance mutex and the published windows are this test's
  // own: tests running side by side are not other instances of it.
  std::filesystem::create_directories(m_root + "/w");
  setenv("PX_MUTEX_DIR", m_root.c_str(), 1);
  setenv("PX_WINDOW_DIR", (m_root + "/w").c_str(), 1);
}

DataFolders::~DataFolders() {
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

PanelFixture::PanelFixture() {
  PanelResources::Register();
  PX::LGDIRenderer::Register();
}

PanelFixture::~PanelFixture() = default;

bool PanelFixture::Start(const std::u16string& commandLine) {
  Win32Test::SetCommandLine(commandLine);
  if (!AfxWinInit(nullptr, nullptr, GetCommandLineW(), SW_SHOW)) return false;
  return m_program.InitApplication() && m_program.InitInstance();
}

PX::RCPtr<PX::LApplication> PanelFixture::NewApplication() {
  return PX::RCPtr<PX::LApplication>(
      new PX::LApplication(m_program.controlFactory, m_program.frameworkStrings, PX::WString(GetCommandLineW())));
}

namespace {

PX::WString AppSettingsPath(PX::MFCFrameworkApp<PX::LApplication>& program) {
  return program.GetFolder(2) + PX::WString(u"\\AppSettings.ini");
}

}  // namespace

void PanelFixture::WriteAppSetting(const char16_t* key, int value) {
  PX::RCPtr<PX::LSetstore> store(new PX::LSetstore);
  ASSERT_GE(store->Load(PX::WString()), 0);
  std::int32_t file = 0;
  ASSERT_EQ(store->OpenIniFile(AppSettingsPath(m_program), PX::WString(u"1_0_0"),
                               PX::WString(u"Corvane DJ Tessaro Control Panel"), file),
            S_OK);
  ASSERT_EQ(store->SetIniValueInt(file, key, value), S_OK);
  store->WriteIniFile(file);
  store->CloseIniFile(file, 0);
}

int PanelFixture::ReadAppSetting(const char16_t* key, int defaultValue) {
  PX::RCPtr<PX::LSetstore> store(new PX::LSetstore);
  if (store->Load(PX::WString()) < 0) return defaultValue;
  std::int32_t file = 0;
  if (store->OpenIniFile(AppSettingsPath(m_program), PX::WString(u"1_0_0"),
                         PX::WString(u"Corvane DJ Tessaro Control Panel"), file) != S_OK) {
    return defaultValue;
  }
  std::int32_t value = defaultValue;
  store->GetIniValueInt(file, key, defaultValue, value);
  store->CloseIniFile(file, 0);
  return value;
}

}  // namespace PanelTest
