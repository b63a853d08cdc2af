// The numeric up-down: committed texts read, clamped and rewritten, texts
// that are no number refused, the buttons and the arrow keys, and the
// validation it passes on.
#include <gtest/gtest.h>

#include <cmath>

#include "Application/KeyCode.h"
#include "Controls/Button.h"
#include "Controls/NumericUpDown.h"
#include "ObjectBase/WrapperStringable.h"
#include "TextBoxTestSupport.h"
#include "WinUser.h"

namespace PX::testing {
namespace {

using Entries = std::vector<std::string>;

// Each test starts with the range 0 to 10 and with the keyboard on the up-down's text box, since
// Type and Key name no control. The log hears the box's validation as the up-down passes it on,
// together with the value changes.
class NumericUpDownTest : public ::testing::Test {
 protected:
  NumericUpDownTest() {
    upDown->SetValueRange(0, 10, 0);
    log->Listen(RCPtr<LNotificationDistributor>(upDown.Get()),
                {kNidTextBoxValidating, kNidTextBoxValidated, u"NID_VALUE_CHANGE"});
    Box().MoveFocus(1);
  }
  // This body runs before the members are destroyed, so the up-down still exists when the log lets
  // go of it.
  ~NumericUpDownTest() override { log->UnsubscribeAll(); }

  LTextBox& Box() { return *upDown->GetTextBox(); }
  std::string Text() { return Utf8(Box().GetText()); }
  // The control stores its value as a position from 0 to 1 within the range: in 0 to 10, a stored
  // 0.5 reads as 5.
  double Value() { return upDown->NormalizedToValue(upDown->GetValue()); }
  // Replaces the box's text as typing would, then Return.
  void Commit(const char16_t* text) {
    // An end of -1 selects up to the end of the text.
    Box().SelectRange(0, -1);
    Box().DeleteSelection();
    w.input.Type(text);
    w.input.Key(VK_RETURN);
  }
  // Pasting brings in characters that typing would filter out. It does not commit, so the caller
  // presses Return. A failed assertion leaves only this helper, not the test.
  void Paste(const char16_t* text) {
    w.clipboard->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(text)));
    Box().SelectRange(0, -1);
    ASSERT_GE(Box().PerformEdit(LClipboard::kEditPaste), 0);
  }
  void Tick(double seconds) {
    // Moving the clock is not enough: the notifications have to be processed before the steps can
    // be seen in the value.
    w.Advance(seconds);
    w.window.root->ProcessNotifications(true);
  }

  // The order matters: the up-down is built in the content of w, so w comes first and is destroyed
  // last.
  TextBoxWindow w;
  RCPtr<LNumericUpDown> upDown = MakeUpDown(w.window.content);
  RCPtr<TextNotificationLog> log{new TextNotificationLog};
};

TEST_F(NumericUpDownTest, ACommittedTextIsClampedAndWrittenInTheFormatOnce) {
  // "." cannot be typed without decimals: the texts come pasted.
  Paste(u"12.7");
  // Take also empties the log, so what the paste caused is not counted with the commit.
  log->Take();
  w.input.Key(VK_RETURN);
  EXPECT_EQ(Text(), "10");
  EXPECT_DOUBLE_EQ(Value(), 10);
  // One validation, passed on, with the value set inside it.
  EXPECT_EQ(log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:12.7", "NID_VALUE_CHANGE", "NID_TEXTBOX_VALIDATED:10"}));

  Box().SetText(u"");
  upDown->SetValue(upDown->ValueToNormalized(5));
  log->Take();
  Paste(u"5.000");  // the same value: the text is still rewritten
  log->Take();
  w.input.Key(VK_RETURN);
  EXPECT_EQ(Text(), "5");
  // 5.000 equals the value already set, so no value change is reported, though the validation
  // still runs and the text becomes 5.
  EXPECT_EQ(log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:5.000", "NID_TEXTBOX_VALIDATED:5"}));
}

TEST_F(NumericUpDownTest, TypedTextIsCommittedWhenTheFocusMovesOnButNotByAClickInside) {
  Box().SetText(u"");
  w.input.Type(u"34");
  const PointT<LONG> inside{10 + 20, 60 + 10};
  w.input.Click(kMouseButtonLeft, inside);
  EXPECT_EQ(Text(), "34");
  // A click within the box leaves the focus there, so 34 stays as typed, beyond the maximum, until
  // the focus moves on.
  EXPECT_EQ(log->Take(), Entries{});
  w.box->MoveFocus(1);
  EXPECT_EQ(Text(), "10");
  EXPECT_DOUBLE_EQ(Value(), 10);
}

TEST_F(NumericUpDownTest, AValueSetByTheOwnerIsShownAndValidated) {
  upDown->SetValue(upDown->ValueToNormalized(7));
  EXPECT_EQ(Text(), "7");
  // Here the value change comes after the validation, while a committed text reports it between
  // the two validation notifications.
  EXPECT_EQ(log->Take(), (Entries{"NID_TEXTBOX_VALIDATING:7", "NID_TEXTBOX_VALIDATED:7", "NID_VALUE_CHANGE"}));
}

TEST_F(NumericUpDownTest, DecimalsAndSignDecideTheFormatAndTheTypedCharacters) {
  upDown->SetDecimals(2);
  upDown->SetValue(upDown->ValueToNormalized(3.14159));
  EXPECT_EQ(Text(), "3.14");
  EXPECT_EQ(Utf8(Box().GetAllowedCharacters()), "0123456789.");
  upDown->SetValueRange(-5, 5, 0);
  // The point is allowed only with decimals, the minus only when the range goes below 0.
  EXPECT_EQ(Utf8(Box().GetAllowedCharacters()), "0123456789.-");
  upDown->SetDecimals(0);
  EXPECT_EQ(Utf8(Box().GetAllowedCharacters()), "0123456789-");
  Commit(u"-x3");
  EXPECT_EQ(Text(), "-3");
}

TEST_F(NumericUpDownTest, PastedTextsThatAreNoFiniteNumberKeepTheValue) {
  upDown->SetValue(upDown->ValueToNormalized(4));
  // These are refused, not clamped: inf does not become the maximum 10. NaN compares false with
  // every bound, so a plain clamp would let it through, and 1e999 is too large for a double.
  for (const char16_t* text : {u"nan", u"inf", u"-inf", u"1e999", u"NaN(1)"}) {
    Paste(text);
    w.input.Key(VK_RETURN);
    EXPECT_DOUBLE_EQ(Value(), 4) << Utf8(text);
    EXPECT_EQ(Text(), "4") << Utf8(text);
    EXPECT_TRUE(std::isfinite(upDown->GetValue()));
  }
  EXPECT_EQ(upDown->SetText(u"nan"), 0);
  EXPECT_DOUBLE_EQ(Value(), 4);
  // Text that starts with no number reads as 0, the minimum here.
  Paste(u"abc");
  w.input.Key(VK_RETURN);
  EXPECT_EQ(Text(), "0");
}

TEST_F(NumericUpDownTest, UpAndDownStepAfterTheButtonsFlash) {
  upDown->SetValue(upDown->ValueToNormalized(3));
  // A key first shows the button pressed and steps when that ends, between 0.1 and 0.16 seconds
  // later.
  w.input.Key(VK_UP);
  EXPECT_DOUBLE_EQ(Value(), 3);
  Tick(0.1);
  EXPECT_DOUBLE_EQ(Value(), 3);
  Tick(0.06);
  EXPECT_DOUBLE_EQ(Value(), 4);
  Tick(1);
  EXPECT_DOUBLE_EQ(Value(), 4);  // one step per press
  w.input.Key(VK_DOWN);
  Tick(0.2);
  EXPECT_DOUBLE_EQ(Value(), 3);
  upDown->SetStep(2.5);
  w.input.Key(VK_UP);
  Tick(0.2);
  EXPECT_EQ(Text(), "6");  // 5.5 shown without decimals (round half to even)
}

TEST_F(NumericUpDownTest, HoldingAButtonRepeatsAndStopsAtTheRange) {
  upDown->SetValue(upDown->ValueToNormalized(2));
  const PointT<LONG> up{10 + 100 + 8, 60 + 10};
  w.input.Press(kMouseButtonLeft, up);
  EXPECT_DOUBLE_EQ(Value(), 3);  // at the press
  // Unlike a key, the mouse steps at the press, 2 to 3. The first repeat has come by 0.3 seconds
  // and further ones follow every 0.1: 4, 5, 6. Ten more would give 16, but the range ends at 10.
  Tick(0.3);
  EXPECT_DOUBLE_EQ(Value(), 4);
  Tick(0.1);
  Tick(0.1);
  EXPECT_DOUBLE_EQ(Value(), 6);
  for (int i = 0; i < 10; ++i) Tick(0.1);
  EXPECT_DOUBLE_EQ(Value(), 10);
  w.input.Release(kMouseButtonLeft, up);
}

TEST_F(NumericUpDownTest, ARangeChangeKeepsThePosition) {
  upDown->SetValue(upDown->ValueToNormalized(5));
  // The stored position 0.5 is kept, so 5 of 10 becomes 50 of 100. The two refused ranges below
  // leave it alone.
  EXPECT_EQ(upDown->SetValueRange(0, 100, 0), 0);
  EXPECT_EQ(Text(), "50");
  EXPECT_EQ(upDown->SetValueRange(0, 100, 1), E_INVALIDARG);
  EXPECT_EQ(upDown->SetValueRange(1, 100, 2), E_INVALIDARG);
  EXPECT_EQ(Text(), "50");
}

TEST(NumericUpDown, WithoutItsChildrenItStaysInert) {
  TextBoxWindow w;
  // Built without the text box and buttons, the up-down must still accept every call below, and
  // SetText still returns 0.
  RCPtr<LNumericUpDown> upDown = MakeUpDown(w.window.content, false);
  upDown->SetValueRange(0, 10, 0);
  upDown->SetValue(0.5);
  upDown->SetDecimals(1);
  EXPECT_EQ(upDown->SetText(u"3"), 0);
  upDown->RouteUnhandledKey(LKeyParam::Create(0x20260000, 0, 0, 1));
  EXPECT_EQ(upDown->GetTextBox(), nullptr);
}

}  // namespace
}  // namespace PX::testing
