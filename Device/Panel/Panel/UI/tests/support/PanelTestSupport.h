// What the panel's suites share: a folder of their own for the settings,
// the profile and the documents, the panel's resources and renderer, and
// the application object as the program has it.
//
// The application object, its application class and the renderer-type
// cache are process-wide: the fixture puts them, and the platform's test
// switches, back to a fresh process's state before and after each test, so
// that the suites also run as one process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <sys/types.h>
#include <vector>

#include "UI/Application.h"

namespace PanelTest {

// A fresh folder for the machine's and the user's data, the profile, the
// named mutexes and the published windows, set as the program's while the
// object lives.
class DataFolders {
 public:
  DataFolders();
  ~DataFolders();
  const std::string& Root() const { return m_root; }

 private:
  std::string m_root;
};

// A fresh process's state: an empty registry, English user and system, the build's version
// block, no failures to come, no message boxes kept, the renderer type not
// yet read, the panel's resources registered, the GDI+ renderer available.
void ResetProcessState();

// The program's state before its start: resources registered, the GDI+
// renderer available, the command line set.
class PanelFixture : public ::testing::Test {
 protected:
  PanelFixture();
  ~PanelFixture() override;

  // The application object's steps before Run.
  bool Start(const std::u16string& commandLine = u"Tessaro");
  // An application class over the started object.
  PX::RCPtr<PX::LApplication> NewApplication();
  // A value of AppSettings.ini (under the machine's data folder), written
  // and read through a settings store of its own.
  void WriteAppSetting(const char16_t* key, int value);
  int ReadAppSetting(const char16_t* key, int defaultValue);

  DataFolders m_folders;
  PX::MFCFrameworkApp<PX::LApplication> m_program;
};

std::string Narrow(const PX::WString& text);

// A Tessaro process of this build (headless, or on $DISPLAY when there is
// one), in the environment of the test; killed if still running when the
// object goes.
class ProgramProcess {
 public:
  ProgramProcess(const std::vector<std::string>& arguments, bool headless);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // Whether it ended within 30 seconds (its exit code in code, -1 for 255),
  // taking the messages of this thread meanwhile when pump is set.
  bool WaitForExit(int& code, bool pump = false);
  bool Running();
  static void PumpMessages();

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
  int m_code = 0;  // once ended
};

}  // namespace PanelTest
