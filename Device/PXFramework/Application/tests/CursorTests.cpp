// Cursor names: the mapping of each name to a platform cursor (the
// program's own layer by identity of the constant, the framework's by
// text), the arrow for a null cursor, and the wait-cursor guard.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Application/Cursors.h"
#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "ControlBase/ControlFactory.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {
namespace {

// The program's mapping over the program's resources, as the control
// panel's application answers it.
class CursorApp : public TestFrameworkApp {
 public:
  // The empty factory is enough here: no test in this file starts the application up or loads a
  // skin.
  CursorApp() : TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Test"))) {}
  // The lookup uses the running executable's module, the same one Program() below loads from, so
  // both find the resources SetUp adds.
  HCURSOR GetCursor(const WString& name) override { return GetProgramCursorForName(name, ::GetModuleHandleW(nullptr)); }
};

// Owns an application for the length of a test, which GetUICursor needs to answer anything but
// null. A test that wants no application must therefore use TEST and not TEST_F.
class CursorFixture : public ::testing::Test {
 protected:
  // "#102" and "#103" are the text form of the integer resource ids 102 and 103, so the ids that
  // Program() passes through MAKEINTRESOURCEW find these entries.
  void SetUp() override {
    Win32Resources::Add(u"#102", u"#12", {1});
    Win32Resources::Add(u"#103", u"#12", {1});
  }
  static HCURSOR System(LPCWSTR id) { return ::LoadCursorW(nullptr, id); }
  static HCURSOR Program(WORD id) { return ::LoadCursorW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id)); }

  RCPtr<CursorApp> app{new CursorApp};
};

TEST_F(CursorFixture, MapsEveryNameTheProgramsOwnByIdentityTheOthersByText) {
  // Guards the table: if the two program cursors were null or equal, the DROP_MOVE and DROP_COPY
  // rows could pass with the wrong mapping.
  ASSERT_NE(Program(102), nullptr);
  ASSERT_NE(Program(102), Program(103));
  const struct {
    const char* name;
    WString cursorName;
    HCURSOR expected;
  } cases[] = {
      {"APP_STARTING", UI_CURSOR_APP_STARTING, System(IDC_APPSTARTING)},
      {"ARROW", UI_CURSOR_ARROW, System(IDC_ARROW)},
      {"ARROW, the root window's", UI_CURSOR_ARROW_DEFAULT, System(IDC_ARROW)},
      {"IBEAM", UI_CURSOR_IBEAM, System(IDC_IBEAM)},
      {"WAIT", UI_CURSOR_WAIT, System(IDC_WAIT)},
      {"CROSS", UI_CURSOR_CROSS, System(IDC_CROSS)},
      {"UP_ARROW", UI_CURSOR_UP_ARROW, System(IDC_UPARROW)},
      {"SIZE_ALL", UI_CURSOR_SIZE_ALL, System(IDC_SIZEALL)},
      {"SIZE_NWSE", UI_CURSOR_SIZE_NWSE, System(IDC_SIZENWSE)},
      {"SIZE_NESW", UI_CURSOR_SIZE_NESW, System(IDC_SIZENESW)},
      {"SIZE_WE", UI_CURSOR_SIZE_WE, System(IDC_SIZEWE)},
      {"SIZE_NS", UI_CURSOR_SIZE_NS, System(IDC_SIZENS)},
      {"HAND", UI_CURSOR_HAND, System(IDC_HAND)},
      {"HELP", UI_CURSOR_HELP, System(IDC_HELP)},
      {"NO_DROP", UI_CURSOR_NO_DROP, System(IDC_NO)},
      {"DROP_MOVE", UI_CURSOR_DROP_MOVE, Program(102)},
      {"DROP_COPY", UI_CURSOR_DROP_COPY, Program(103)},
      {"SPLIT_V", UI_CURSOR_SPLIT_V, nullptr},
      {"SPLIT_H", UI_CURSOR_SPLIT_H, nullptr},
      {"ROTATE", UI_CURSOR_ROTATE, nullptr},
      {"MAG", UI_CURSOR_MAG, nullptr},
      {"MAG_PLUS", UI_CURSOR_MAG_PLUS, nullptr},
      {"MAG_MINUS", UI_CURSOR_MAG_MINUS, nullptr},
      // A copy of a constant shares its text and is the constant; a string
      // built with the same text is not, and is compared by text.
      {"a copy of DROP_COPY", WString(UI_CURSOR_DROP_COPY), Program(103)},
      {"the text of DROP_MOVE", WString(u"UI_CURSOR_DROP_MOVE"), System(IDC_ARROW)},
      {"the text of MAG", WString(u"UI_CURSOR_MAG"), System(IDC_ARROW)},
      {"the text of IBEAM", WString(u"UI_CURSOR_IBEAM"), System(IDC_IBEAM)},
      {"an unknown name", WString(u"UI_CURSOR_SPINNER"), System(IDC_ARROW)},
      {"the text in another case", WString(u"ui_cursor_hand"), System(IDC_ARROW)},
      {"no name", WString(), System(IDC_ARROW)},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide those after it; the row's label tells
  // which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(GetUICursor(c.cursorName), c.expected) << c.name;
  }
}

TEST_F(CursorFixture, NamesTwentyTwoCursorsWithTheArrowTwiceAsTwoObjects) {
  const WString* names[] = {&UI_CURSOR_APP_STARTING, &UI_CURSOR_ARROW,     &UI_CURSOR_IBEAM,     &UI_CURSOR_WAIT,
                            &UI_CURSOR_CROSS,        &UI_CURSOR_UP_ARROW,  &UI_CURSOR_SIZE_ALL,  &UI_CURSOR_SIZE_NWSE,
                            &UI_CURSOR_SIZE_NESW,    &UI_CURSOR_SIZE_WE,   &UI_CURSOR_SIZE_NS,   &UI_CURSOR_HAND,
                            &UI_CURSOR_HELP,         &UI_CURSOR_NO_DROP,   &UI_CURSOR_DROP_MOVE, &UI_CURSOR_DROP_COPY,
                            &UI_CURSOR_SPLIT_V,      &UI_CURSOR_SPLIT_H,   &UI_CURSOR_ROTATE,    &UI_CURSOR_MAG,
                            &UI_CURSOR_MAG_PLUS,     &UI_CURSOR_MAG_MINUS};
  for (const WString* a : names) {
    // The prefix is 10 characters long, so the comparison covers exactly the part all names share.
    EXPECT_EQ(std::u16string_view(a->GetData()).substr(0, 10), u"UI_CURSOR_");
    for (const WString* b : names) {
      // Compares addresses to skip only the name itself. The other 22 * 21 = 462 ordered pairs
      // must differ in text, or the comparison by text could not tell two names apart.
      if (a != b) {
        EXPECT_NE(*a, *b);
      }
    }
  }
  EXPECT_EQ(UI_CURSOR_ARROW_DEFAULT, UI_CURSOR_ARROW);
  // Equal text in separate storage: GetData gives the pointers, so this compares where the texts
  // lie and not what they say.
  EXPECT_NE(UI_CURSOR_ARROW_DEFAULT.GetData(), UI_CURSOR_ARROW.GetData()) << "two objects, not one text shared";
}

// A window whose native side records the cursor it is given.
struct CursorWindow {
  explicit CursorWindow(bool active) {
    os.active = active;
    root = RCPtr<LRootWindow>(new LRootWindow(RCPtr<LRenderer>(new LRecordingRenderer), &os));
  }
  // Runs while both members still exist; only afterwards do the root reference and then os go.
  ~CursorWindow() { root->ReleaseCircularReferences(); }
  // Declared before root, so it is destroyed after it: the root window keeps the plain pointer &os
  // and does not own it.
  FakeWindowOSServices os;
  RCPtr<LRootWindow> root;
};

TEST_F(CursorFixture, ANameWithoutACursorShowsTheArrow) {
  CursorWindow window(true);
  // Establishes the case under test. If this name had a cursor, the arrow expected below would
  // prove nothing about null.
  ASSERT_EQ(GetUICursor(UI_CURSOR_MAG), nullptr);
  // Starts from a cursor other than the arrow, so that the arrow seen later must come from the
  // second call.
  window.root->SetCursor(GetUICursor(UI_CURSOR_IBEAM));
  EXPECT_EQ(window.os.cursor, System(IDC_IBEAM));
  // SetCursor returns the previous cursor, here the I-beam, even when the new one is null.
  EXPECT_EQ(window.root->SetCursor(GetUICursor(UI_CURSOR_MAG)), System(IDC_IBEAM));
  EXPECT_EQ(window.os.cursor, System(IDC_ARROW));
}

TEST_F(CursorFixture, TheWaitCursorGuardWorksOnTheActiveWindowAndPutsItsCursorBack) {
  // Only the middle window is active, so a guard that simply took the first or the last window
  // would fail the checks below.
  CursorWindow first(false), second(true), third(false);
  // Gives each window the same known cursor, so a change in a window the guard should leave alone
  // is visible.
  for (CursorWindow* w : {&first, &second, &third}) {
    app->AddRootWindow(w->root);
    w->root->SetCursor(GetUICursor(UI_CURSOR_HAND));
  }
  {
    // The guard acts through its lifetime: the constructor sets the wait cursor and the end of
    // this block puts the old one back.
    CAutoWaitCursor wait(u"Loading Skin...");
    EXPECT_EQ(second.os.cursor, System(IDC_WAIT));
    EXPECT_EQ(first.os.cursor, System(IDC_HAND));
    EXPECT_EQ(third.os.cursor, System(IDC_HAND));
  }
  EXPECT_EQ(second.os.cursor, System(IDC_HAND));

  // No window active: the first one.
  second.os.active = false;
  {
    CAutoWaitCursor wait(u"Loading Skin...");
    EXPECT_EQ(first.os.cursor, System(IDC_WAIT));
    EXPECT_EQ(second.os.cursor, System(IDC_HAND));
  }
  EXPECT_EQ(first.os.cursor, System(IDC_HAND));
  // The application outlives these local windows, so they leave its list before their native sides
  // are destroyed.
  for (CursorWindow* w : {&first, &second, &third}) app->RemoveRootWindow(w->root);
}

TEST_F(CursorFixture, TheWaitCursorGuardRunsOneIdlePassBeforeTheLongOperation) {
  CursorWindow window(true);
  app->AddRootWindow(window.root);
  // A close request waits for the next idle pass, which the guard runs.
  window.root->RequestClose(7);
  {
    CAutoWaitCursor wait(u"Loading Skin...");
    // Checked while the guard still lives: the close has already reached the native window, so the
    // pass ran in the constructor and not at the guard's end.
    EXPECT_EQ(window.os.endModalCount, 1);
  }
  app->RemoveRootWindow(window.root);
}

TEST_F(CursorFixture, TheWaitCursorGuardWithoutAWindowChangesNoCursor) {
  // The application exists but lists no root window, so the platform's own cursor is the one that
  // could change; it is compared during and after the guard.
  const HCURSOR before = ::GetCursor();
  {
    CAutoWaitCursor wait(u"Loading Skin...");
    EXPECT_EQ(::GetCursor(), before);
  }
  EXPECT_EQ(::GetCursor(), before);
}

TEST(Cursor, TheGuardWithoutAnApplicationDoesNothing) {
  // An application left over from an earlier test would make this one meaningless, so it stops
  // here.
  ASSERT_EQ(TheFrameworkApp, nullptr);
  CAutoWaitCursor wait(u"Loading Skin...");
  // Without an application there is no mapping to ask, so even the arrow gives null instead of the
  // fallback that unknown names get.
  EXPECT_EQ(GetUICursor(UI_CURSOR_ARROW), nullptr);
}

}  // namespace
}  // namespace PX
