// The pump's idle periods, message maps, self-deleting windows and modal
// loops, on the headless window backend.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "afxwin.h"

namespace {

// An application that records the idle calls of each period.
class ProbeApp : public CWinApp {
 public:
  ProbeApp() : CWinApp(u"Probe") {}
  BOOL OnIdle(LONG lCount) override {
    idle.push_back(lCount);
    return lCount < 2;
  }
  std::vector<LONG> idle;
};

constexpr char16_t kClass[] = u"MfcProbeWindow";

void RegisterProbeClass() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &AfxWndProc;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);  // once per process; a second time is refused and harmless
}

// A window whose map answers WM_USER, lets WM_SETTEXT through to the default
// processing, and counts what reaches it.
class ProbeWindow : public CWnd {
 public:
  BOOL Create(HWND owner = nullptr) {
    RegisterProbeClass();
    return CreateEx(0, kClass, u"probe", WS_POPUP, 0, 0, 100, 80, owner, nullptr);
  }
  LRESULT OnUser(WPARAM wParam, LPARAM) {
    ++users;
    return static_cast<LRESULT>(wParam) + 1;
  }
  LRESULT OnSetText(WPARAM, LPARAM) {
    ++texts;
    return Default();
  }
  LRESULT OnCreate(WPARAM, LPARAM) {
    ++creates;
    return Default();
  }
  int users = 0;
  int texts = 0;
  int creates = 0;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeWindow, CWnd)
  ON_MESSAGE(WM_USER, OnUser)
  ON_MESSAGE(WM_SETTEXT, OnSetText)
  ON_MESSAGE(WM_CREATE, OnCreate)
END_MESSAGE_MAP()

// A class below it: its own entry for WM_USER comes first; the rest of the
// base's map still answers.
class DerivedWindow : public ProbeWindow {
 public:
  LRESULT OnUserFirst(WPARAM, LPARAM) { return 100; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(DerivedWindow, ProbeWindow)
  ON_MESSAGE(WM_USER, OnUserFirst)
END_MESSAGE_MAP()

class Pump : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, SW_SHOW));
    ASSERT_TRUE(m_window.Create());
    m_app.m_pMainWnd = &m_window;
    m_app.RunUntilIdle();  // what creating the window brought
    m_app.idle.clear();
  }
  void TearDown() override {
    m_window.DestroyWindow();
    AfxWinTerm();
  }

  ProbeApp m_app;
  ProbeWindow m_window;
};

TEST_F(Pump, EachIdlePeriodCallsOnIdleWithAFreshCountUntilItSaysNoMore) {
  const std::vector<LONG> period = {0, 1, 2};
  std::vector<LONG> expected;
  m_window.PostMessage(WM_USER);
  m_window.PostMessage(WM_USER);
  m_window.PostMessage(WM_USER);
  ASSERT_TRUE(m_app.RunUntilIdle());
  expected.insert(expected.end(), period.begin(), period.end());
  EXPECT_EQ(m_app.idle, expected);  // one period for the batch, then the pump waits
  EXPECT_EQ(m_window.users, 3);
  ASSERT_TRUE(m_app.RunUntilIdle());
  EXPECT_EQ(m_app.idle, expected);  // nothing came: no period

  struct Row {
    const char* what;
    UINT message;
    bool newPeriod;
  };
  const Row rows[] = {
      {"a timer", WM_TIMER, true},
      {"the caret timer", WM_SYSTIMER, false},
      {"input", WM_KEYDOWN, true},
      {"a mouse move", WM_MOUSEMOVE, true},
      {"the same mouse move again", WM_MOUSEMOVE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    m_window.PostMessage(row.message);
    ASSERT_TRUE(m_app.RunUntilIdle());
    if (row.newPeriod) expected.insert(expected.end(), period.begin(), period.end());
    EXPECT_EQ(m_app.idle, expected);
  }
  // A paint is no input either.
  m_window.Invalidate(FALSE);
  ASSERT_TRUE(m_app.RunUntilIdle());
  EXPECT_EQ(m_app.idle, expected);
}

TEST_F(Pump, RunEndsWithTheQuitsCodeAndWithoutAMainWindowAtOnce) {
  PostQuitMessage(3);
  EXPECT_EQ(m_app.Run(), 3);
  m_app.m_pMainWnd = nullptr;
  EXPECT_EQ(m_app.Run(), 0);
}

TEST(MessageMap, DispatchesByTheClassChainAndDefaultDoesWhatTheWindowWouldHaveDone) {
  CWinApp app;
  DerivedWindow window;
  ASSERT_TRUE(window.Create());
  EXPECT_EQ(window.creates, 1);  // the creation's messages reach the object
  EXPECT_EQ(window.SendMessage(WM_USER, 5), 100);
  EXPECT_EQ(window.users, 0);
  window.SetWindowText(u"title");
  EXPECT_EQ(window.texts, 1);
  char16_t text[16] = {};
  GetWindowTextW(window.m_hWnd, text, 16);
  EXPECT_EQ(std::u16string(text), u"title");
  EXPECT_EQ(CWnd::FromHandlePermanent(window.m_hWnd), &window);
  HWND handle = window.m_hWnd;
  EXPECT_TRUE(window.DestroyWindow());
  EXPECT_EQ(window.m_hWnd, nullptr);
  EXPECT_EQ(CWnd::FromHandlePermanent(handle), nullptr);
  EXPECT_FALSE(window.DestroyWindow());
}

// A window of a class with a procedure of its own is subclassed: its
// messages reach the object after CreateEx.
TEST(MessageMap, AWindowOfAnotherClassIsSubclassed) {
  CWinApp app;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = u"MfcPlainWindow";
  RegisterClassW(&wc);
  ProbeWindow window;
  ASSERT_TRUE(window.CreateEx(0, u"MfcPlainWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  EXPECT_EQ(window.creates, 0);
  EXPECT_EQ(window.SendMessage(WM_USER, 1), 2);
  window.SetWindowText(u"plain");
  char16_t text[16] = {};
  GetWindowTextW(window.m_hWnd, text, 16);
  EXPECT_EQ(std::u16string(text), u"plain");
}

int deletions = 0;

class SelfDeletingWindow : public ProbeWindow {
 public:
  void PostNcDestroy() override {
    ++deletions;
    delete this;
  }
};

// Closes itself from within one of its messages: the object is deleted
// while that message's dispatch is still on the stack.
class ClosingWindow : public SelfDeletingWindow {
 public:
  LRESULT OnClose(WPARAM, LPARAM) {
    DestroyWindow();
    return 5;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ClosingWindow, SelfDeletingWindow)
  ON_MESSAGE(WM_CLOSE, OnClose)
END_MESSAGE_MAP()

TEST(MessageMap, AWindowClosingItselfInAHandlerIsLeftAloneWhenTheHandlerReturns) {
  CWinApp app;
  deletions = 0;
  auto* window = new ClosingWindow;
  ASSERT_TRUE(window->Create());
  const HWND handle = window->m_hWnd;
  EXPECT_EQ(::SendMessageW(handle, WM_CLOSE, 0, 0), 5);
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(IsWindow(handle));
}

TEST(MessageMap, ASelfDeletingWindowIsDeletedOnce) {
  CWinApp app;
  deletions = 0;
  auto* window = new SelfDeletingWindow;
  ASSERT_TRUE(window->Create());
  HWND handle = window->m_hWnd;
  EXPECT_TRUE(window->DestroyWindow());
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(IsWindow(handle));
  // And a window whose object goes first is destroyed without its handlers.
  auto* plain = new ProbeWindow;
  ASSERT_TRUE(plain->Create());
  handle = plain->m_hWnd;
  delete plain;
  EXPECT_FALSE(IsWindow(handle));
}

// A dialog for the modal loop rows: its handlers end the loop or record the
// idle passes; its owner records WM_ENTERIDLE.
class Dialog : public ProbeWindow {
 public:
  LRESULT OnEnd(WPARAM wParam, LPARAM) {
    ownerEnabledDuringLoop = ::IsWindowEnabled(::GetParent(m_hWnd)) != FALSE;
    EndModalLoop(static_cast<int>(wParam));
    return 0;
  }
  LRESULT OnKickIdle(WPARAM, LPARAM lParam) {
    kicks.push_back(static_cast<LONG>(lParam));
    if (kicks.size() == 3) PostMessage(WM_USER + 1, 9);
    return lParam < 2;
  }
  std::vector<LONG> kicks;
  bool ownerEnabledDuringLoop = true;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Dialog, ProbeWindow)
  ON_MESSAGE(WM_USER + 1, OnEnd)
  ON_MESSAGE(WM_KICKIDLE, OnKickIdle)
END_MESSAGE_MAP()

class Owner : public ProbeWindow {
 public:
  LRESULT OnEnterIdle(WPARAM, LPARAM) {
    ++enterIdles;
    return 0;
  }
  int enterIdles = 0;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Owner, ProbeWindow)
  ON_MESSAGE(WM_ENTERIDLE, OnEnterIdle)
END_MESSAGE_MAP()

TEST(ModalLoop, EndsWithTheResultAndDisablesTheOwnerMeanwhile) {
  CWinApp app;
  Owner owner;
  ASSERT_TRUE(owner.Create());
  Dialog dialog;
  ASSERT_TRUE(dialog.Create(owner.m_hWnd));
  // Three idle passes (counts 0, 1, 2; the third answers 0), then the end.
  EXPECT_EQ(dialog.RunModalLoop(), 9);
  EXPECT_EQ(dialog.kicks, (std::vector<LONG>{0, 1, 2}));
  EXPECT_EQ(owner.enterIdles, 1);
  EXPECT_FALSE(dialog.ownerEnabledDuringLoop);
  EXPECT_TRUE(owner.IsWindowEnabled());
  // Input starts a new idle period with the count at 0.
  dialog.kicks.clear();
  dialog.PostMessage(WM_USER);
  dialog.PostMessage(WM_USER + 1, 4);
  EXPECT_EQ(dialog.RunModalLoop(MLF_NOKICKIDLE), 4);
  EXPECT_TRUE(dialog.kicks.empty());
}

TEST(ModalLoop, AQuitEndsItWithMinusOneAndIsPostedAgain) {
  CWinApp app;
  Dialog dialog;
  ASSERT_TRUE(dialog.Create());
  PostQuitMessage(6);
  EXPECT_EQ(dialog.RunModalLoop(MLF_NOKICKIDLE), -1);
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 6u);
}

// A dialog that deletes itself when its window goes, as the framework's
// windows do.
class SelfDeletingDialog : public Dialog {
 public:
  explicit SelfDeletingDialog(bool* deleted) : m_deleted(deleted) {}
  ~SelfDeletingDialog() override { *m_deleted = true; }
  void PostNcDestroy() override { delete this; }

 private:
  bool* m_deleted;
};

int stuckLoops = 0;

// Ends a modal loop that would wait on for ever.
void EndStuckLoop(HWND, UINT, UINT_PTR, DWORD) {
  ++stuckLoops;
  PostQuitMessage(0);
}

// A WM_CLOSE (which any program may send) destroys the window while its
// modal loop runs: the loop ends with -1 at once, also when the window's
// object deleted itself then, and the owner is enabled and active again with
// the keyboard.
TEST(ModalLoop, EndsWhenItsWindowIsDestroyedAndTouchesNoObjectThatDeletedItself) {
  CWinApp app;
  Owner owner;
  ASSERT_TRUE(owner.Create());
  owner.ShowWindow(SW_SHOW);
  stuckLoops = 0;
  const UINT_PTR safety = SetTimer(nullptr, 0, 1000, &EndStuckLoop);
  for (const bool selfDeleting : {false, true}) {
    SCOPED_TRACE(selfDeleting ? "an object that deletes itself" : "an object that stays");
    bool deleted = false;
    Dialog stays;
    Dialog* dialog = selfDeleting ? new SelfDeletingDialog(&deleted) : &stays;
    ASSERT_TRUE(dialog->Create(owner.m_hWnd));
    const HWND window = dialog->m_hWnd;
    dialog->ShowWindow(SW_SHOW);
    ASSERT_EQ(GetActiveWindow(), window);
    dialog->PostMessage(WM_CLOSE);
    EXPECT_EQ(dialog->RunModalLoop(MLF_NOKICKIDLE), -1);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(deleted, selfDeleting);
    EXPECT_TRUE(owner.IsWindowEnabled());
    EXPECT_EQ(GetActiveWindow(), owner.m_hWnd);
    EXPECT_EQ(GetFocus(), owner.m_hWnd);
  }
  KillTimer(nullptr, safety);
  EXPECT_EQ(stuckLoops, 0) << "a modal loop went on after its window was destroyed";
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// A dialog ended from its own idle pass (where the framework carries out its
// close requests), which then asks for no more idle calls: the loop returns
// at once instead of waiting for some message to come.
class IdleEndingDialog : public ProbeWindow {
 public:
  LRESULT OnKickIdle(WPARAM, LPARAM) {
    ++kicks;
    EndModalLoop(5);
    return 0;
  }
  int kicks = 0;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(IdleEndingDialog, ProbeWindow)
  ON_MESSAGE(WM_KICKIDLE, OnKickIdle)
END_MESSAGE_MAP()

TEST(ModalLoop, EndedInItsIdlePassItReturnsWithoutWaitingForAMessage) {
  CWinApp app;
  Owner owner;
  ASSERT_TRUE(owner.Create());
  IdleEndingDialog dialog;
  ASSERT_TRUE(dialog.Create(owner.m_hWnd));
  stuckLoops = 0;
  const UINT_PTR safety = SetTimer(nullptr, 0, 1000, &EndStuckLoop);
  EXPECT_EQ(dialog.RunModalLoop(), 5);
  KillTimer(nullptr, safety);
  EXPECT_EQ(stuckLoops, 0) << "the loop waited for a message after its idle pass ended it";
  EXPECT_EQ(dialog.kicks, 1);
  EXPECT_TRUE(owner.IsWindowEnabled());
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// A self-deleting dialog whose handler of WM_USER + 2 throws (a validation
// receiver, a timer's notification).
class ThrowingDialog : public SelfDeletingDialog {
 public:
  using SelfDeletingDialog::SelfDeletingDialog;
  LRESULT OnThrow(WPARAM, LPARAM) { throw std::runtime_error("a handler failed"); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ThrowingDialog, SelfDeletingDialog)
  ON_MESSAGE(WM_USER + 2, OnThrow)
END_MESSAGE_MAP()

// Destroys the window (its object deletes itself) from a frame whose zeroed
// region covers the stack where the frames of the calls before it were:
// says whether the object's end wrote into it.
[[gnu::noinline]] bool EndWritesIntoTheStack(CWnd* window) {
  volatile unsigned char region[1 << 16];
  for (volatile unsigned char& byte : region) byte = 0;
  window->DestroyWindow();
  for (const volatile unsigned char& byte : region) {
    if (byte != 0) return true;
  }
  return false;
}

[[gnu::noinline]] void ThrowInsideTheModalLoop(CWnd* dialog) {
  dialog->PostMessage(WM_USER + 2);
  EXPECT_THROW(dialog->RunModalLoop(MLF_NOKICKIDLE), std::runtime_error);
}

[[gnu::noinline]] void ThrowFromASentMessage(CWnd* dialog) {
  EXPECT_THROW(dialog->SendMessage(WM_USER + 2), std::runtime_error);
}

// An exception out of a handler leaves nothing of the dispatch or the modal
// loop behind: the owner is enabled, a modal loop runs again and ends as it
// should, and the window's end writes nothing where the stack frames were.
TEST(ModalLoop, AHandlerThrowingLeavesNoFrameLinkedAndTheOwnerEnabled) {
  struct Case {
    const char* name;
    void (*run)(CWnd* dialog);
  };
  const Case cases[] = {
      {"a handler in the modal loop throws", &ThrowInsideTheModalLoop},
      {"a handler of a sent message throws", &ThrowFromASentMessage},
  };
  CWinApp app;
  Owner owner;
  ASSERT_TRUE(owner.Create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool deleted = false;
    auto* dialog = new ThrowingDialog(&deleted);
    ASSERT_TRUE(dialog->Create(owner.m_hWnd));
    c.run(dialog);
    EXPECT_TRUE(owner.IsWindowEnabled());
    dialog->PostMessage(WM_USER + 1, 3);
    EXPECT_EQ(dialog->RunModalLoop(MLF_NOKICKIDLE), 3);
    EXPECT_FALSE(EndWritesIntoTheStack(dialog));
    EXPECT_TRUE(deleted);
  }
}

// A dialog whose loop ended before it was ever shown left its owner active
// all along, and the owner lost the keyboard when the loop disabled it: it
// has it back, however the loop ended.
TEST(ModalLoop, AnOwnerThatKeptTheActivationThroughTheLoopHasTheKeyboardBack) {
  CWinApp app;
  Owner owner;
  ASSERT_TRUE(owner.Create());
  owner.ShowWindow(SW_SHOW);
  const struct {
    const char* name;
    UINT message;  // posted before the loop
  } rows[] = {{"an end", WM_USER + 1}, {"a handler throws", WM_USER + 2}, {"a WM_CLOSE", WM_CLOSE}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(GetActiveWindow(), owner.m_hWnd);
    ASSERT_EQ(GetFocus(), owner.m_hWnd);
    bool deleted = false;
    auto* dialog = new ThrowingDialog(&deleted);
    ASSERT_TRUE(dialog->Create(owner.m_hWnd));
    const HWND window = dialog->m_hWnd;
    dialog->PostMessage(row.message, 3);
    try {
      dialog->RunModalLoop(MLF_NOKICKIDLE);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(owner.IsWindowEnabled());
    EXPECT_EQ(GetActiveWindow(), owner.m_hWnd);
    EXPECT_EQ(GetFocus(), owner.m_hWnd);
    if (IsWindow(window)) dialog->DestroyWindow();
  }
}

}  // namespace
