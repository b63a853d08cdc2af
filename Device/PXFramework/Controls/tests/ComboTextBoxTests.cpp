// The editable combo box: a committed text selects the item of that text.
#include <gtest/gtest.h>

#include "Application/KeyCode.h"
#include "Controls/TextBox.h"
#include "ListTestSupport.h"
#include "SkinTestSupport.h"
#include "WinUser.h"

namespace PX::testing {
namespace {

std::string EditableComboXml() {
  std::string xml = ComboXml("combo", 10, 10, 120, 20);
  const std::string textBox =
      "<SubControl Class=\"Framework.TextBox\" Name=\"textBox\" XPositionAbs=\"0\" YPositionAbs=\"0\" "
      "XSizeAbs=\"100\" YSizeAbs=\"20\"><Skin Name=\"textBox\" LookList=\"comboLooks\"/></SubControl>\n";
  // rfind finds the last closing pair, which ends the combo itself, so the text box becomes its
  // child and is reachable as combo/textBox; an earlier pair could close a nested control instead.
  xml.insert(xml.rfind("</Skin></SubControl>"), textBox);
  return xml;
}

TEST(ComboTextBox, ACommittedTextSelectsItsItemAndAnUnknownOneClearsTheSelectionSilently) {
  ListWindow w(Skin(EditableComboXml()));
  RCPtr<LComboBox> combo = w.Get<LComboBox>(u"combo");
  ASSERT_NE(combo, nullptr);
  RCPtr<LTextBox> box = w.Get<LTextBox>(u"combo/textBox");
  ASSERT_NE(box, nullptr);
  for (const char16_t* rate : {u"44100", u"48000", u"96000"}) combo->AddItem(rate);
  // The box must accept the focus before MoveFocus, since the typed keys below are meant for the
  // focused control.
  box->SetNotFocusable(false);
  box->MoveFocus(1);
  ASSERT_TRUE(box->HasFocus());
  RCPtr<NamedRecorder> heard(new NamedRecorder);
  // Both ids are heard from the combo, not from the box, so the recorded text also fixes their
  // order: selection first, then validation.
  heard->Listen(combo.Get(), {u"NID_SELECTION_CHANGE", kNidTextBoxValidated});
  w.input->Type(u"48000");
  w.input->Key(VK_RETURN);
  EXPECT_EQ(combo->GetSelectedIndex(), 1);
  EXPECT_EQ(heard->Take(), "combo:SELECTION_CHANGE combo:TEXTBOX_VALIDATED");

  // The range 0 to -1 covers the whole text, so typing replaces "48000" and the box ends up with
  // exactly "12345".
  box->SelectRange(0, -1);
  w.input->Type(u"12345");
  w.input->Key(VK_RETURN);
  EXPECT_EQ(combo->GetSelectedIndex(), -1);
  EXPECT_EQ(std::string(box->GetText().ToUTF8().GetData()), "12345");
  // The index went from 1 to -1, yet no SELECTION_CHANGE is recorded.
  EXPECT_EQ(heard->Take(), "combo:TEXTBOX_VALIDATED");
  heard->UnsubscribeAll();
}

}  // namespace
}  // namespace PX::testing
