// Message boxes as windows: the box owned by its window, which is disabled
// while the box is up, and the user's click or key answering. The box runs
// its modal loop on a thread of its own, as a program's UI thread would; this
// thread plays the user through the headless input (a display that shows
// nothing is set, so that MessageBoxW shows its boxes at all).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "Clock.h"
#include "HeadlessInput.h"
#include "Win32MessageBox.h"
#include "Win32Test.h"
#include "WindowBackend.h"
#include "WinUser.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;
constexpr char16_t kText[] =
    u"This control panel must exit because the Driver Interface process was not found. If this error persists, "
    u"you may need to reinstall the driver package.";

// A display that shows nothing: windows stay in their pixel stores.
class BlindDisplay : public Win32Window::Backend {};

LRESULT OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

// Waits until `done` holds; false at the deadline.
template <class Done>
bool WaitUntil(Done done) {
  const auto by = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > by) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the box's thread saw.
struct Outcome {
  int answer = 0;
  bool ownerEnabledAfter = false;
  bool quitPostedAgain = false;
  int quitCode = 0;
};

class MessageBoxWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32Test::UseOwnWindowFolder();
    Clock::UseRealTime();
    Win32Window::ResetForTests();
    Win32Test::TakeMessageBoxes();
    Win32Window::SetBackend(&m_display);
    Win32MessageBox::Install();
  }
  void TearDown() override {
    Win32Window::SetMessageBoxPresenter(nullptr);
    Win32Window::SetBackend(nullptr);
    Win32Window::ResetForTests();
  }

  // Starts a UI thread that makes an owner window and asks MessageBoxW;
  // returns once the box is up, with the box and owner windows.
  std::future<Outcome> Ask(UINT type, const char16_t* text = kText) {
    auto asked = std::async(std::launch::async, [this, type, text] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &OwnerProc;
      wc.lpszClassName = u"BoxOwner";
      RegisterClassW(&wc);
      const HWND owner = CreateWindowExW(0, u"BoxOwner", u"Owner", WS_POPUP | WS_VISIBLE, 100, 100, 324, 200,
                                         nullptr, nullptr, nullptr, nullptr);
      m_owner = owner;
      Outcome outcome;
      outcome.answer = MessageBoxW(owner, text, u"Error", type);
      outcome.ownerEnabledAfter = IsWindowEnabled(owner) != FALSE;
      MSG msg{};
      if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) && msg.message == WM_QUIT) {
        outcome.quitPostedAgain = true;
        outcome.quitCode = static_cast<int>(msg.wParam);
      }
      DestroyWindow(owner);
      return outcome;
    });
    const bool up = WaitUntil([&] {
      m_box = FindWindowW(Win32MessageBox::kClassName, nullptr);
      return m_box != nullptr && IsWindowVisible(m_box);
    });
    EXPECT_TRUE(up) << "no box appeared";
    return asked;
  }

  static Outcome Answered(std::future<Outcome>& asked) {
    if (asked.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the box was not answered";
      std::abort();  // the box's thread would block the fixture for ever
    }
    return asked.get();
  }

  POINT ButtonCentre(UINT type, int index) {
    const Win32MessageBox::Layout layout = Win32MessageBox::Measure(kText, u"Error", type);
    const RECT& r = layout.buttons[index];
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }

  BlindDisplay m_display;
  std::atomic<HWND> m_owner{nullptr};
  HWND m_box = nullptr;
};

// The user's way to the answer, and the answer it gives.
struct AnswerCase {
  const char* name;
  UINT type;
  // Each step: a click on button n (n >= 0), or a key (keysym) when n < 0.
  std::vector<std::pair<int, std::uint32_t>> steps;
  int answer;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class MessageBoxAnswers : public MessageBoxWindow, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(MessageBoxAnswers, TheUserAnswersTheBoxWhileItsOwnerIsDisabled) {
  const AnswerCase& c = GetParam();
  auto asked = Ask(c.type);
  ASSERT_NE(m_box, nullptr);
  const HWND owner = m_owner;
  EXPECT_FALSE(IsWindowEnabled(owner)) << "the owner takes no input while its box is up";
  // The box shows what it says it will, as it is drawn headless.
  Win32Window::Image expected;
  ASSERT_TRUE(Win32MessageBox::Render(kText, u"Error", c.type, &expected));
  int width = 0, height = 0;
  const std::vector<std::uint32_t> shown = Win32Window::ReadPixels(m_box, &width, &height);
  EXPECT_EQ(width, expected.width);
  EXPECT_EQ(height, expected.height);
  int differing = 0;
  for (int y = 0; y < std::min(height, expected.height); ++y) {
    for (int x = 0; x < std::min(width, expected.width); ++x) {
      if (shown[static_cast<std::size_t>(y) * width + x] != expected.At(x, y)) ++differing;
    }
  }
  EXPECT_EQ(differing, 0);
  // Centred on its owner.
  RECT box{}, ownerRect{};
  GetWindowRect(m_box, &box);
  GetWindowRect(owner, &ownerRect);
  EXPECT_LE(std::abs((box.left + box.right) - (ownerRect.left + ownerRect.right)), 1);
  EXPECT_LE(std::abs((box.top + box.bottom) - (ownerRect.top + ownerRect.bottom)), 1);

  for (const auto& [button, keysym] : c.steps) {
    if (button >= 0) {
      const POINT at = ButtonCentre(c.type, button);
      Win32Headless::Click(m_box, at.x, at.y);
    } else {
      Win32Headless::Type(m_box, keysym);
    }
  }
  const Outcome outcome = Answered(asked);
  EXPECT_EQ(outcome.answer, c.answer);
  EXPECT_TRUE(outcome.ownerEnabledAfter);
  EXPECT_FALSE(outcome.quitPostedAgain);
  EXPECT_EQ(FindWindowW(Win32MessageBox::kClassName, nullptr), nullptr) << "the box is gone";
  const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
}

constexpr std::uint32_t kEnter = Keysym::Return;
constexpr std::uint32_t kEscape = Keysym::Escape;

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxAnswers,
    ::testing::Values(AnswerCase{"OkClicked", MB_OK | MB_ICONERROR, {{0, 0}}, IDOK},
                      AnswerCase{"OkByEnter", MB_OK | MB_ICONERROR, {{-1, kEnter}}, IDOK},
                      AnswerCase{"OkByEscape", MB_OK, {{-1, kEscape}}, IDOK},
                      AnswerCase{"CancelByEscape", MB_OKCANCEL, {{-1, kEscape}}, IDCANCEL},
                      AnswerCase{"CancelClicked", MB_OKCANCEL, {{1, 0}}, IDCANCEL},
                      AnswerCase{"SecondIsTheDefault", MB_YESNO | MB_DEFBUTTON2, {{-1, kEnter}}, IDNO},
                      AnswerCase{"EscapeCannotEndYesNo", MB_YESNO, {{-1, kEscape}, {0, 0}}, IDYES},
                      AnswerCase{"RightMovesTheMark", MB_YESNOCANCEL, {{-1, Keysym::Right}, {-1, kEnter}}, IDNO},
                      AnswerCase{"LeftWrapsAround", MB_ABORTRETRYIGNORE, {{-1, Keysym::Left}, {-1, kEnter}}, IDIGNORE},
                      AnswerCase{"TabMovesTheMark", MB_RETRYCANCEL, {{-1, Keysym::Tab}, {-1, ' '}}, IDCANCEL}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A press on one button and a release on another answers nothing: the
// Escape that follows (taken after them, in order) gives the answer.
TEST_F(MessageBoxWindow, APressReleasedElsewhereAnswersNothing) {
  auto asked = Ask(MB_OKCANCEL);
  ASSERT_NE(m_box, nullptr);
  const POINT ok = ButtonCentre(MB_OKCANCEL, 0);
  const POINT cancel = ButtonCentre(MB_OKCANCEL, 1);
  Win32Headless::Press(m_box, ok.x, ok.y);
  Win32Headless::MovePointer(m_box, cancel.x, cancel.y);
  Win32Headless::Release(m_box, cancel.x, cancel.y);
  Win32Headless::Type(m_box, Keysym::Escape);
  EXPECT_EQ(Answered(asked).answer, IDCANCEL);
}

// The close box answers as Escape does; a quit message ends the box and is
// posted again for the program's own loop.
TEST_F(MessageBoxWindow, TheCloseBoxAndAQuitEndTheBox) {
  {
    auto asked = Ask(MB_OKCANCEL);
    ASSERT_NE(m_box, nullptr);
    Win32Headless::CloseBox(m_box);
    EXPECT_EQ(Answered(asked).answer, IDCANCEL);
  }
  {
    auto asked = Ask(MB_OK);
    ASSERT_NE(m_box, nullptr);
    PostThreadMessageW(GetWindowThreadProcessId(m_box, nullptr), WM_QUIT, 3, 0);
    const Outcome outcome = Answered(asked);
    EXPECT_EQ(outcome.answer, IDOK);
    EXPECT_TRUE(outcome.quitPostedAgain);
    EXPECT_EQ(outcome.quitCode, 3);
    EXPECT_TRUE(outcome.ownerEnabledAfter);
  }
}

// Without a display the box is answered at once with its default button,
// installed or not.
TEST_F(MessageBoxWindow, WithoutADisplayTheDefaultButtonAnswersAtOnce) {
  Win32Window::SetBackend(nullptr);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_OK), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_YESNO | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", MB_OKCANCEL | MB_DEFBUTTON3), IDOK) << "no third button";
  EXPECT_EQ(Win32Test::TakeMessageBoxes().size(), 3u);
  EXPECT_EQ(FindWindowW(Win32MessageBox::kClassName, nullptr), nullptr);
}

// Text wraps at blanks within the width, keeps its line breaks, and breaks
// a word only when it alone is wider than a line.
TEST_F(MessageBoxWindow, TextWrapsWithinTheWidth) {
  const auto lines = [](const std::u16string& text) {
    const Win32MessageBox::Layout one = Win32MessageBox::Measure(u"x", u"c", MB_OK);
    const Win32MessageBox::Layout many = Win32MessageBox::Measure(text, u"c", MB_OK);
    EXPECT_LE(many.text.right - many.text.left, Win32MessageBox::kTextWidth);
    return (many.text.bottom - many.text.top) / (one.text.bottom - one.text.top);
  };
  EXPECT_EQ(lines(u"short"), 1);
  EXPECT_EQ(lines(u"one\ntwo\n\nfour"), 4);
  EXPECT_EQ(lines(kText), 3);
  EXPECT_GE(lines(std::u16string(200, u'W')), 4);
  const Win32MessageBox::Layout layout = Win32MessageBox::Measure(kText, u"Error", MB_YESNOCANCEL);
  ASSERT_EQ(layout.buttonCount, 3);
  EXPECT_EQ(layout.answers[0], IDYES);
  EXPECT_LE(layout.buttons[2].right, layout.width);
  EXPECT_LE(layout.buttons[0].bottom, layout.height);
  EXPECT_GE(layout.buttons[0].top, layout.text.bottom);
}

}  // namespace
