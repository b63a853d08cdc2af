// The text box: text changes and validation, hit testing, the caret, the
// keys, word selection and the edit requests through the system clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Application/KeyCode.h"
#include "ObjectBase/WrapperStringable.h"
#include "TextBoxTestSupport.h"
#include "Win32Test.h"
#include "WinUser.h"

namespace PX::testing {
namespace {

using Entries = std::vector<std::string>;

constexpr std::uint32_t kShift = kModifierShift;
constexpr std::uint32_t kCtrl = kModifierCtrl;

class TextBoxTest : public ::testing::Test {
 protected:
  TextBoxTest() { w.box->MoveFocus(1); }

  LTextBox& Box() { return *w.box; }
  std::string Text() { return Utf8(w.box->GetText()); }
  void Key(std::uint32_t vk, std::uint32_t modifiers = 0) { w.input.Key(vk, modifiers); }
  // The selection as "start+length@caret".
  std::string State() {
    return std::to_string(Box().GetSelectionStart()) + "+" + std::to_string(Box().GetSelectionLength()) + "@" +
           std::to_string(Box().GetCaretPosition());
  }
  PXRESULT SendKeyCode(std::uint32_t code) { return Box().OnKey(LKeyParam::Create(code, 0, 0, 1)); }

  TextBoxWindow w;
};

TEST_F(TextBoxTest, SameTextSendsNothingAndNewTextPutsTheCaretAtTheStart) {
  ASSERT_TRUE(Box().HasFocus());
  EXPECT_EQ(Box().SetText(u"hello"), 0);
  EXPECT_EQ(w.log->Take(), Entries{"NID_TEXTBOX_TEXT_CHANGE"});
  Box().SelectRange(1, 3);
  Box().SetCaretPosition(4, false);
  EXPECT_EQ(Box().SetText(u"hello"), 1);
  EXPECT_EQ(w.log->Take(), Entries{});
  EXPECT_EQ(State(), "1+3@4");
  EXPECT_EQ(Box().SetText(u"bye"), 0);
  EXPECT_EQ(State(), "0+0@0");
}

TEST_F(TextBoxTest, CaretPositionsOutsideTheTextAreRefused) {
  Box().SetText(u"abc");
  EXPECT_EQ(Box().SetCaretPosition(-1, false), E_INVALIDARG);
  EXPECT_EQ(Box().SetCaretPosition(4, true), E_INVALIDARG);
  EXPECT_EQ(Box().SetCaretPosition(3, false), 0);
  EXPECT_EQ(Box().SetCaretPosition(3, false), 1);
  EXPECT_EQ(Box().SetCaretPosition(3, true), 1);
  // A shorter text from an owner pulls the caret back inside.
  Box().ChangeText(u"a", false);
  EXPECT_EQ(Box().GetCaretPosition(), 1);
}

TEST_F(TextBoxTest, ValidationLetsAReceiverReplaceOrRejectTheText) {
  struct Case {
    const char* name;
    bool reject;
    const char16_t* replacement;
    std::string text;
    Entries sent;
  };
  const Case cases[] = {
      {"accepted", false, nullptr, "12", {"NID_TEXTBOX_VALIDATING:12", "NID_TEXTBOX_VALIDATED:12"}},
      {"replaced", false, u"0012",
       "0012",
       {"NID_TEXTBOX_VALIDATING:0012", "NID_TEXTBOX_TEXT_CHANGE", "NID_TEXTBOX_VALIDATED:0012"}},
      {"rejected", true, nullptr, "12", {"NID_TEXTBOX_VALIDATING:12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box().SetText(u"");
    w.input.Type(u"12");
    w.log->Take();
    w.log->onValidation = [&](const char16_t* id, LTextValidationParams& p) {
      if (WString(id) != kNidTextBoxValidating) return;
      if (c.replacement != nullptr) p.text = c.replacement;
      if (c.reject) p.valid = false;
    };
    Key(VK_RETURN);
    EXPECT_EQ(Text(), c.text);
    EXPECT_EQ(w.log->Take(), c.sent);
    w.log->onValidation = nullptr;
  }
}

TEST_F(TextBoxTest, ReturnIsPassedOnOnlyWhenTheTextIsAccepted) {
  Box().SetText(u"x");
  EXPECT_EQ(SendKeyCode(0x200D0000), 1);
  w.log->onValidation = [](const char16_t*, LTextValidationParams& p) { p.valid = false; };
  EXPECT_EQ(SendKeyCode(0x200D0000), 0);
}

TEST_F(TextBoxTest, HitTestFindsTheInsertionPointWithFractionalGlyphs) {
  // "mimi": m 10.75, i 3.5; the text starts at x 2 in the box.
  Box().SetText(u"mimi");
  struct Case {
    double x;
    std::int32_t index;
  };
  const Case cases[] = {
      {-5, 0},                 // left of the text
      {2.5, 0},                // left half of "m"
      {8.0, 1},                // right half of "m"
      {12.5, 1},               // the free pixel between "m" and "i": the point between them, not 0
      {13.0, 1},               // left half of "i"
      {15.5, 2},               // right half of "i"
      {2 + 10.75 + 3.5 + 10.5, 3},  // the gap after the second "m"
      {120, 4},                // right of the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Box().HitTest(PointT<double>{c.x, 8}), c.index) << "x " << c.x;
  }
}

TEST_F(TextBoxTest, ClickThenShiftClickSelectsBetweenThem) {
  Box().SetText(u"abcdefgh");
  w.ClickAt(w.XBefore(2) + 1);
  EXPECT_EQ(State(), "0+0@2");
  w.ClickAt(w.XBefore(5) + 1, kShift);
  EXPECT_EQ(State(), "2+3@5");
}

TEST_F(TextBoxTest, WordMoves) {
  Box().SetText(u"abc def");
  struct Case {
    std::int32_t from;
    std::uint32_t vk;
    std::int32_t to;
  };
  const Case cases[] = {{0, VK_RIGHT, 4}, {4, VK_RIGHT, 7}, {3, VK_RIGHT, 7}, {7, VK_RIGHT, 7},
                        {7, VK_LEFT, 4},  {4, VK_LEFT, 0},  {0, VK_LEFT, 0},  {5, VK_LEFT, 4}};
  for (const Case& c : cases) {
    Box().SetCaretPosition(c.from, true);
    Key(c.vk, kCtrl);
    EXPECT_EQ(Box().GetCaretPosition(), c.to) << "from " << c.from << " key " << c.vk;
  }
}

TEST_F(TextBoxTest, ShiftSelection) {
  Box().SetText(u"abcdef");
  struct Step {
    std::uint32_t vk;
    std::uint32_t modifiers;
    std::string state;
  };
  Box().SetCaretPosition(1, true);
  const Step steps[] = {
      {VK_RIGHT, kShift, "1+1@2"},          {VK_RIGHT, kShift, "1+2@3"},
      {VK_RIGHT, kShift, "1+3@4"},          {VK_LEFT, kShift, "1+2@3"},
      {VK_HOME, kShift, "0+1@0"},           {VK_LEFT, 0, "0+0@0"},
      {VK_END, kShift, "0+6@6"},            {VK_LEFT, kShift | kCtrl, "0+0@0"},
      {VK_RIGHT, kShift | kCtrl, "0+6@6"},  {VK_RIGHT, 0, "0+0@6"},
  };
  for (const Step& s : steps) {
    Key(s.vk, s.modifiers);
    EXPECT_EQ(State(), s.state) << "key " << s.vk << " modifiers " << s.modifiers;
  }
}

TEST_F(TextBoxTest, DeletingKeys) {
  struct Case {
    std::uint32_t vk;
    std::uint32_t modifiers;
    std::string text;
    std::int32_t caret;
  };
  const Case cases[] = {
      {VK_BACK, 0, "abde", 2},   {VK_DELETE, kShift, "abde", 2},  // Shift+Delete deletes backwards, no cut
      {VK_DELETE, 0, "abce", 3}, {VK_DELETE, kCtrl, "abc", 3},
  };
  for (const Case& c : cases) {
    Box().SetText(u"abcde");
    Box().SetCaretPosition(3, true);
    Key(c.vk, c.modifiers);
    EXPECT_EQ(Text(), c.text) << c.vk;
    EXPECT_EQ(Box().GetCaretPosition(), c.caret) << c.vk;
  }
  EXPECT_TRUE(w.clipboard->GetData() == nullptr);
}

TEST_F(TextBoxTest, KeysItLeavesToOthers) {
  struct Case {
    std::uint32_t code;
    PXRESULT result;
  };
  const Case cases[] = {
      {0x20260000, 1},                    // Up
      {0x23280000, 1},                    // Ctrl+Shift+Down
      {0x21430000, 1},                    // Ctrl+C as a virtual key
      {0x20430000, 0},                    // C: it comes as a character
      {0x00260000, 0},                    // a release
      {0x20700000, 1},                    // F1
      {3, 1},                             // Ctrl+C as a character
      {9, 1},                             // Tab
  };
  for (const Case& c : cases) EXPECT_EQ(SendKeyCode(c.code), c.result) << std::hex << c.code;
  EXPECT_EQ(Text(), "");
}

TEST_F(TextBoxTest, TypingFiltersByAllowedCharactersAndTakesAccentsAndPairs) {
  w.input.Type(u"é x");
  EXPECT_EQ(Text(), "é x");
  Box().SetText(u"");
  Box().SetAllowedCharacters(u"0123456789");
  EXPECT_EQ(SendKeyCode(u'a'), 0);
  w.input.Type(u"1a2");
  EXPECT_EQ(Text(), "12");
}

TEST_F(TextBoxTest, SurrogatePairsMoveAndDeleteWhole) {
  Box().SetAllowedCharacters(u"");
  w.input.Type(u"a\U0001F600b");  // typed as its two halves
  ASSERT_EQ(Box().GetLength(), 4);
  EXPECT_EQ(Box().GetCaretPosition(), 4);
  Key(VK_LEFT);
  EXPECT_EQ(Box().GetCaretPosition(), 3);
  Key(VK_LEFT);
  EXPECT_EQ(Box().GetCaretPosition(), 1);  // over the pair
  Key(VK_RIGHT, kShift);
  EXPECT_EQ(State(), "1+2@3");
  Key(VK_RIGHT);
  Key(VK_LEFT);
  EXPECT_EQ(Box().GetCaretPosition(), 3);
  Key(VK_BACK);
  EXPECT_EQ(Text(), "ab");
  EXPECT_EQ(Box().GetCaretPosition(), 1);
  // A click on the pair's right half lands after it, never between its halves.
  Box().SetText(u"a\U0001F600b");
  EXPECT_EQ(Box().HitTest(PointT<double>{2 + 7.25 + 7, 8}), 3);
  EXPECT_EQ(Box().HitTest(PointT<double>{2 + 7.25 + 1, 8}), 1);
  // A second half alone is not typed.
  EXPECT_EQ(SendKeyCode(0xDE00), 1);
}

TEST_F(TextBoxTest, DoubleClickSelectsTheWordWithoutTheSpaceAfterIt) {
  Box().SetText(u"hello world");
  struct Case {
    std::int32_t index;   // the character clicked
    bool leftHalf;
    std::string state;
  };
  const Case cases[] = {
      {8, true, "6+5@11"},  {2, false, "0+5@5"},
      {6, true, "6+5@11"},  // the first letter's left half: that word, not the one before
      {0, true, "0+5@5"},
  };
  for (const Case& c : cases) {
    const double x = w.XBefore(c.index) + (c.leftHalf ? 1 : 6);
    w.input.DoubleClick(kMouseButtonLeft, {static_cast<LONG>(x), 20});
    EXPECT_EQ(State(), c.state) << "index " << c.index;
    w.Advance(1);
  }
}

TEST_F(TextBoxTest, CaretBlinksOnHalfASecondOffThreeTenthsAndIsDrawnAtTheCaret) {
  Box().SetText(u"mi");
  Box().SetCaretPosition(2, false);
  const double start = w.window.app->GetTime();
  EXPECT_DOUBLE_EQ(Box().GetNextBlinkTime(), start + 0.5);
  struct Step {
    double at;
    bool visible;
  };
  const Step steps[] = {{0.49, true}, {0.5, false}, {0.79, false}, {0.8, true}, {1.29, true}, {1.3, false}};
  for (const Step& s : steps) {
    w.window.app->milliseconds = static_cast<std::uint32_t>((start + s.at) * 1000 + 0.5);
    Box().OnTick();
    EXPECT_EQ(Box().IsCaretVisible(), s.visible) << s.at;
  }
  // Any caret move restarts the on phase.
  Key(VK_HOME);
  EXPECT_TRUE(Box().IsCaretVisible());

  Key(VK_END);
  w.window.renderer->ClearCalls();
  RCPtr<LRecordingRenderer> recorder(new LRecordingRenderer);
  Box().DrawOverlay(*recorder);
  const auto lines = recorder->CallsNamed("DrawLine");
  ASSERT_EQ(lines.size(), 1u);
  // x = 2 + 10.75 + 3.5 - 1, from the line's top for a font height.
  EXPECT_NE(lines[0].find("15.25"), std::string::npos) << lines[0];
  EXPECT_FLOAT_EQ(Box().GetCaretRect().x, 15.25f);

  // Not drawn without the focus.
  RCPtr<LTextBox> other = MakeTextBox(w.window.content, u"other", 10, 40, 100, 20);
  other->MoveFocus(1);
  recorder->ClearCalls();
  Box().DrawOverlay(*recorder);
  EXPECT_TRUE(recorder->CallsNamed("DrawLine").empty());
}

TEST_F(TextBoxTest, CutCopyAndPasteThroughTheSystemClipboard) {
  Box().SetText(u"one two");
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditCut), E_FAIL);  // no selection
  EXPECT_TRUE(w.clipboard->GetData() == nullptr);

  Box().SelectRange(4, 6);
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditCopy), 0);
  EXPECT_EQ(Text(), "one two");
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(Win32Test::ReadClipboardAsOtherProgram(CF_TEXT, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()).c_str(), std::string("two"));

  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditCut), 0);
  EXPECT_EQ(Text(), "one ");
  EXPECT_EQ(Box().GetCaretPosition(), 4);

  Box().SetCaretPosition(0, true);
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditPaste), 0);
  EXPECT_EQ(Text(), "twoone ");
  EXPECT_EQ(Box().GetCaretPosition(), 3);

  // Paste over a selection replaces it.
  Box().SelectRange(3, 5);
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditPaste), 0);
  EXPECT_EQ(Text(), "twotwo ");
  EXPECT_EQ(State(), "0+0@6");

  // Another program's text, with control characters and a lone half, is pasted as it is.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_UNICODETEXT, {'x', 0, '\t', 0, 0x00, 0xD8, 0, 0}}}));
  Box().SetCaretPosition(0, true);
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditPaste), 0);
  EXPECT_EQ(Box().GetLength(), 10);
  EXPECT_EQ(Box().GetCaretPosition(), 3);
}

TEST_F(TextBoxTest, CutKeepsTheTextWhenTheClipboardRefuses) {
  Box().SetText(u"keep me");
  Box().SelectRange(0, 3);
  Win32Test::HoldClipboardOpen(true);
  EXPECT_LT(Box().PerformEdit(LClipboard::kEditCut), 0);
  EXPECT_LT(Box().PerformEdit(LClipboard::kEditCopy), 0);
  EXPECT_EQ(Text(), "keep me");
  EXPECT_EQ(State(), "0+4@0");
  Win32Test::HoldClipboardOpen(false);
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditCut), 0);
  EXPECT_EQ(Text(), " me");
}

TEST_F(TextBoxTest, PasteOfSomethingElseThanTextFails) {
  Box().SetText(u"abc");
  RCPtr<LRefCountedObject> other(new LRefCountedObject);
  w.clipboard->SetData(other);
  EXPECT_FALSE(Box().CanPerformEdit(LClipboard::kEditPaste));
  EXPECT_EQ(Box().PerformEdit(LClipboard::kEditPaste), E_FAIL);
  EXPECT_EQ(Text(), "abc");
}

TEST_F(TextBoxTest, EditMenuItemStatesFollowWhatCanBeDone) {
  Box().SetText(u"abc");
  struct Row {
    const char16_t* id;
    bool withSelection;
    bool withoutSelection;
  };
  w.clipboard->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(u"x")));
  const Row rows[] = {{kNidEditCutReq, true, false},
                      {kNidEditCopyReq, true, false},
                      {kNidEditPasteReq, true, true},
                      {kNidEditDeleteReq, true, false}};
  for (const Row& r : rows) {
    bool enabled = false;
    Box().SelectRange(0, 1);
    EXPECT_EQ(Box().QueryMenuItemState(nullptr, 0, r.id, enabled), 0);
    EXPECT_EQ(enabled, r.withSelection) << Utf8(r.id);
    Box().ClearSelection();
    EXPECT_EQ(Box().QueryMenuItemState(nullptr, 0, r.id, enabled), 0);
    EXPECT_EQ(enabled, r.withoutSelection) << Utf8(r.id);
  }
  bool untouched = true;
  EXPECT_EQ(Box().QueryMenuItemState(nullptr, 0, u"NID_OTHER", untouched), 1);
  EXPECT_TRUE(untouched);
}

TEST_F(TextBoxTest, EditMenuItemsDeliveredToTheBoxAreCarriedOut) {
  Box().SetText(u"abc");
  Box().SelectRange(0, 0);
  Box().ReceiveNotification(nullptr, LNotification::Create(kNidEditCutReq));
  EXPECT_EQ(Text(), "bc");
  Box().ReceiveNotification(nullptr, LNotification::Create(kNidEditPasteReq));
  EXPECT_EQ(Text(), "abc");
}

TEST_F(TextBoxTest, TheFocusLeavesOnlyAnAcceptedText) {
  enum class Move { kCall, kTab, kClick };
  const struct {
    const char* name;
    Move move;
    bool reject;
  } cases[] = {
      {"accepted, moved by a call", Move::kCall, false}, {"rejected, moved by a call", Move::kCall, true},
      {"accepted, Tab", Move::kTab, false},              {"rejected, Tab", Move::kTab, true},
      {"accepted, a click elsewhere", Move::kClick, false}, {"rejected, a click elsewhere", Move::kClick, true},
  };
  RCPtr<LTextBox> other = MakeTextBox(w.window.content, u"other", 10, 40, 100, 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.log->onValidation = nullptr;
    ASSERT_GE(Box().MoveFocus(1), 0);
    ASSERT_TRUE(Box().HasFocus());
    Box().SetText(u"");
    w.input.Type(u"12");
    w.log->Take();
    w.log->onValidation = [&](const char16_t* id, LTextValidationParams& p) {
      if (WString(id) == kNidTextBoxValidating && c.reject) p.valid = false;
    };
    switch (c.move) {
      case Move::kCall: other->MoveFocus(1); break;
      case Move::kTab: Key(VK_TAB); break;
      case Move::kClick: w.input.Click(kMouseButtonLeft, {30, 50}); break;
    }
    EXPECT_EQ(Box().HasFocus(), c.reject);
    EXPECT_EQ(other->HasFocus(), !c.reject);
    EXPECT_EQ(w.window.root->GetFocusControl().Get(), c.reject ? static_cast<LControl*>(w.box.Get()) : other.Get());
    EXPECT_EQ(Text(), "12");
    EXPECT_EQ(w.log->Take(), c.reject ? Entries{"NID_TEXTBOX_VALIDATING:12"}
                                      : (Entries{"NID_TEXTBOX_VALIDATING:12", "NID_TEXTBOX_VALIDATED:12"}));
  }
  w.log->onValidation = nullptr;
}

TEST_F(TextBoxTest, TheFocusPlacedAnewValidatesButAClickInsideDoesNot) {
  Box().SetText(u"");
  w.input.Type(u"12");
  w.log->Take();
  // The focus held here is placed anew (a container moving it on, the
  // window giving it up): the text is committed.
  EXPECT_EQ(Box().MoveFocus(1), S_OK);
  EXPECT_TRUE(Box().HasFocus());
  EXPECT_EQ(w.log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:12", "NID_TEXTBOX_VALIDATED:12"}));
  // The window's content placing its focus anew reaches the box the same way.
  EXPECT_GE(w.window.content->MoveFocus(1), 0);
  EXPECT_EQ(w.log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:12", "NID_TEXTBOX_VALIDATED:12"}));
  // A click placing the caret is no focus move.
  w.ClickAt(w.XBefore(1) + 1);
  EXPECT_EQ(Box().GetCaretPosition(), 1);
  EXPECT_EQ(w.log->Take(), Entries{});
}

// A box whose text is rejected, once it can no longer hold the focus, is
// not asked to let it go: the focus moves on as from any control, and keys
// and clicks reach the others again.
TEST(TextBoxFocus, ARejectingBoxThatCanNoLongerHoldTheFocusLetsItGo) {
  const struct {
    const char* name;
    std::function<void(LControl& box, LControl& container)> change;
  } cases[] = {
      {"hidden", [](LControl& box, LControl&) { box.SetVisible(false); }},
      {"disabled", [](LControl& box, LControl&) { box.SetEnabled(false); }},
      {"sized to 0",
       [](LControl& box, LControl&) {
         box.GetLayout()->XSizeAbs = 0;
         box.UpdateLayout();
       }},
      {"its container hidden", [](LControl&, LControl& container) { container.SetVisible(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextBoxWindow w;
    w.box->SetVisible(false);
    RCPtr<LControl> panel = MakeControl(w.window.content, u"panel", PlaceAt(10, 40, 200, 30));
    RCPtr<LTextBox> held = MakeTextBox(panel, u"held", 0, 0, 200, 20);
    RCPtr<LTextBox> second = MakeTextBox(w.window.content, u"second", 10, 100, 100, 20);
    RCPtr<LTextBox> third = MakeTextBox(w.window.content, u"third", 10, 140, 100, 20);
    w.log->Listen(RCPtr<LNotificationDistributor>(held.Get()), {kNidTextBoxValidating, kNidTextBoxValidated});
    ASSERT_GE(held->MoveFocus(1), 0);
    w.input.Type(u"12");
    w.log->onValidation = [](const char16_t*, LTextValidationParams& p) { p.valid = false; };
    ASSERT_EQ(second->MoveFocus(1), E_FAIL) << "refused while the box can hold the focus";
    ASSERT_TRUE(held->HasFocus());
    w.log->Take();

    c.change(*held, *panel);
    EXPECT_FALSE(held->HasFocus());
    const RCPtr<LControl> focus = w.window.root->GetFocusControl();
    EXPECT_TRUE(focus == nullptr || (focus.Get() != held.Get() && focus->IsUsable() && focus->HasFocus()));
    EXPECT_EQ(w.log->Take(), Entries{}) << "the box is not asked";
    w.input.Click(kMouseButtonLeft, {30, 110});
    EXPECT_TRUE(second->HasFocus());
    w.input.Type(u"x");
    EXPECT_EQ(Utf8(second->GetText()), "x");
    w.input.Key(VK_TAB);
    EXPECT_TRUE(third->HasFocus());
    EXPECT_EQ(Utf8(held->GetText()), "12");
    EXPECT_EQ(CheckTree(*w.window.content), "");
    w.log->onValidation = nullptr;
  }
}

// A receiver of the box's validation that moves the focus (commit and go on
// to the next field) is not asked back into another validation: one
// VALIDATING and VALIDATED pair for one focus move, however it came and
// however many levels it passes. Once the text is accepted the focus goes
// where the receiver moved it; while VALIDATING runs its move is refused,
// and the move the user made goes on (Return makes none).
TEST(TextBoxFocus, AReceiverMovingTheFocusGetsOneValidationAPairAMove) {
  enum class Move { kReturn, kTab, kClick, kIntoNestedContainer };
  const struct {
    const char* name;
    Move move;
  } moves[] = {{"Return", Move::kReturn},
               {"Tab", Move::kTab},
               {"a click on another box", Move::kClick},
               {"a move into a nested container", Move::kIntoNestedContainer}};
  for (const char16_t* on : {kNidTextBoxValidated, kNidTextBoxValidating}) {
    for (const auto& m : moves) {
      const bool onValidated = WString(on) == kNidTextBoxValidated;
      SCOPED_TRACE(std::string(m.name) + (onValidated ? ", receiver on VALIDATED" : ", receiver on VALIDATING"));
      TextBoxWindow w;
      // The tab order: the box, the container (its box inside a panel of its
      // own), then the receiver's field.
      RCPtr<LControl> outer = MakeControl(w.window.content, u"outer", PlaceAt(10, 60, 200, 40));
      RCPtr<LControl> inner = MakeControl(outer, u"inner", PlaceAt(0, 0, 200, 40));
      RCPtr<LTextBox> nested = MakeTextBox(inner, u"nested", 0, 0, 200, 20);
      RCPtr<LTextBox> next = MakeTextBox(w.window.content, u"next", 10, 120, 100, 20);
      ASSERT_GE(w.box->MoveFocus(1), 0);
      w.input.Type(u"12");
      w.log->Take();
      int depth = 0;
      int deepest = 0;
      PXRESULT moved = E_UNEXPECTED;
      w.log->onValidation = [&](const char16_t* id, LTextValidationParams&) {
        if (WString(id) != WString(on)) return;
        deepest = std::max(deepest, ++depth);
        if (depth < 4) moved = next->MoveFocus(1);
        --depth;
      };
      switch (m.move) {
        case Move::kReturn: w.input.Key(VK_RETURN); break;
        case Move::kTab: w.input.Key(VK_TAB); break;
        case Move::kClick: w.input.Click(kMouseButtonLeft, {30, 70}); break;
        case Move::kIntoNestedContainer: outer->MoveFocus(1); break;
      }
      w.log->onValidation = nullptr;
      EXPECT_EQ(deepest, 1);
      EXPECT_EQ(w.log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:12", "NID_TEXTBOX_VALIDATED:12"}));
      LControl* const user = m.move == Move::kReturn ? static_cast<LControl*>(w.box.Get()) : nested.Get();
      LControl* const expected = onValidated ? static_cast<LControl*>(next.Get()) : user;
      if (onValidated) {
        EXPECT_GE(moved, 0);
      } else {
        EXPECT_EQ(moved, E_FAIL);
      }
      EXPECT_EQ(w.window.root->GetFocusControl().Get(), expected);
      EXPECT_TRUE(expected->HasFocus());
      EXPECT_EQ(CheckTree(*w.window.content), "");
    }
  }
}

// Throws from its first notice.
class ThrowOnce : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) override {
    if (std::exchange(armed, false)) throw std::runtime_error("a receiver failed");
    return S_OK;
  }
  bool armed = true;
};

// A press whose focus step ends in an exception (a receiver of the focus
// notice failing) leaves no press behind: the focus placed anew afterwards
// validates the text as always.
TEST(TextBoxFocus, APressEndedByAnExceptionLeavesNoPressBehind) {
  TextBoxWindow w;
  RCPtr<ThrowOnce> thrower(new ThrowOnce);
  thrower->Subscribe(RCPtr<LNotificationDistributor>(w.box.Get()), u"NID_HAS_FOCUS_CONDITION_CHANGE", 0);
  EXPECT_THROW(w.input.Press(kMouseButtonLeft, {20, 20}), std::runtime_error);
  w.window.os.buttons = 0;
  ASSERT_TRUE(w.box->HasFocus());
  w.log->Take();
  EXPECT_EQ(w.box->MoveFocus(1), S_OK);
  EXPECT_EQ(w.log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:", "NID_TEXTBOX_VALIDATED:"}));
  thrower->UnsubscribeAll();
}

TEST_F(TextBoxTest, FocusLossKeepsTheCaret) {
  Box().SetText(u"abc");
  Box().SetCaretPosition(2, true);
  RCPtr<LTextBox> other = MakeTextBox(w.window.content, u"other", 10, 40, 100, 20);
  other->MoveFocus(1);
  ASSERT_TRUE(other->HasFocus());
  EXPECT_FALSE(Box().HasFocus());
  EXPECT_EQ(Box().GetCaretPosition(), 2);
  EXPECT_FALSE(Box().IsCaretVisible());
  EXPECT_EQ(Box().GetScrollOffset().x, 0);
}

}  // namespace
}  // namespace PX::testing

namespace PX::testing {
namespace {

TEST(TextBoxCue, AnEmptyUnfocusedBoxShowsItsLabelAsCueUntilFocused) {
  TextBoxWindow w;
  RCPtr<LStringTable> strings(new LStringTable);
  strings->SetString(u"LABEL", u"Sample rate");
  RCPtr<LTextBox> box = MakeTextBox(w.window.content, u"cue", 10, 40, 100, 20, strings);
  EXPECT_EQ(Utf8(box->GetCueText()), "Sample rate");
  EXPECT_EQ(Utf8(box->GetText()), "");
  EXPECT_EQ(box->GetActiveLookIndex(), 2);
  EXPECT_FLOAT_EQ(box->GetLookOpacity(9), 1.0f);
  box->MoveFocus(1);
  ASSERT_TRUE(box->HasFocus());
  EXPECT_EQ(box->GetActiveLookIndex(), 3);
  EXPECT_FLOAT_EQ(box->GetLookOpacity(9), 0.0f);
  // With a selection the focused look draws around the highlight.
  w.input.Type(u"44100");
  box->SelectRange(0, 1);
  EXPECT_EQ(box->GetActiveLookIndex(), 3);
  EXPECT_FLOAT_EQ(box->GetLookOpacity(10), 1.0f);
  // Losing the focus keeps the text: no cue.
  w.box->MoveFocus(1);
  EXPECT_EQ(box->GetActiveLookIndex(), 0);
}

}  // namespace
}  // namespace PX::testing
