// The clipboard service against the system clipboard: what it reads and
// when, what it publishes, its guard against its own destroy message, and
// the edit requests it hands on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationGlobals.h"
#include "ObjectBase/WrapperStringable.h"
#include "System/Clipboard.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

using PX::LClipboard;
using PX::LRefCountedObject;
using PX::RCPtr;
using Bytes = std::vector<std::uint8_t>;
using Text = PX::LWrapperStringable<>;

// A host whose window does what the program's window does with the destroy
// message (stores a null object, noting the answer), and whose edit target
// answers and records as the test sets it.
class Host : public PX::IClipboardHost {
 public:
  Host() {
    // Each test builds its own Host, but a window class name can be registered only once per
    // process, so the static runs the registration for the first Host alone.
    static const ATOM registered = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &Proc;
      wc.lpszClassName = u"ClipboardHostWindow";
      return RegisterClassW(&wc);
    }();
    (void)registered;
    window = CreateWindowExW(0, u"ClipboardHostWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Proc finds its Host through this pointer. A destroy message that arrives before it is set
    // finds null and is only answered with 0.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~Host() override { DestroyWindow(window); }

  HWND GetClipboardWindow() override { return window; }
  bool CanPerformEdit(std::int32_t code) override {
    // Recorded before the answer is formed, so a test can tell a request that was refused from one
    // that never reached the host.
    asked.push_back(code);
    return editTarget && canPerform;
  }
  PX::PXRESULT PerformEdit(std::int32_t code) override {
    performed.push_back(code);
    return 0;
  }

  HWND window = nullptr;
  // Not owned. It is null outside a running test, and Proc then leaves the destroy message without
  // a SetData call.
  LClipboard* clipboard = nullptr;
  std::vector<PX::PXRESULT> destroyAnswers;  // SetData's answers to the destroy message
  bool editTarget = true;  // false: the focus control is no edit target (a list box)
  bool canPerform = true;
  std::vector<std::int32_t> asked;
  std::vector<std::int32_t> performed;

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROYCLIPBOARD) {
      auto* host = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      // When this program empties the clipboard itself, this call runs nested inside the SetData
      // that caused it. The recorded answer tells the cases apart: 1 for the refused nested call,
      // 0 when another program did the emptying.
      if (host != nullptr && host->clipboard != nullptr) host->destroyAnswers.push_back(host->clipboard->SetData(nullptr));
      return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
};

Bytes Wide(const std::u16string& text, bool terminated = true) {
  // The vector starts zeroed, so the terminator needs no separate write: "abc" gives 8 bytes with
  // it and 6 without.
  Bytes bytes((text.size() + (terminated ? 1 : 0)) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

Bytes Narrow(const std::string& text, bool terminated = true) {
  Bytes bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

// The text of a clipboard object; "<null>" or "<not text>" for others.
std::u16string TextOf(const RCPtr<LRefCountedObject>& object) {
  if (!object) return u"<null>";
  const auto* text = dynamic_cast<const Text*>(object.Get());
  // Built from the stored length and not up to a terminator, so characters kept past an embedded
  // zero would fail the comparison.
  return text != nullptr ? std::u16string(text->GetData(), static_cast<size_t>(text->GetLength())) : u"<not text>";
}

Bytes SystemBytes(UINT format) {
  Bytes bytes;
  // A format that cannot be read gives the single byte '-', which equals none of the terminated
  // blocks the tests expect, so a missing format fails the comparison.
  return Win32Test::ReadClipboardAsOtherProgram(format, &bytes) ? bytes : Bytes{'-'};
}

// Starts and ends each test with a reset system clipboard, since that clipboard is shared by the
// whole process and would carry one test's content into the next.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    Win32Test::ResetClipboard();
    host_.clipboard = clipboard_.Get();
  }
  void TearDown() override {
    // Cleared before the reset, so that a destroy message sent by the reset finds no clipboard
    // object to call.
    host_.clipboard = nullptr;
    Win32Test::ResetClipboard();
  }

  // Declared before clipboard_, which keeps a raw pointer to it: members are destroyed in reverse
  // order, so the fixture releases its clipboard reference while the host still exists.
  Host host_;
  RCPtr<LClipboard> clipboard_{new LClipboard(&host_)};
};

TEST_F(Clipboard, ACopyPastedReadsTheSystemClipboardNoMore) {
  const RCPtr<LRefCountedObject> copied(Text::Create(u"44100"));
  ASSERT_EQ(clipboard_->SetData(copied), 0);
  EXPECT_EQ(clipboard_->GetData(), copied);
  EXPECT_EQ(clipboard_->GetData(), copied);
  // The counter stays at 0 after two GetData calls, so both answers came from the object that
  // SetData kept.
  EXPECT_EQ(Win32Test::ClipboardDataReads(), 0);
  // The owner is the window that receives WM_DESTROYCLIPBOARD when the clipboard is next emptied;
  // the tests of the destroy message depend on it.
  EXPECT_EQ(GetClipboardOwner(), host_.window);
}

TEST_F(Clipboard, ATextIsPublishedInBothFormatsWholeWithItsTerminator) {
  // The last character lies outside the 16-bit range: it takes a surrogate pair in UTF-16 and the
  // four bytes F0 9F 8E B5 in UTF-8, so both conversions are tested beyond the simple cases.
  const std::u16string text = u"Gr\u00fc\u00dfe \u266b \U0001F3B5";
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(PX::WString(text.c_str())))), 0);
  EXPECT_EQ(SystemBytes(CF_UNICODETEXT), Wide(text));
  // CF_TEXT carries UTF-8 here. The literal is split before the 'e' because a hex escape takes
  // every hex digit that follows, and "\x9fe" would be read as one escape.
  EXPECT_EQ(SystemBytes(CF_TEXT), Narrow("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xab \xf0\x9f\x8e\xb5"));
  EXPECT_FALSE(IsClipboardFormatAvailable(LClipboard::kPrivateFormat));
}

TEST_F(Clipboard, AnotherProgramsTextIsReadOnceAfterItChangedTheClipboard) {
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"mine"))), 0);
  // Emptying the clipboard for the foreign text sends the destroy message to the host's window,
  // whose handler stores null. No copy is in progress, so SetData accepts it with 0.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_UNICODETEXT, Wide(u"theirs \u00e9")}}));
  EXPECT_EQ(host_.destroyAnswers, std::vector<PX::PXRESULT>{0}) << "the destroy message stored a null object";
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"theirs \u00e9");
  EXPECT_EQ(Win32Test::ClipboardDataReads(), 1);
  const RCPtr<LRefCountedObject> again = clipboard_->GetData();
  EXPECT_EQ(TextOf(again), u"theirs \u00e9");
  EXPECT_EQ(Win32Test::ClipboardDataReads(), 1) << "read once per change";

  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, Narrow("UTF-8 \xe2\x82\xac")}}));
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"UTF-8 \u20ac");

  // The previous round left a text in the clipboard object. A change to a format without text has
  // to replace it with null, not leave the old text to be pasted.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_PRIVATEFIRST + 1, Bytes{1, 2}}}));
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"<null>") << "no text on the clipboard";
}

TEST_F(Clipboard, ANonTextObjectSurvivesWhileItsMarkStaysOnTheSystemClipboard) {
  // A plain counted object has no text form, so only the private format is published. That mark
  // shows the object to be current; once another program replaces it, GetData has to read the new
  // text.
  const RCPtr<LRefCountedObject> object(new LRefCountedObject);
  ASSERT_EQ(clipboard_->SetData(object), 0);
  EXPECT_TRUE(IsClipboardFormatAvailable(LClipboard::kPrivateFormat));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(clipboard_->GetData(), object);
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, Narrow("other")}}));
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"other");
}

TEST_F(Clipboard, ItsOwnDestroyMessageDuringACopyIsRefusedAndTheNewTextStays) {
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"first"))), 0);
  // After the reset the host's window does not own the clipboard yet, so the first copy sends it
  // no destroy message. The second copy does, because the first made it the owner.
  EXPECT_TRUE(host_.destroyAnswers.empty());
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"second"))), 0);
  EXPECT_EQ(host_.destroyAnswers, std::vector<PX::PXRESULT>{1}) << "sent while this program emptied the clipboard";
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"second");
  EXPECT_EQ(SystemBytes(CF_UNICODETEXT), Wide(u"second"));
}

TEST_F(Clipboard, AfterAnotherProgramEmptiedTheClipboardCopiesStillWork) {
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"mine"))), 0);
  // An empty list empties the clipboard and puts nothing on it. Null is then the right answer, and
  // the next copy must still be published as usual.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({}));
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"<null>");
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"again"))), 0);
  EXPECT_EQ(SystemBytes(CF_TEXT), Narrow("again"));
}

// A copy that cannot publish keeps its object and leaves the clipboard
// ready for the next copy.
TEST_F(Clipboard, AFailedPublishingKeepsTheObjectAndTheNextCopyWorks) {
  // Each case pairs a way to make publishing fail with the step that ends the failure. The lambdas
  // capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*fail)();
    void (*heal)();
  };
  const Case cases[] = {
      {"cannot be opened", [] { Win32Test::HoldClipboardOpen(true); }, [] { Win32Test::HoldClipboardOpen(false); }},
      {"cannot be emptied", [] { Win32Test::FailClipboardEmpties(1); }, [] {}},
  };
  // In the second case the failure is armed for one emptying, which the refused copy uses up, so
  // its heal step has nothing to undo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, Narrow("theirs")}}));
    // Reading the foreign text first makes it the known object. The refused copy must then replace
    // it, although the system clipboard still holds "theirs".
    EXPECT_EQ(TextOf(clipboard_->GetData()), u"theirs");
    c.fail();
    const RCPtr<LRefCountedObject> refused(Text::Create(u"refused"));
    EXPECT_EQ(clipboard_->SetData(refused), E_FAIL);
    EXPECT_EQ(clipboard_->GetData(), refused) << "kept; the system clipboard did not change";
    EXPECT_EQ(GetOpenClipboardWindow(), nullptr) << "not left open";
    // Undone only after the checks above, so in the first case GetData has to answer while the
    // clipboard still cannot be opened.
    c.heal();
    EXPECT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"next"))), 0);
    EXPECT_EQ(SystemBytes(CF_TEXT), Narrow("next"));
  }
}

TEST_F(Clipboard, AnotherProgramsTextIsKeptFromTheCopyKnownBeforeWhileTheClipboardIsHeld) {
  ASSERT_EQ(clipboard_->SetData(RCPtr<LRefCountedObject>(Text::Create(u"mine"))), 0);
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, Narrow("theirs")}}));
  ASSERT_EQ(TextOf(clipboard_->GetData()), u"theirs");
  // This change is not read before the clipboard is held. GetData then falls back to "theirs"
  // instead of null, and must not count the change as handled, or "later" would not be read after
  // the release.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, Narrow("later")}}));
  Win32Test::HoldClipboardOpen(true);
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"theirs") << "the object known before";
  Win32Test::HoldClipboardOpen(false);
  EXPECT_EQ(TextOf(clipboard_->GetData()), u"later") << "tried again";
}

// Blocks of other programs are read within their size, whatever they hold.
TEST_F(Clipboard, ForeignBlocksAreReadWithinTheirSize) {
  struct Case {
    const char* name;
    UINT format;
    Bytes bytes;
    std::u16string expected;
  };
  // 65536 bytes without a terminator: the reader can find the end only from the block's size, and
  // the expected text has exactly as many characters.
  Bytes big(1 << 16, 'a');
  // The odd block has three bytes, one whole 16-bit unit and half of another, and the half is
  // dropped. E2 82 are the first two bytes of a three-byte character; together they become a
  // single U+FFFD.
  const Case cases[] = {
      {"wide, unterminated", CF_UNICODETEXT, Wide(u"abc", false), u"abc"},
      {"wide, odd size", CF_UNICODETEXT, Bytes{'a', 0, 'b'}, u"a"},
      {"wide, empty", CF_UNICODETEXT, Bytes{}, u"<null>"},  // an empty block cannot be locked
      {"wide, text after the terminator", CF_UNICODETEXT, Wide(u"a\0b", true), u"a"},
      {"UTF-8, unterminated", CF_TEXT, Narrow("abc", false), u"abc"},
      {"UTF-8, cut inside a character", CF_TEXT, Bytes{'a', 0xE2, 0x82}, u"a\ufffd"},
      {"UTF-8, large unterminated", CF_TEXT, big, std::u16string(big.size(), u'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{c.format, c.bytes}}));
    EXPECT_EQ(TextOf(clipboard_->GetData()), c.expected);
  }
}

TEST_F(Clipboard, EditRequestsReachAnEditTargetThatCanPerformThemAndNoOther) {
  auto center = PX::LNotificationCenterManager::GetInstance()->GetCenter(PX::WString(PX::kApplicationCenterName));
  // Posts the request and has the manager process it before returning, so the checks that follow a
  // post see its effect.
  const auto post = [&](const char16_t* id) {
    center->PostNotification(id);
    PX::LNotificationCenterManager::GetInstance()->ProcessAll(true);
  };
  post(u"NID_EDIT_COPY_REQ");
  EXPECT_TRUE(host_.asked.empty()) << "nothing is handled before Initialize";

  ASSERT_EQ(clipboard_->Initialize(), 0);
  // The requests are posted in the order of their codes, so the recorded list 0, 1, 2, 3 checks
  // both that each identifier maps to its own code and that each is performed once.
  post(u"NID_EDIT_DELETE_REQ");
  post(u"NID_EDIT_CUT_REQ");
  post(u"NID_EDIT_COPY_REQ");
  post(u"NID_EDIT_PASTE_REQ");
  EXPECT_EQ(host_.performed, (std::vector<std::int32_t>{0, 1, 2, 3}));

  host_.performed.clear();
  host_.editTarget = false;  // a list box has the focus
  post(u"NID_EDIT_DELETE_REQ");
  // The same refusal is checked on both ways in: the notification above and this direct call,
  // which reports 1 when nothing was performed.
  EXPECT_EQ(clipboard_->PerformEditRequest(LClipboard::kEditCopy), 1);
  EXPECT_FALSE(clipboard_->CanPerformEdit(LClipboard::kEditPaste));
  EXPECT_TRUE(host_.performed.empty());

  host_.editTarget = true;
  host_.canPerform = false;  // a text box without a selection
  EXPECT_EQ(clipboard_->PerformEditRequest(LClipboard::kEditCut), 1);
  EXPECT_TRUE(host_.performed.empty());

  clipboard_->UnsubscribeAll();
  // The check uses asked and not performed: canPerform is still false here, so performed would
  // stay empty even if the request were still delivered.
  host_.asked.clear();
  post(u"NID_EDIT_COPY_REQ");
  EXPECT_TRUE(host_.asked.empty());
}

// Needs no fixture, because the fixture always supplies a host; hence the two resets of its own.
TEST(ClipboardWithoutHost, HasNoWindowToPublishForAndNoEditTarget) {
  Win32Test::ResetClipboard();
  RCPtr<LClipboard> clipboard(new LClipboard(nullptr));
  EXPECT_EQ(clipboard->SetData(RCPtr<LRefCountedObject>(Text::Create(u"x"))), E_FAIL)
      << "a clipboard emptied for no window takes no data";
  // A busy guard left set by the failed first copy would answer 1, as it does for the nested call
  // during a copy. E_FAIL shows that this attempt got as far as publishing again.
  EXPECT_EQ(clipboard->SetData(RCPtr<LRefCountedObject>(Text::Create(u"y"))), E_FAIL) << "and is not left busy";
  EXPECT_EQ(clipboard->PerformEditRequest(LClipboard::kEditPaste), 1);
  EXPECT_FALSE(clipboard->CanPerformEdit(LClipboard::kEditPaste));
  Win32Test::ResetClipboard();
}

}  // namespace
