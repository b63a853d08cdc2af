// Windows, queues, painting, timers, activation, capture and the input
// translation, on one thread and virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "WindowTestSupport.h"

namespace {

using WindowTest::Seen;

// The tests share one pattern: Make creates a window of the recording class, Log keeps the
// messages in the order they came, and Messages and Take pick one window's entries out of it.
// Input from Win32Headless waits in the queue until Pump handles it, so a test pumps before it
// checks, and clears the log before the step it measures.
class Windows : public WindowTest::WindowFixture {};

TEST_F(Windows, CreationAndDestructionSendTheirMessagesInThePlatformsOrder) {
  // WM_GETMINMAXINFO arrives ahead of WM_NCCREATE, so a window procedure that sets up its data in
  // WM_NCCREATE must cope with one message that comes before the data exists.
  HWND top = Make(WS_POPUP | WS_VISIBLE, 10, 20, 100, 80);
  EXPECT_EQ(Messages(top), (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
                                              WM_MOVE, WM_SHOWWINDOW, WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS}));
  EXPECT_EQ(GetActiveWindow(), top);
  EXPECT_EQ(GetFocus(), top);

  Log().clear();
  // Unlike the popup above, a child gets no WM_GETMINMAXINFO and no activation or focus messages,
  // though it too is created visible.
  HWND child = Make(WS_CHILD | WS_VISIBLE, 5, 5, 20, 10, top);
  EXPECT_EQ(Messages(child), (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE, WM_SHOWWINDOW}));
  EXPECT_EQ(GetActiveWindow(), top) << "a child never activates";

  Log().clear();
  ASSERT_TRUE(DestroyWindow(top));
  // Pairs are compared because the order between the two windows matters. Activation and focus go
  // first, then WM_DESTROY runs from parent to child, and WM_NCDESTROY from child to parent, so
  // the parent is the last to go.
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : Log()) order.emplace_back(s.hwnd, s.message);
  EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{top, WM_NCACTIVATE},
                                                       {top, WM_ACTIVATE},
                                                       {top, WM_KILLFOCUS},
                                                       {top, WM_DESTROY},
                                                       {child, WM_DESTROY},
                                                       {child, WM_NCDESTROY},
                                                       {top, WM_NCDESTROY}}));
  EXPECT_FALSE(IsWindow(top));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_EQ(GetFocus(), nullptr);
}

TEST_F(Windows, ClassesAreCheckedAndWindowDataIsKept) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &DefWindowProcW;
  // The fixture has registered this name already, so a second registration has to fail with 0 and
  // leave the first class in use.
  wc.lpszClassName = u"Recorder";
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  EXPECT_EQ(CreateWindowExW(0, u"Recorder", u"", WS_CHILD, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr)
      << "a child needs a parent";

  HWND w = Make(WS_POPUP, 0, 0, 10, 10);
  EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 1234), 0);
  EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 1234);
  // The class has 16 extra bytes and a value takes 8, so offset 8 is the last that fits (8 + 8 =
  // 16). The call returns the previous value, 0 here, which is also what a failure returns. For
  // offset 16 it is therefore the error code that tells the two apart.
  EXPECT_EQ(SetWindowLongPtrW(w, 8, 77), 0);
  EXPECT_EQ(GetWindowLongPtrW(w, 8), 77);
  EXPECT_EQ(SetWindowLongPtrW(w, 16, 1), 0) << "beyond the class's 16 extra bytes";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

  ASSERT_TRUE(SetWindowTextW(w, u"Corvane DJ"));
  // The size passed to GetWindowTextW counts the terminating null: 5 leaves room for 4 characters,
  // so the title is cut to "Corv" and the call returns 4, not the full length.
  WCHAR text[5];
  EXPECT_EQ(GetWindowTextW(w, text, 5), 4);
  EXPECT_EQ(std::u16string(text), u"Corv");
  EXPECT_EQ(FindWindowW(u"recorder", u"Corvane DJ"), w) << "class names match without case";
  EXPECT_EQ(FindWindowW(u"Recorder", u"Other"), nullptr);
}

// Goes both ways through the frame arithmetic: AdjustWindowRectEx grows a wanted client area to a
// window rectangle, then a window created with that rectangle must report the same client area at
// the same screen point. If the two calculations used different frame widths, the second half
// would fail.
TEST_F(Windows, FramesFollowTheStyle) {
  struct Row {
    DWORD style;
    DWORD exStyle;
    // Used as four distances, not as a rectangle. With {3, 26, 3, 3} the client area 100,100 to
    // 424,300 becomes the window 97,74 to 427,303, which is 330 by 229.
    RECT grown;  // how far each side moves out
  };
  const Row rows[] = {
      {.style = WS_POPUP, .exStyle = 0, .grown = {0, 0, 0, 0}},
      {.style = WS_POPUP | WS_BORDER, .exStyle = 0, .grown = {1, 1, 1, 1}},
      {.style = 0xCA0000, .exStyle = 0, .grown = {3, 26, 3, 3}},
      {.style = WS_OVERLAPPEDWINDOW, .exStyle = 0, .grown = {8, 31, 8, 8}},
      {.style = WS_POPUP, .exStyle = WS_EX_CLIENTEDGE, .grown = {2, 2, 2, 2}},
  };
  for (const Row& row : rows) {
    RECT r{100, 100, 424, 300};
    ASSERT_TRUE(AdjustWindowRectEx(&r, row.style, FALSE, row.exStyle));
    EXPECT_EQ(100 - r.left, row.grown.left) << std::hex << row.style;
    EXPECT_EQ(100 - r.top, row.grown.top) << std::hex << row.style;
    EXPECT_EQ(r.right - 424, row.grown.right) << std::hex << row.style;
    EXPECT_EQ(r.bottom - 300, row.grown.bottom) << std::hex << row.style;

    HWND w = CreateWindowExW(row.exStyle, u"Recorder", u"", row.style, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
    RECT client{};
    // A client rectangle starts at 0,0, so its right and bottom are the width and height: 424 -
    // 100 = 324 and 300 - 100 = 200.
    ASSERT_TRUE(GetClientRect(w, &client));
    EXPECT_EQ(client.right, 324);
    EXPECT_EQ(client.bottom, 200);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    EXPECT_EQ(origin.x, 100);
    EXPECT_EQ(origin.y, 100);
    int width = 0, height = 0;
    Win32Window::ReadPixels(w, &width, &height);
    EXPECT_EQ(width, 324) << "the store is the client area";
    DestroyWindow(w);
  }
}

// The sources are set up in the reverse of the order expected from the queue: timer, paint, quit,
// input, posted. An implementation that handed them out by arrival would fail.
TEST_F(Windows, MessagesComeSentPostedInputQuitPaintTimer) {
  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  Pump();
  ASSERT_FALSE(GetUpdateRect(w, nullptr, FALSE)) << "the first paint was handled";
  SetTimer(w, 7, 40, nullptr);
  // 50 ms puts the 40 ms timer past its first due time but short of its second at 80, so one
  // WM_TIMER is pending.
  Clock::AdvanceBy(50 * Clock::kMillisecond);
  InvalidateRect(w, nullptr, FALSE);
  PostQuitMessage(3);
  Win32Headless::MovePointer(w, 4, 5);
  PostMessageW(w, WM_USER + 1, 0, 0);
  PostMessageW(nullptr, WM_USER + 2, 0, 0);

  std::vector<UINT> order;
  MSG msg;
  // The limit of 6 ends the loop even if a message keeps coming back. PeekMessageW also returns
  // TRUE for WM_QUIT, where GetMessageW would return 0, so the loop goes on to the paint and the
  // timer behind it.
  for (int i = 0; i < 6 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    order.push_back(msg.message);
    // Without this the update region stays, WM_PAINT is made again on the next call, and the timer
    // behind it never gets its turn.
    if (msg.message == WM_PAINT) ValidateRect(w, nullptr);
    if (msg.message == WM_QUIT) {
      EXPECT_EQ(msg.wParam, 3u);
    }
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_MOUSEMOVE, WM_QUIT, WM_PAINT, WM_TIMER}));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // Filters: a window's messages and a range.
  PostMessageW(nullptr, WM_USER + 3, 0, 0);
  PostMessageW(w, WM_USER + 4, 0, 0);
  // The window filter passes over the thread message although that one was posted first.
  ASSERT_TRUE(PeekMessageW(&msg, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 4);
  // PM_NOREMOVE leaves the message in the queue for the next call to take. That call filters by
  // the handle -1, which selects messages that belong to no window.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 3);
}

// Due times are counted from when the timer was set, not from when its message was taken. The
// message for 33 and 66 is taken at 70, and the next one is due at 99, not at 70 + 33 = 103.
TEST_F(Windows, TimerDueTwiceGivesOneMessageAndKeepsItsCadence) {
  HWND w = Make(WS_POPUP, 0, 0, 10, 10);
  EXPECT_EQ(SetTimer(w, 1, 33, nullptr), 1u);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
  Clock::AdvanceBy(70 * Clock::kMillisecond);  // due at 33 and 66
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "coalesced";
  Clock::AdvanceBy(28 * Clock::kMillisecond);  // 98: the next is at 99
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  Clock::AdvanceBy(1 * Clock::kMillisecond);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // GetMessage waits for it on the machine clock (auto-advance moves time).
  const Clock::Time before = Clock::Now();
  // The clock stands at 99 and the next due time is 132, so the wait must move it by exactly 33
  // ms.
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(Clock::Now() - before, 33 * Clock::kMillisecond);

  EXPECT_TRUE(KillTimer(w, 1));
  EXPECT_FALSE(KillTimer(w, 1));
  Clock::AdvanceBy(100 * Clock::kMillisecond);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // A thread timer gets an id of its own and calls its procedure.
  static int calls = 0;
  // The counter is static because a lambda with captures does not convert to a procedure pointer.
  // It is reset here so that a repeated run in the same process starts from zero.
  calls = 0;
  // With no window the id passed in does not name the timer. The returned id does, and KillTimer
  // needs it below.
  const UINT_PTR id = SetTimer(nullptr, 0, 5, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
  EXPECT_NE(id, 0u);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  DispatchMessageW(&msg);
  EXPECT_EQ(calls, 1);
  KillTimer(nullptr, id);
}

// A WM_TIMER carries its procedure in lParam, and anyone may post one:
// dispatch calls only the procedure SetTimer took for that timer; any other
// number there goes to the window's procedure as the message it is.
TEST_F(Windows, DispatchCallsOnlyATimerProcedureSetTimerTook) {
  static int registeredCalls = 0;
  static int otherCalls = 0;
  registeredCalls = 0;
  otherCalls = 0;
  const TIMERPROC registered = [](HWND, UINT, UINT_PTR, DWORD) { ++registeredCalls; };
  const TIMERPROC other = [](HWND, UINT, UINT_PTR, DWORD) { ++otherCalls; };
  HWND w = Make(WS_POPUP, 0, 0, 10, 10);
  // The period is 1000 ms and this test does not advance the clock, so the timer itself does not
  // come due. The WM_TIMER messages seen below are the ones the rows post.
  ASSERT_EQ(SetTimer(w, 3, 1000, registered), 3u);
  const struct {
    const char* name;
    UINT_PTR id;
    TIMERPROC proc;
    int registeredCalls;
    int otherCalls;
  } rows[] = {
      {"the timer's own procedure", 3, registered, 1, 0},
      {"a procedure no timer has", 3, other, 0, 0},
      {"the procedure, of another id", 4, registered, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    registeredCalls = 0;
    otherCalls = 0;
    Log().clear();
    ASSERT_TRUE(PostMessageW(w, WM_TIMER, row.id, reinterpret_cast<LPARAM>(row.proc)));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    DispatchMessageW(&msg);
    EXPECT_EQ(registeredCalls, row.registeredCalls);
    EXPECT_EQ(otherCalls, row.otherCalls);
    // A message ends in one of two places: the timer's procedure runs and the window logs nothing,
    // or the window logs it once and neither procedure runs.
    EXPECT_EQ(Messages(w).size(), row.registeredCalls == 1 ? 0u : 1u) << "the window's procedure";
  }
  KillTimer(w, 3);
}

TEST_F(Windows, PaintComesOnlyWhileTheUpdateRegionIsNotEmpty) {
  HWND w = Make(WS_POPUP, 0, 0, 100, 100);
  MSG msg;
  InvalidateRect(w, nullptr, FALSE);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE)) << "hidden windows are not painted";
  // SW_SHOWNA shows the window without activating it. Pump then handles the paint that was held
  // back while it was hidden, so the region is empty before the next step.
  ShowWindow(w, SW_SHOWNA);
  Pump();

  const RECT a{10, 10, 20, 20}, b{50, 60, 70, 80};
  InvalidateRect(w, &a, FALSE);
  // The update rectangle is the box around both areas, 10,10 to 70,80: left comes from a, right
  // and bottom from b. The TRUE asks for erasing, and one such request is enough to make
  // BeginPaint report it for the whole paint.
  InvalidateRect(w, &b, TRUE);
  RECT update{};
  EXPECT_TRUE(GetUpdateRect(w, &update, FALSE));
  EXPECT_EQ(update.left, 10);
  EXPECT_EQ(update.bottom, 80);
  // Taking WM_PAINT does not validate: it comes again until something paints.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_PAINT);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_PAINT);
  PAINTSTRUCT ps;
  // BeginPaint is what empties the update region. After it the queue has no more WM_PAINT to
  // offer.
  ASSERT_NE(BeginPaint(w, &ps), nullptr);
  EXPECT_EQ(ps.rcPaint.right, 70);
  EXPECT_TRUE(ps.fErase) << "nobody erased in WM_ERASEBKGND";
  EndPaint(w, &ps);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // A band across the region trims it; UpdateWindow paints at once.
  InvalidateRect(w, &b, FALSE);
  // The band covers b's full width from 60 to 70, so of b's rows 60 to 80 the rows from 70 on
  // remain. A band that covered part of the width would leave the top of the box at 60.
  const RECT band{0, 60, 100, 70};
  ValidateRect(w, &band);
  EXPECT_TRUE(GetUpdateRect(w, &update, FALSE));
  EXPECT_EQ(update.top, 70);
  Log().clear();
  // UpdateWindow sends WM_PAINT straight to the window procedure, so the log has it without a
  // Pump.
  UpdateWindow(w);
  EXPECT_EQ(Messages(w), std::vector<UINT>{WM_PAINT});
  EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE)) << "the default procedure painted";

  // The client area is 100 by 100, so this rectangle is clipped to nothing and no paint becomes
  // due.
  const RECT outside{200, 200, 300, 300};
  InvalidateRect(w, &outside, FALSE);
  EXPECT_FALSE(GetUpdateRect(w, nullptr, FALSE));
  // A region handle makes the call return FALSE. The call further down passes null for both
  // rectangle and region, which means the whole client area.
  EXPECT_FALSE(RedrawWindow(w, nullptr, reinterpret_cast<HRGN>(1), RDW_INVALIDATE));
  Log().clear();
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  EXPECT_EQ(Messages(w), std::vector<UINT>{WM_PAINT});
}

TEST_F(Windows, ActivationMovesBetweenWindowsAndClicksActivate) {
  HWND first = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  HWND second = Make(WS_POPUP, 100, 0, 50, 50);
  Log().clear();
  ShowWindow(second, SW_SHOW);
  std::vector<std::pair<HWND, UINT>> order;
  for (const Seen& s : Log()) {
    // WM_SHOWWINDOW is left out so that the list holds the hand-over alone: the old window is
    // deactivated, then the new one activated, and the focus moves last.
    if (s.message != WM_SHOWWINDOW) order.emplace_back(s.hwnd, s.message);
  }
  EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{first, WM_NCACTIVATE},
                                                       {first, WM_ACTIVATE},
                                                       {second, WM_NCACTIVATE},
                                                       {second, WM_ACTIVATE},
                                                       {first, WM_KILLFOCUS},
                                                       {second, WM_SETFOCUS}}));
  // The low word of wParam is the kind of activation and lParam is the other window of the change,
  // so a handler can tell who takes over from it.
  EXPECT_EQ(LOWORD(Take(first, WM_ACTIVATE)[0].wParam), WA_INACTIVE);
  EXPECT_EQ(Take(first, WM_ACTIVATE)[0].lParam, reinterpret_cast<LPARAM>(second));
  EXPECT_EQ(Take(second, WM_SETFOCUS)[0].wParam, reinterpret_cast<WPARAM>(first));

  Log().clear();
  Win32Headless::Click(first, 5, 5);
  Pump();
  EXPECT_EQ(GetActiveWindow(), first);
  ASSERT_EQ(Take(first, WM_ACTIVATE).size(), 1u);
  EXPECT_EQ(LOWORD(Take(first, WM_ACTIVATE)[0].wParam), WA_CLICKACTIVE);
  // The messages in the braces are left out of the result. What remains shows that the click which
  // activates the window is also delivered to it as an ordinary press and release.
  EXPECT_EQ(Messages(first, {WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_SETCURSOR, WM_PAINT, WM_ERASEBKGND}),
            (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));

  // Hiding the active window activates the next one; the display taking the
  // keyboard away leaves none active.
  ShowWindow(first, SW_HIDE);
  EXPECT_EQ(GetActiveWindow(), second);
  // Stands for the display taking the keyboard away. Unlike hiding the window, this does not pass
  // the activation on to another one.
  Win32Headless::Focus(second, false);
  Pump();
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_EQ(GetFocus(), nullptr);
  Win32Headless::Focus(second, true);
  Pump();
  EXPECT_EQ(GetActiveWindow(), second);
  EXPECT_EQ(GetFocus(), second);
}

TEST_F(Windows, CaptureRoutesThePointerAndReportsItsLoss) {
  HWND a = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  HWND b = Make(WS_POPUP | WS_VISIBLE, 100, 100, 50, 50);
  SetActiveWindow(a);
  Pump();
  Log().clear();
  EXPECT_EQ(SetCapture(a), nullptr);
  // SetCapture returns the holder before the call. That holder is told of its loss, with the new
  // holder in lParam; on ReleaseCapture below there is no new holder, so lParam is 0.
  EXPECT_EQ(SetCapture(b), a);
  ASSERT_EQ(Take(a, WM_CAPTURECHANGED).size(), 1u);
  EXPECT_EQ(Take(a, WM_CAPTURECHANGED)[0].lParam, reinterpret_cast<LPARAM>(b));

  // Over a, the move still goes to b, in b's coordinates.
  Win32Headless::MovePointer(a, 10, 20);
  Pump();
  ASSERT_EQ(Take(b, WM_MOUSEMOVE).size(), 1u);
  // The point 10,20 on the screen is 10 - 100 = -90 and 20 - 100 = -80 seen from b. GET_X_LPARAM
  // keeps the sign; LOWORD would give 65446.
  EXPECT_EQ(GET_X_LPARAM(Take(b, WM_MOUSEMOVE)[0].lParam), -90);
  EXPECT_EQ(GET_Y_LPARAM(Take(b, WM_MOUSEMOVE)[0].lParam), -80);
  EXPECT_TRUE(Take(a, WM_MOUSEMOVE).empty());

  EXPECT_TRUE(ReleaseCapture());
  ASSERT_EQ(Take(b, WM_CAPTURECHANGED).size(), 1u);
  EXPECT_EQ(Take(b, WM_CAPTURECHANGED)[0].lParam, 0);
  // The same point as before, but with no capture it goes to the window under the pointer.
  Win32Headless::MovePointer(a, 10, 20);
  Pump();
  EXPECT_EQ(Take(a, WM_MOUSEMOVE).size(), 1u);

  // Destroying the holder frees the capture.
  SetCapture(b);
  DestroyWindow(b);
  EXPECT_EQ(GetCapture(), nullptr);

  // A disabled window gets no pointer input, and loses the focus.
  SetFocus(a);
  EnableWindow(a, FALSE);
  EXPECT_EQ(GetFocus(), nullptr);
  Log().clear();
  Win32Headless::Click(a, 5, 5);
  Pump();
  EXPECT_TRUE(Take(a, WM_LBUTTONDOWN).empty());
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON), 0) << "the button state still follows the user";
}

// The display's windows as the program activated them.
class ActivationDisplay : public Win32Window::Backend {
 public:
  // Keeps the activations in order, so that comparing the whole list also catches a second or a
  // wrong one.
  void WindowActivated(HWND window) override { activated.push_back(window); }
  std::vector<HWND> activated;
};

// The display giving the keyboard to the disabled owner of a modal window
// (the user clicked it), or a program bringing the owner forward (another
// program asking for the panel), activates the modal window, not the owner:
// the keys meant for the modal window keep reaching it.
TEST_F(Windows, TheDisplayFocusingADisabledOwnerActivatesItsModalWindow) {
  struct Case {
    const char* name;
    bool focusOutFirst;  // the display takes the keyboard from the modal window first
    bool nested;         // the modal window has a modal window of its own
    bool noPopup;        // the disabled window owns no window
    bool byProgram;      // SetForegroundWindow on the owner instead of the display
  };
  const Case cases[] = {
      {"the keyboard moves from the modal window to the owner", true, false, false, false},
      {"the owner takes the keyboard with the modal window still active", false, false, false, false},
      {"a modal window over a modal window", true, true, false, false},
      {"a disabled window that owns none", true, false, true, false},
      {"a program brings the owner forward", true, false, false, true},
      {"a program brings forward the owner of a modal window over a modal window", true, true, false, true},
      {"a program brings forward a disabled window that owns none", true, false, true, true},
  };
  ActivationDisplay display;
  Win32Window::SetBackend(&display);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND owner = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    HWND modal = c.noPopup ? nullptr : Make(WS_POPUP | WS_VISIBLE, 20, 20, 50, 50, owner);
    HWND inner = c.nested ? Make(WS_POPUP | WS_VISIBLE, 30, 30, 20, 20, modal) : nullptr;
    // The innermost modal window is the one expected to be active. It is null when the owner has
    // no popup, which then means that no window may become active.
    HWND expected = inner != nullptr ? inner : modal;
    EnableWindow(owner, FALSE);
    if (inner != nullptr) EnableWindow(modal, FALSE);
    Pump();
    // Disabling a window does not take its activation away: in the cases without a popup the
    // disabled owner is still the active window here.
    ASSERT_EQ(GetActiveWindow(), c.noPopup ? owner : expected);
    if (c.focusOutFirst) {
      Win32Headless::Focus(GetActiveWindow(), false);
      Pump();
      ASSERT_EQ(GetActiveWindow(), nullptr);
    }
    display.activated.clear();
    if (c.byProgram) {
      // The call succeeds when some window could be activated in the owner's place, even though
      // the foreground window is then not the one asked for. It is refused when the disabled
      // window owns nothing that could take over.
      EXPECT_EQ(SetForegroundWindow(owner), c.noPopup ? FALSE : TRUE);
      if (!c.noPopup) {
        EXPECT_EQ(GetForegroundWindow(), expected);
      }
    } else {
      Win32Headless::Focus(owner, true);
    }
    Pump();
    EXPECT_EQ(GetActiveWindow(), expected);
    EXPECT_EQ(GetFocus(), expected);
    if (!c.noPopup) {
      EXPECT_EQ(display.activated, std::vector<HWND>{expected}) << "the display's keyboard goes back to it";
    }
    // The key is typed at the owner, where the display believes the keyboard to be. It must reach
    // the window with the focus, and the disabled owner must not see it in any case.
    Win32Headless::Type(owner, Keysym::Return);
    Pump();
    if (!c.noPopup) {
      EXPECT_EQ(Take(expected, WM_KEYDOWN).size(), 1u);
    }
    EXPECT_TRUE(Take(owner, WM_KEYDOWN).empty());
    // Innermost first: destroying an owner destroys the windows it owns as well, and their handles
    // would be stale by the time the loop came to them.
    for (HWND w : {inner, modal, owner}) {
      if (w != nullptr) DestroyWindow(w);
    }
    Log().clear();
  }
  Win32Window::SetBackend(nullptr);
}

// A program bringing forward the disabled owner of a modal window not shown
// yet (its loop shows it at its first idle pass), also through a modal
// window over it: the owner comes forward, and the modal window, once shown,
// is active with the keyboard.
TEST_F(Windows, BringingForwardTheOwnerOfAModalWindowNotShownYetIsNoRefusal) {
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "under a shown modal window" : "the owner's own");
    HWND other = Make(WS_POPUP | WS_VISIBLE, 200, 0, 50, 50);
    HWND owner = Make(WS_POPUP | WS_VISIBLE, 0, 0, 100, 100);
    // Without nesting, outer is the owner itself, so the modal window below always belongs to
    // outer, and outer is always disabled.
    HWND outer = nested ? Make(WS_POPUP | WS_VISIBLE, 10, 10, 80, 80, owner) : owner;
    HWND modal = Make(WS_POPUP, 20, 20, 50, 50, outer);
    EnableWindow(owner, FALSE);
    EnableWindow(outer, FALSE);
    // Another window is made active first, so that bringing the owner forward is a real change.
    SetActiveWindow(other);
    EXPECT_TRUE(SetForegroundWindow(owner));
    // The modal window is hidden and cannot be activated, so the disabled owner itself becomes the
    // foreground window until the modal window is shown.
    EXPECT_EQ(GetForegroundWindow(), owner);
    ShowWindow(modal, SW_SHOWNORMAL);
    Pump();
    EXPECT_EQ(GetActiveWindow(), modal);
    EXPECT_EQ(GetFocus(), modal);
    EXPECT_EQ(GetForegroundWindow(), modal);
    for (HWND w : {modal, outer, owner, other}) {
      // When outer and owner are the same window the list names it twice, and the second time it
      // is already gone.
      if (IsWindow(w)) DestroyWindow(w);
    }
    Log().clear();
  }
}

// A window that takes the capture when pressed, as a framework window does
// to see the pointer leave it.
std::vector<POINT> g_capturedMoves;
// The capture is taken when the press is handled, not when it is queued. Moves are kept in a
// global because a plain window procedure has no access to the test's own variables, and they are
// read with their sign since a captured pointer may be left of or above the window.
LRESULT CaptureOnPressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONDOWN) SetCapture(hwnd);
  if (message == WM_MOUSEMOVE) g_capturedMoves.push_back(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A move out of every window that comes before its window took the capture
// (the press that takes it still queued) reaches that window once it holds
// the capture, and nobody otherwise.
TEST_F(Windows, AMoveOutOfEveryWindowReachesTheWindowThatTookTheCaptureBeforeIt) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &CaptureOnPressProc;
  wc.lpszClassName = u"captureOnPress";
  RegisterClassW(&wc);
  for (const bool pressFirst : {true, false}) {
    SCOPED_TRACE(pressFirst ? "press queued first" : "no press");
    HWND w = CreateWindowExW(0, u"captureOnPress", u"", WS_POPUP | WS_VISIBLE, 20, 20, 50, 50, nullptr, nullptr,
                             nullptr, nullptr);
    SetActiveWindow(w);
    Pump();
    g_capturedMoves.clear();
    if (pressFirst) {
      Win32Headless::Press(w, 10, 10, 1);
      Win32Headless::Release(w, 10, 10, 1);
    }
    // The window is 50 wide, so x = 80 lies outside it. With the press queued first, Pump handles
    // press, release and move in that order. Nothing in the procedure gives the capture up on the
    // release, so the move still finds the window holding it and arrives as 80,10.
    Win32Headless::MovePointer(w, 80, 10);  // beyond the right edge
    Pump();
    // Looks for the one point instead of comparing the list, so other recorded moves do not
    // matter.
    const bool seen = std::any_of(g_capturedMoves.begin(), g_capturedMoves.end(),
                                  [](const POINT& p) { return p.x == 80 && p.y == 10; });
    EXPECT_EQ(seen, pressFirst);
    ReleaseCapture();
    DestroyWindow(w);
    Pump();
  }
}

// A child whose handler of the loss of the focus or the capture destroys
// its parent, as a dialog closing itself when its field lets go does.
UINT g_parentGoesOn = 0;
// The parent, and this child with it, may be gone when DestroyWindow returns, so DefWindowProcW
// can be called with a handle that is no longer a window.
LRESULT ParentGoesOnLossProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == g_parentGoesOn) DestroyWindow(GetParent(hwnd));
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Destroying that child while it holds what it loses destroys its parent
// from inside: the outer destruction finds the child gone and ends there.
TEST_F(Windows, DestroyingAChildWhoseLossHandlerDestroysItsParentEndsWithBothGone) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &ParentGoesOnLossProc;
  wc.lpszClassName = u"parentGoesOnLoss";
  RegisterClassW(&wc);
  const struct {
    const char* name;
    UINT loss;
    void (*hold)(HWND);
  } cases[] = {
      {"focus", WM_KILLFOCUS, [](HWND child) { SetFocus(child); }},
      {"capture", WM_CAPTURECHANGED, [](HWND child) { SetCapture(child); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND parent = Make(WS_POPUP | WS_VISIBLE, 20, 20, 100, 80);
    HWND child = CreateWindowExW(0, u"parentGoesOnLoss", u"", WS_CHILD | WS_VISIBLE, 5, 5, 40, 20, parent, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    SetActiveWindow(parent);
    // Comes after the activation of the parent, which would otherwise move the focus away from the
    // child again.
    c.hold(child);
    Pump();
    // Set just around the call under test. Focus or capture changes during the setup would
    // otherwise destroy the parent too early.
    g_parentGoesOn = c.loss;
    // Taking the focus or the capture from the child sends it the loss message, its handler
    // destroys the parent, and that destroys the child. The outer call still reports success,
    // although the inner one did the work.
    EXPECT_TRUE(DestroyWindow(child));
    g_parentGoesOn = 0;
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(parent));
    EXPECT_EQ(GetFocus(), nullptr);
    EXPECT_EQ(GetCapture(), nullptr);
    Pump();
  }
}

// Keys: (keys held first, the key, its text) -> the messages it gives.
struct KeyCase {
  const char* name;
  // Pressed in this order before the key under test and not released by the test.
  std::vector<std::uint32_t> held;
  std::uint32_t keysym;
  // UTF-8 as the display delivers it: the bytes E2 82 AC in the AltGr row become the single
  // character 0x20AC.
  const char* text;
  std::vector<UINT> messages;  // on press, with the character messages
  WPARAM vk;
  // The scan code sits in bits 16 to 23, bit 24 marks an extended key and bit 29 a key pressed
  // with Alt: Alt with x is 0x2D0000 + 0x20000000 = 0x202D0000. The repeat count of 1 is left out
  // here and added by the test.
  DWORD lParamBits;  // scan code, extended and context bits of the press
  WCHAR character;   // 0: none
};

class KeyTranslation : public WindowTest::WindowFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTranslation, PressGivesTheMessagesOfThePlatform) {
  const KeyCase& c = GetParam();
  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10);
  for (std::uint32_t held : c.held) Win32Headless::KeyDown(w, held);
  Pump();
  Log().clear();
  Win32Headless::KeyDown(w, c.keysym, c.text);
  Pump();
  std::vector<UINT> got;
  // Points into the log, so the log must not change between the loop and the last check.
  const Seen* press = nullptr;
  WCHAR character = 0;
  for (const Seen& s : Log()) {
    // Drops whatever is not a key message, such as painting, so that the list compares exactly.
    if (s.message < WM_KEYFIRST || s.message > WM_KEYLAST) continue;
    got.push_back(s.message);
    if (s.message == WM_KEYDOWN || s.message == WM_SYSKEYDOWN) press = &s;
    if (s.message == WM_CHAR || s.message == WM_SYSCHAR) character = static_cast<WCHAR>(s.wParam);
  }
  EXPECT_EQ(got, c.messages);
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(press->wParam, c.vk);
  // The whole value is compared, so this also checks that bits 30 and 31 are clear on a first
  // press.
  EXPECT_EQ(static_cast<DWORD>(press->lParam), c.lParamBits | 1u);
  EXPECT_EQ(character, c.character);
}

// Alt alone makes a key a system key, and F10 is one without it; Control with Alt, and AltGr, give
// the plain messages and leave bit 29 clear. The right arrow is 0x4D0000 + 0x1000000 = 0x14D0000,
// the second part being the extended bit.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTranslation,
    ::testing::Values(
        KeyCase{"Letter", {}, 'a', "a", {WM_KEYDOWN, WM_CHAR}, 'A', 0x1E0000, u'a'},
        KeyCase{"ShiftedLetter", {Keysym::Shift_L}, 'a', "A", {WM_KEYDOWN, WM_CHAR}, 'A', 0x1E0000, u'A'},
        KeyCase{"ControlLetter", {Keysym::Control_L}, 'c', "c", {WM_KEYDOWN, WM_CHAR}, 'C', 0x2E0000, 3},
        KeyCase{"AltLetterIsSystem", {Keysym::Alt_L}, 'x', "x", {WM_SYSKEYDOWN, WM_SYSCHAR}, 'X', 0x202D0000, u'x'},
        KeyCase{"F10IsSystemWithoutAlt", {}, Keysym::F10, "", {WM_SYSKEYDOWN}, VK_F10, 0x440000, 0},
        KeyCase{"AltF4", {Keysym::Alt_L}, Keysym::F4, "", {WM_SYSKEYDOWN}, VK_F4, 0x203E0000, 0},
        KeyCase{"ControlAltIsNotSystem", {Keysym::Control_L, Keysym::Alt_L}, 'q', "", {WM_KEYDOWN}, 'Q', 0x100000, 0},
        KeyCase{"ControlAltTypesNoControlCode", {Keysym::Control_L, Keysym::Alt_L}, 'q', "\x11", {WM_KEYDOWN}, 'Q',
                0x100000, 0},
        KeyCase{"ArrowIsExtended", {}, Keysym::Right, "", {WM_KEYDOWN}, VK_RIGHT, 0x14D0000, 0},
        KeyCase{"RightControlIsExtended", {}, Keysym::Control_R, "", {WM_KEYDOWN}, VK_CONTROL, 0x11D0000, 0},
        KeyCase{"EnterGivesCarriageReturn", {}, Keysym::Return, "\r", {WM_KEYDOWN, WM_CHAR}, VK_RETURN, 0x1C0000, 13},
        KeyCase{"AltGrCharacterIsNotSystem", {Keysym::ISO_Level3_Shift}, 'e', "\xE2\x82\xAC", {WM_KEYDOWN, WM_CHAR},
                'E', 0x120000, 0x20AC},
        KeyCase{"UnknownKeyHasVirtualKeyZero", {}, 0x1008ff11, "", {WM_KEYDOWN}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(Windows, AltGrIsLeftControlWithRightAlt) {
  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10);
  Pump();
  Log().clear();
  // One physical key gives two presses, Control first and then Alt, so code that reads the
  // modifiers sees both held.
  Win32Headless::KeyDown(w, Keysym::ISO_Level3_Shift);
  Pump();
  const std::vector<Seen> downs = Take(w, WM_KEYDOWN);
  ASSERT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs[0].wParam, static_cast<WPARAM>(VK_CONTROL));
  EXPECT_EQ(downs[1].wParam, static_cast<WPARAM>(VK_MENU));
  EXPECT_TRUE(downs[1].lParam & (1 << 24)) << "the right Alt is extended";
  // GetKeyState returns a signed 16-bit value whose top bit means "down", so a held key reads as
  // negative.
  EXPECT_LT(GetKeyState(VK_RMENU), 0);
  EXPECT_LT(GetKeyState(VK_LCONTROL), 0);
  Win32Headless::KeyUp(w, Keysym::ISO_Level3_Shift);
  Pump();
  // One release must let go of both keys, or Control would stay held for the keys typed
  // afterwards.
  EXPECT_GE(GetKeyState(VK_CONTROL), 0);
  EXPECT_GE(GetKeyState(VK_MENU), 0);
}

TEST_F(Windows, AutoRepeatSetsThePreviousStateAndReleaseSetsTransition) {
  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10);
  Pump();
  Log().clear();
  Win32Headless::KeyDown(w, 'a', "a");
  Win32Headless::KeyDown(w, 'a', "a");  // the display repeats presses with no release between
  Win32Headless::KeyUp(w, 'a');
  Pump();
  const std::vector<Seen> downs = Take(w, WM_KEYDOWN);
  ASSERT_EQ(downs.size(), 2u);
  // Bit 30 tells whether the key was already down before this message. That is how a handler tells
  // a repeat from a first press.
  EXPECT_FALSE(downs[0].lParam & (1 << 30));
  EXPECT_TRUE(downs[1].lParam & (1 << 30));
  EXPECT_EQ(Take(w, WM_CHAR).size(), 2u);
  const std::vector<Seen> ups = Take(w, WM_KEYUP);
  ASSERT_EQ(ups.size(), 1u);
  // A release has bit 30 (was down) and bit 31 (going up) set, and 3 is both. The cast to DWORD
  // makes the shift unsigned, so no sign bits come in from the left.
  EXPECT_EQ(static_cast<DWORD>(ups[0].lParam) >> 30, 3u);
}

TEST_F(Windows, HandlerReadsTheKeyStateOfItsOwnMessage) {
  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 10, 10);
  Pump();
  Log().clear();
  // All queued before anything is handled: Shift is up again by the time
  // the handler of the 'A' press runs, but that message was made with it held.
  Win32Headless::KeyDown(w, Keysym::Shift_L);
  Win32Headless::KeyDown(w, 'a', "A");
  Win32Headless::KeyUp(w, Keysym::Shift_L);
  Win32Headless::KeyUp(w, 'a');
  // GetAsyncKeyState follows the input as it arrives, so Shift is up before a single message is
  // handled. GetKeyState follows the messages instead.
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT), 0);
  Pump();
  const std::vector<Seen> letter = Take(w, WM_KEYDOWN);
  ASSERT_EQ(letter.size(), 2u);
  // Entry 0 is the press of Shift itself.
  EXPECT_EQ(letter[1].wParam, static_cast<WPARAM>('A'));
  EXPECT_TRUE(letter[1].shiftDown);
  // The last release is that of the letter, handled after the release of Shift.
  EXPECT_FALSE(Take(w, WM_KEYUP).back().shiftDown);

  // A button held for a move reads as held; MK_ flags say the same.
  Win32Headless::Press(w, 1, 1);
  Win32Headless::MovePointer(w, 2, 2);
  Pump();
  EXPECT_LT(GetKeyState(VK_LBUTTON), 0);
  EXPECT_EQ(Take(w, WM_MOUSEMOVE).back().wParam & MK_LBUTTON, MK_LBUTTON);
  Win32Headless::Release(w, 2, 2);
  Pump();
  EXPECT_GE(GetKeyState(VK_LBUTTON), 0);
}

TEST_F(Windows, DoubleClicksAreMadeForClassesThatAskWithinTimeAndDistance) {
  struct Row {
    const char* name;
    bool doubleClicks;
    Clock::Time gap;
    int dx;
    UINT second;
  };
  // The rows stand on both sides of each limit: 500 ms still makes a double click and 501 does
  // not, 2 pixels still do and 3 do not.
  const Row rows[] = {
      {"WithinTimeAndRectangle", true, 500 * Clock::kMillisecond, 2, WM_LBUTTONDBLCLK},
      {"ClassDoesNotAsk", false, 100 * Clock::kMillisecond, 0, WM_LBUTTONDOWN},
      {"TooLate", true, 501 * Clock::kMillisecond, 0, WM_LBUTTONDOWN},
      {"TooFar", true, 100 * Clock::kMillisecond, 3, WM_LBUTTONDOWN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr, row.doubleClicks);
    Pump();
    Log().clear();
    Win32Headless::Click(w, 10, 10);
    Clock::AdvanceBy(row.gap);
    Win32Headless::Click(w, 10 + row.dx, 10);
    Pump();
    // The double click message takes the place of the second press; the release after it stays as
    // it is.
    EXPECT_EQ(Messages(w, {WM_SETCURSOR}), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, row.second, WM_LBUTTONUP}));
    if (row.second == WM_LBUTTONDBLCLK) {
      Log().clear();
      // The clock has not moved since the second click, so time and distance would allow another
      // double click. The pair is used up, and this press counts as a first one.
      Win32Headless::Click(w, 10, 10);
      Pump();
      EXPECT_EQ(Messages(w, {WM_SETCURSOR}), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP})) << "a third press starts again";
    }
    DestroyWindow(w);
  }
}

TEST_F(Windows, WheelNotchesAreOneHundredTwentyEachAtTheScreenPoint) {
  HWND w = Make(WS_POPUP | WS_VISIBLE, 200, 100, 50, 50);
  Pump();
  Log().clear();
  Win32Headless::Wheel(w, 5, 6, 2);
  Win32Headless::Wheel(w, 5, 6, -1);
  Win32Headless::Wheel(w, 5, 6, 1, true);
  Pump();
  const std::vector<Seen> vertical = Take(w, WM_MOUSEWHEEL);
  // Two notches come as two messages of 120, not as one of 240, and the single notch back makes
  // the third. The horizontal wheel has a message of its own and is counted apart.
  ASSERT_EQ(vertical.size(), 3u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(vertical[0].wParam), 120);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(vertical[2].wParam), -120);
  // The position goes in relative to the window and comes out in screen coordinates, unlike the
  // button messages: 200 + 5 = 205 and 100 + 6 = 106.
  EXPECT_EQ(GET_X_LPARAM(vertical[0].lParam), 205);
  EXPECT_EQ(GET_Y_LPARAM(vertical[0].lParam), 106);
  ASSERT_EQ(Take(w, WM_MOUSEHWHEEL).size(), 1u);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(Take(w, WM_MOUSEHWHEEL)[0].wParam), 120);
  POINT cursor{};
  GetCursorPos(&cursor);
  EXPECT_EQ(cursor.x, 205);
}

// The close box of a disabled window (the owner of a modal window) does
// nothing, as the rest of its input.
TEST_F(Windows, CloseBoxIsSystemCloseWhichTheDefaultTurnsIntoDestruction) {
  for (const bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    HWND w = Make(WS_POPUP | WS_VISIBLE | WS_SYSMENU | (disabled ? WS_DISABLED : 0), 0, 0, 50, 50);
    Pump();
    Log().clear();
    // For an enabled window one Pump runs the whole chain: WM_SYSCOMMAND with SC_CLOSE, WM_CLOSE
    // from the default procedure, and the destruction of the window from the default for that.
    Win32Headless::CloseBox(w);
    Pump();
    const auto commands = Take(w, WM_SYSCOMMAND);
    EXPECT_EQ(commands.size(), disabled ? 0u : 1u);
    if (!commands.empty()) {
      EXPECT_EQ(commands[0].wParam, SC_CLOSE);
    }
    EXPECT_EQ(Take(w, WM_CLOSE).size(), disabled ? 0u : 1u);
    EXPECT_EQ(IsWindow(w) != FALSE, disabled);
    if (IsWindow(w)) DestroyWindow(w);
  }
}

TEST_F(Windows, PlacementShowAndSizeStates) {
  // The frame of this style takes 3 + 3 across and 26 + 3 down, so 330 by 229 leaves a client area
  // of 324 by 200. The window is created hidden, and SetWindowPlacement below shows it through
  // showCmd.
  HWND w = Make(0xCA0000, 30, 40, 330, 229);
  WINDOWPLACEMENT p{};
  EXPECT_FALSE(GetWindowPlacement(w, &p)) << "length must be set";
  p.length = sizeof p;
  ASSERT_TRUE(GetWindowPlacement(w, &p));
  EXPECT_EQ(p.rcNormalPosition.left, 30);
  EXPECT_EQ(p.rcNormalPosition.bottom, 269);
  p.rcNormalPosition = RECT{100, 100, 430, 329};
  p.showCmd = SW_SHOWNORMAL;
  ASSERT_TRUE(SetWindowPlacement(w, &p));
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_TRUE(IsWindowVisible(w));

  Log().clear();
  ShowWindow(w, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(w));
  ASSERT_EQ(Take(w, WM_SIZE).size(), 1u);
  EXPECT_EQ(Take(w, WM_SIZE)[0].wParam, SIZE_MINIMIZED);
  Log().clear();
  ShowWindow(w, SW_RESTORE);
  EXPECT_FALSE(IsIconic(w));
  ASSERT_EQ(Take(w, WM_SIZE).size(), 1u);
  EXPECT_EQ(Take(w, WM_SIZE)[0].wParam, SIZE_RESTORED);
  // WM_SIZE carries the client size, so the width is 324 and not the window's 330.
  EXPECT_EQ(LOWORD(Take(w, WM_SIZE)[0].lParam), 324);

  Log().clear();
  // SWP_NOMOVE makes the call ignore the 0, 0, so no WM_MOVE follows. SWP_NOACTIVATE is not given,
  // which is why the check leaves activation and focus messages out.
  SetWindowPos(w, nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(Messages(w, {WM_NCACTIVATE, WM_ACTIVATE, WM_SETFOCUS, WM_KILLFOCUS}),
            (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_SIZE}));
  EXPECT_TRUE(GetUpdateRect(w, nullptr, FALSE)) << "a new size repaints";

  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work.right, 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
}

TEST_F(Windows, CursorsAreSharedHandlesAndTheClassCursorIsSetOnMoves) {
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  ASSERT_NE(arrow, nullptr);
  EXPECT_EQ(LoadCursorW(nullptr, IDC_ARROW), arrow);
  HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
  EXPECT_NE(hand, arrow);
  EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(1)), nullptr);
  // Starts as true so that the check below proves the call has written to it.
  bool fromModule = true;
  EXPECT_EQ(Win32Window::CursorNumber(hand, &fromModule), 32649);
  EXPECT_FALSE(fromModule);

  HWND w = Make(WS_POPUP | WS_VISIBLE, 0, 0, 50, 50);
  SetClassLongPtrW(w, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(hand));
  // The arrow is set first so that the change to the hand can come from the pointer move alone.
  SetCursor(arrow);
  Win32Headless::MovePointer(w, 3, 3);
  Pump();
  EXPECT_EQ(GetCursor(), hand);
  // The cursor belongs to the class, not to this window, so it is taken off again once it has been
  // checked.
  SetClassLongPtrW(w, GCLP_HCURSOR, 0);
  // ShowCursor keeps a count and returns the new value; the cursor is visible while it is 0 or
  // more.
  EXPECT_EQ(ShowCursor(FALSE), -1);
  EXPECT_EQ(ShowCursor(TRUE), 0);
}

TEST_F(Windows, PostingToAWindowThatIsGoneFailsAndItsMessagesGoWithIt) {
  HWND w = Make(WS_POPUP, 0, 0, 10, 10);
  // Leaves a message in the queue and a timer running. Once the window is destroyed neither may
  // come out, not even 20 ms later, when the 10 ms timer would have been due.
  PostMessageW(w, WM_USER, 0, 0);
  SetTimer(w, 1, 10, nullptr);
  DestroyWindow(w);
  MSG msg;
  Clock::AdvanceBy(20 * Clock::kMillisecond);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageW(w, WM_USER, 0, 0), 0);
  // The call returns -1 at once and does not wait. That is not FALSE, so a loop that tests for
  // nonzero alone would go on with a message that was not filled in.
  EXPECT_EQ(GetMessageW(&msg, w, 0, 0), -1);
}

}  // namespace
