// The program's whole run in this process, as its entry point makes it:
// the start-up failures with their box and exit code, and a run that ends
// by the exit request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "MfcTest.h"
#include "PanelResources.h"
#include "DeviceServiceFixture.h"
#include "PanelTestSupport.h"
#include "Win32Test.h"

namespace PanelTest {
namespace {

class ProgramRun : public PanelFixture {
 protected:
  ProgramRun() { Win32Test::TakeMessageBoxes(); }
  int RunProgram(const std::u16string& commandLine = u"Tessaro") {
    Win32Test::SetCommandLine(commandLine);
    return PX::FrameworkWinMain(m_program, nullptr, nullptr, GetCommandLineW(), SW_SHOW, -1);
  }
  void ExpectOneStartupBox(const std::string& text, const std::string& caption) {
    const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    EXPECT_EQ(boxes[0].caption, caption);
    EXPECT_EQ(boxes[0].type, MB_ICONERROR);
    EXPECT_EQ(boxes[0].owner, nullptr);
  }
};

const char* const kStartupText = "The application encountered problems during startup and will now close.";

// A thread timer of the pump: the exit request, once the main window shows.
bool g_exitPosted = false;
void PostExitOnceShown(HWND, UINT, UINT_PTR, DWORD) {
  if (g_exitPosted || PX::TheFrameworkApp == nullptr || PX::TheFrameworkApp->GetRootWindowCount() == 0) return;
  g_exitPosted = true;
  PX::GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
}

TEST_F(ProgramRun, TheExitRequestEndsARunWithOne) {
  // With the device service: without it the run would end with its box.
  ServiceForPrograms service(m_folders.Root());
  ASSERT_TRUE(service.Started());
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &PostExitOnceShown);
  ASSERT_NE(timer, 0u);
  EXPECT_EQ(RunProgram(), 1);
  KillTimer(nullptr, timer);
  EXPECT_TRUE(g_exitPosted);
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(PX::MFCFrameworkApp<PX::LApplication>::CurrentApplication, nullptr);
  EXPECT_EQ(PX::TheFrameworkApp, nullptr);
  // The main window stored its placement as it closed.
  LPBYTE data = nullptr;
  UINT bytes = 0;
  EXPECT_TRUE(m_program.GetProfileBinary(PX::GetWindowClassName().GetData(), u"WP", &data, &bytes));
  EXPECT_EQ(bytes, sizeof(WINDOWPLACEMENT));
  delete[] data;
}

TEST_F(ProgramRun, ASkinThatDoesNotLoadShowsTheTablesBoxAndEndsWithMinusOne) {
  Win32Test::SetLanguages(0x0407, 0x0407);
  PanelResources::Register();
  const std::string broken = "<Application><Skins><SubControl Name=\"x\"/></Skins></Application>";
  Win32Resources::Add(u"APP_SKINS", u"PXXML", std::vector<std::uint8_t>(broken.begin(), broken.end()));
  EXPECT_EQ(RunProgram(), -1);
  // The string tables loaded before the skins: the German texts.
  ExpectOneStartupBox("Beim Start der Anwendung sind Probleme aufgetreten. Die Anwendung wird jetzt beendet.",
                      "Fehler");
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
}

// The shipped skin with one text replaced by another (each must occur once).
std::string ShippedSkinWith(const std::string& from, const std::string& to) {
  const HRSRC found = FindResourceW(nullptr, u"APP_SKINS", u"PXXML");
  if (found == nullptr) return {};
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  std::string skin(bytes, SizeofResource(nullptr, found));
  const size_t at = skin.find(from);
  if (at == std::string::npos || skin.find(from, at + 1) != std::string::npos) return {};
  return skin.replace(at, from.size(), to);
}

// The device view itself, or a panel inside it, of a class the program
// does not know: the main control has no device view to show.
struct BrokenTree {
  const char* name;
  const char* from;
  const char* to;
};
void PrintTo(const BrokenTree& tree, std::ostream* out) { *out << tree.name; }
class MainControlTree : public ProgramRun, public ::testing::WithParamInterface<BrokenTree> {};

TEST_P(MainControlTree, ThatCannotBeMadeEndsTheStartInItsBoxAndMinusOne) {
  const std::string skin = ShippedSkinWith(GetParam().from, GetParam().to);
  ASSERT_FALSE(skin.empty()) << "the shipped skin has no single " << GetParam().from;
  Win32Resources::Add(u"APP_SKINS", u"PXXML", std::vector<std::uint8_t>(skin.begin(), skin.end()));
  // A run that got as far as its main window is asked to end.
  g_exitPosted = false;
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &PostExitOnceShown);
  ASSERT_NE(timer, 0u);
  EXPECT_EQ(RunProgram(), -1);
  KillTimer(nullptr, timer);
  ExpectOneStartupBox(kStartupText, "Error");
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(PX::TheFrameworkApp, nullptr);
  EXPECT_EQ(m_program.m_pMainWnd, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Skins, MainControlTree,
    ::testing::Values(BrokenTree{"deviceView", "Class=\"ControlPanel.View.Device\"", "Class=\"ControlPanel.View.Missing\""},
                      BrokenTree{"panelInTheDeviceView", "Class=\"ControlPanel.Panel.DriverStandardProperties\"",
                                 "Class=\"ControlPanel.Panel.Missing\""}),
    [](const ::testing::TestParamInfo<BrokenTree>& info) { return std::string(info.param.name); });

TEST_F(ProgramRun, WithoutAVersionBlockTheBuiltInBoxShowsAndTheRunEndsWithMinusOne) {
  Win32Test::SetVersionBlock(nullptr);
  EXPECT_EQ(RunProgram(), -1);
  ExpectOneStartupBox(kStartupText, "Error");
  Win32Test::ResetVersionBlock();
}

TEST_F(ProgramRun, AStartOfTheApplicationClassThatFailsEndsInTheBoxAndTheShutdown) {
  // The system font cannot be had: the framework's start-up fails.
  Win32Test::FailSystemParameters(true);
  EXPECT_EQ(RunProgram(), -1);
  Win32Test::FailSystemParameters(false);
  ExpectOneStartupBox(kStartupText, "Error");
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(PX::TheFrameworkApp, nullptr);
}

TEST_F(ProgramRun, ARendererThatCannotBeMadeEndsInTheBoxAndTheShutdown) {
  ASSERT_TRUE(Start());
  WriteAppSetting(u"RendererType", 0);  // OpenGL, whose backend this program has not registered
  m_program.controlFactory = nullptr;
  m_program.frameworkStrings = nullptr;
  EXPECT_EQ(RunProgram(), -1);
  ExpectOneStartupBox(kStartupText, "Error");
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(PX::TheFrameworkApp, nullptr);
}

TEST_F(ProgramRun, AComponentLibraryThatDoesNotStartEndsWithTheBoxAndOne) {
  MfcTest::FailOleInit(true);
  EXPECT_EQ(RunProgram(), 1);
  MfcTest::FailOleInit(false);
  ExpectOneStartupBox(kStartupText, "Error");
}

}  // namespace
}  // namespace PanelTest
