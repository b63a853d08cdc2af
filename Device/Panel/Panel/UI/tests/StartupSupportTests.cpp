// The start-up's decisions that need no running program: the debug
// switches, the window style from the main control's limits, the fitting
// of a restored window onto the desktop, the quiet start-up results, the
// choice of the version block's translation and a second instance's wait
// for a first one still starting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Clock.h"
#include "Common/StartupSupport.h"
#include "Common/Version.h"
#include "System/DebugOutput.h"
#include "support/PanelTestSupport.h"

namespace PX {
namespace {

using Output = DebugSwitches::Output;

struct SwitchCase {
  const char* commandLine;  // as the program sees it, upper-cased
  Output output;
  std::int32_t port;
  bool hasHost;
  const char* host;
};

TEST(DebugSwitches, EachFormOfTheSwitchOpensWhatItNames) {
  const SwitchCase cases[] = {
      {"TESSARO.EXE", Output::None, 0, false, ""},
      {"TESSARO.EXE -DEBUG_CONSOLE", Output::Console, 0, false, ""},
      {"TESSARO.EXE -DEBUG_CONSOLE -X", Output::Console, 0, false, ""},
      {"TESSARO.EXE -DEBUG_CONSOLE:5000", Output::Udp, 5000, false, ""},
      {"TESSARO.EXE -DEBUG_CONSOLE:5000:MYHOST", Output::Udp, 5000, true, "MYHOST"},
      {"TESSARO.EXE -DEBUG_CONSOLE:5000:MYHOST -X", Output::Udp, 5000, true, "MYHOST"},
      // Nothing after the colon, or a space straight after it: nothing opens.
      {"TESSARO.EXE -DEBUG_CONSOLE:", Output::None, 0, false, ""},
      {"TESSARO.EXE -DEBUG_CONSOLE: X", Output::None, 0, false, ""},
      // The next colon lies in a later argument: the port text runs up to it
      // (space included), atoi still reads the port, and there is no host.
      {"TESSARO.EXE -DEBUG_CONSOLE:5000 -X A:B", Output::Udp, 5000, false, ""},
      // A second colon straight after the port: no host.
      {"TESSARO.EXE -DEBUG_CONSOLE:5000:", Output::Udp, 5000, false, ""},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.commandLine);
    const DebugSwitches s = ParseDebugSwitches(c.commandLine);
    EXPECT_EQ(s.output, c.output);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.hasHost, c.hasHost);
    EXPECT_EQ(s.host, c.host);
  }
}

TEST(DebugSwitches, TheSwitchMatchesInAnyLetterCase) {
  const DebugSwitches s = ParseDebugSwitches(UpperCaseUTF8(u"tessaro -debug_console:5000:myhost"));
  EXPECT_EQ(s.output, Output::Udp);
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.host, "MYHOST");
}

TEST(DebugSwitches, APortNoDatagramCanReachOpensNothing) {
  DebugOutput& output = DebugOutput::Get();
  const std::int32_t before = output.GetLogPort();
  for (const char* line : {"-DEBUG_CONSOLE:0", "-DEBUG_CONSOLE:-1", "-DEBUG_CONSOLE:70000", "-DEBUG_CONSOLE:X"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ApplyDebugSwitches(ParseDebugSwitches(line)));
    EXPECT_EQ(output.GetLogPort(), before);
  }
  EXPECT_TRUE(ApplyDebugSwitches(ParseDebugSwitches("-DEBUG_CONSOLE:65535")));
  EXPECT_EQ(output.GetLogPort(), 65535);
}

// A layout whose limits are given as (kind, relative, absolute) per bound.
LLayoutDescriptor Limits(LayoutLimitSpec xMin, LayoutLimitSpec xMax, LayoutLimitSpec yMin, LayoutLimitSpec yMax) {
  LLayoutDescriptor layout;
  layout.SetAxisLimits(0, xMin, xMax);
  layout.SetAxisLimits(1, yMin, yMax);
  return layout;
}

LayoutLimitSpec Abs(double value) { return {false, WString(), 0.0f, value}; }
LayoutLimitSpec Bound(const char16_t* name) { return {true, WString(name), 1.0f, 0.0}; }

TEST(MainWindowStyle, FollowsTheMainControlsLimits) {
  struct Case {
    const char* name;
    LLayoutDescriptor layout;
    DWORD style;
  };
  const Case cases[] = {
      {"fixed 324 x 200", Limits(Abs(324), Abs(324), Abs(200), Abs(200)), 0xCA0000},
      {"no limits", Limits(Abs(0), Abs(0), Abs(0), Abs(0)), 0xCF0000},
      {"a minimum only", Limits(Abs(100), Abs(0), Abs(80), Abs(0)), 0xCF0000},
      {"a minimum and a larger maximum", Limits(Abs(100), Abs(800), Abs(80), Abs(600)), 0xCE0000},
      {"every bound relative to a control", Limits(Bound(u"a"), Bound(u"b"), Bound(u"c"), Bound(u"d")), 0xCA0000},
      {"a maximum on one axis", Limits(Abs(100), Abs(0), Abs(80), Abs(600)), 0xCE0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MainWindowStyle(c.layout), c.style);
  }
}

TEST(WindowFitting, ARestoredWindowEndsInsideTheDesktop) {
  const RECT desktop{0, 0, 1024, 768};
  struct Case {
    const char* name;
    RECT window;
    RECT fitted;
  };
  const Case cases[] = {
      {"inside", {100, 100, 430, 330}, {100, 100, 430, 330}},
      {"negative", {-50, -30, 280, 200}, {0, 0, 330, 230}},
      {"off the right and the bottom", {900, 700, 1230, 930}, {694, 538, 1024, 768}},
      {"larger than the desktop", {10, 20, 2010, 1520}, {0, 0, 1024, 768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RECT r = FitWindowToDesktop(c.window, desktop, nullptr);
    EXPECT_EQ(r.left, c.fitted.left);
    EXPECT_EQ(r.top, c.fitted.top);
    EXPECT_EQ(r.right, c.fitted.right);
    EXPECT_EQ(r.bottom, c.fitted.bottom);
  }
}

TEST(WindowFitting, TheConstraintSeesTheCutRectangleAndItsSizeIsKept) {
  const RECT desktop{0, 0, 1024, 768};
  RECT seen{};
  const RECT r = FitWindowToDesktop({900, 700, 3000, 3000}, desktop, [&](RECT& rect) {
    seen = rect;
    rect.right = rect.left + 330;
    rect.bottom = rect.top + 230;
  });
  EXPECT_EQ(seen.right - seen.left, 1024);
  EXPECT_EQ(seen.bottom - seen.top, 768);
  EXPECT_EQ(r.left, 694);
  EXPECT_EQ(r.top, 538);
  EXPECT_EQ(r.right, 1024);
  EXPECT_EQ(r.bottom, 768);
}

// A second instance that found the first's mutex but no window of it: it
// waits, on the machine clock, until the first ends or its time is up
// (the window's coming is the program's suite's). The first is another
// handle of the name in this process.
TEST(FirstInstanceWait, EndsWhenTheFirstEndsOrItsTimeIsUp) {
  PanelTest::DataFolders folders;  // the mutexes and windows of this test only
  Clock::UseVirtualTime(0);        // each poll's sleep moves the clock on at once
  const WString className(u"{first-instance-wait}_ControlPanel");
  const WString name = className + WString(u"Prevent");
  HANDLE first = CreateMutexW(nullptr, TRUE, name.GetData());
  ASSERT_NE(first, nullptr);
  ReleaseMutex(first);
  HANDLE second = CreateMutexW(nullptr, TRUE, name.GetData());
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const DWORD start = GetTickCount();
  EXPECT_EQ(WaitForFirstInstance(className, name, second, u"Tessaro", 500), FirstInstanceWait::TimedOut);
  EXPECT_GE(GetTickCount() - start, 500u);
  EXPECT_LT(GetTickCount() - start, 600u);
  // The first ends: the waiting one is the first now, and a later start
  // finds the name taken by it.
  CloseHandle(first);
  EXPECT_EQ(WaitForFirstInstance(className, name, second, u"Tessaro", 500), FirstInstanceWait::FirstEnded);
  ASSERT_NE(second, nullptr);
  HANDLE third = CreateMutexW(nullptr, TRUE, name.GetData());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(third);
  CloseHandle(second);
}

TEST(StartupResults, OnlyTheListedFailuresAreQuiet) {
  for (std::uint32_t code : {0x8000A000u, 0x8000A001u, 0x8000A002u, 0x8000A003u, 0x8000A010u, 0x8000A020u}) {
    EXPECT_TRUE(IsQuietStartupResult(static_cast<PXRESULT>(code))) << std::hex << code;
  }
  for (std::uint32_t code : {0x8000A004u, 0x8000A00Fu, 0x8000A011u, 0x80004005u, 0x80070057u, 0u, 1u}) {
    EXPECT_FALSE(IsQuietStartupResult(static_cast<PXRESULT>(code))) << std::hex << code;
  }
}

TEST(VersionTranslation, ChoosesUserThenSystemThenEnglishThenFirst) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> languages;
    std::uint16_t user;
    std::uint16_t system;
    std::size_t chosen;
  };
  const Case cases[] = {
      {"German user, neutral block only", {0x0000}, 0x0407, 0x0407, 0},
      {"the user's primary language, another sublanguage", {0x0409, 0x0807}, 0x0407, 0x0409, 1},
      {"the system's when the user's is absent", {0x040C, 0x0410}, 0x0407, 0x0410, 1},
      {"English when neither is there", {0x040C, 0x0809, 0x0409}, 0x0407, 0x0410, 1},
      {"the first when nothing matches", {0x040C, 0x0410}, 0x0407, 0x0411, 0},
      {"an empty table", {}, 0x0409, 0x0409, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Version::ChooseTranslation(c.languages, c.user, c.system), c.chosen);
  }
}

TEST(VersionErrors, BeforeTheFrameworksStringsTheStartupTextCarriesTheNumber) {
  EXPECT_EQ(std::string(WString(Version::ErrorText(902)).ToUTF8().GetData()),
            "The application encountered problems during startup and will now close.  (Error code = 902)");
}

}  // namespace
}  // namespace PX
