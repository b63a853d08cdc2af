/*
 * Gives each test its own data folder through environment variables, resets the process-wide state
 * around it, and runs the program either inside the test process or as a child process. In-process
 * tests go through Start and then NewApplication, which uses the factory and strings of the same
 * program object. A child inherits the environment set here, so it works on the same folders as
 * the test. Its end is noticed by polling: Running collects the exit status once and stores it for
 * WaitForExit and the destructor.
 */
#include "PanelTestSupport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "System/ResourceModule.h"
#include "MfcTest.h"
#include "RegistryHive.h"
#include "Win32Test.h"

extern char** environ;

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

// The members are built before this body runs, the folders ahead of the program object, so the
// environment is already in place for both the program object and the reset.
PanelFixture::PanelFixture() { ResetProcessState(); }

PanelFixture::~PanelFixture() {
  // Cleared before the members are destroyed, so the static pointer does not outlive the program
  // object.
  PX::MFCFrameworkApp<PX::LApplication>::CurrentApplication = nullptr;
  ResetProcessState();
}

void ResetProcessState() {
  Registry::Reset();  // the user's profile (the stored placement) of an earlier test
  Win32Test::SetLanguages(0x0409, 0x0409);
  Win32Test::ResetVersionBlock();
  Win32Test::FailSystemParameters(false);
  Win32Test::ClearSystemTime();
  Win32Test::TakeMessageBoxes();
  MfcTest::FailOleInit(false);
  PX::LApplication::ForgetRendererType();
  PanelResources::Register();
  PX::SetResourceModule(nullptr);
  PX::LGDIRenderer::Register();
}

bool PanelFixture::Start(const std::u16string& commandLine) {
  Win32Test::SetCommandLine(commandLine);
  // The command line has to be set first, since GetCommandLineW is read here. Each later step runs
  // only if the one before it succeeded.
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
  // The value is written out before the file is closed, so that ReadAppSetting, which opens a
  // store of its own, can find it.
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
  // Starts as the default, and every failure returns the default as well, so a caller cannot tell
  // a missing key from one stored with that value.
  std::int32_t value = defaultValue;
  store->GetIniValueInt(file, key, defaultValue, value);
  store->CloseIniFile(file, 0);
  return value;
}

ProgramProcess::ProgramProcess(const std::vector<std::string>& arguments, bool headless) {
  if (headless) {
    setenv("TESSARO_HEADLESS", "1", 1);
  } else {
    // Removed explicitly, because an earlier headless start leaves the variable in this process's
    // environment.
    unsetenv("TESSARO_HEADLESS");
  }
  std::vector<std::string> args{TESSARO_PROGRAM};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not grow or change from here until
  // the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&m_pid, TESSARO_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
}

ProgramProcess::~ProgramProcess() {
  // An ended child is already reaped and its id may belong to another process, so it must not be
  // signalled. The waitpid after the kill leaves no zombie behind.
  if (m_pid > 0 && !m_ended) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

bool ProgramProcess::WaitForExit(int& code, bool pump) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (pump) PumpMessages();
    // Running must be called first, as it is what sets m_ended. It also returns false for a child
    // that never started, hence the second test; that case waits out the limit and leaves code
    // untouched.
    if (!Running() && m_ended) {
      code = m_code;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ProgramProcess::Running() {
  if (m_pid <= 0 || m_ended) return false;
  int status = 0;
  const pid_t ended = waitpid(m_pid, &status, WNOHANG);
  if (ended == 0) return true;
  if (ended == m_pid) {
    // Kept for WaitForExit: the status can be taken only once.
    m_ended = true;
    // An exit status is 0 to 255 and is read as signed: 255 gives -1, 200 gives -56. 1000 lies
    // outside that range, so an end by a signal cannot be mistaken for an exit code.
    m_code = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000;
  }
  return false;
}

// Takes only what is already queued and returns when the queue is empty, so it never blocks the
// polling loop.
void ProgramProcess::PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

}  // namespace PanelTest
