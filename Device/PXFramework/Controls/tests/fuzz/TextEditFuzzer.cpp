// Random editing of a text box and of a numeric up-down's text box: typed
// characters (control characters and halves of pairs among them), keys with
// modifiers, clicks, selections, and pasted clipboard texts up to a few
// thousand units. After every step the caret, the anchor and the selection
// lie inside the text, and the up-down's value is a finite position whose
// value lies in its range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Application/KeyCode.h"
#include "ObjectBase/WrapperStringable.h"
#include "TextBoxTestSupport.h"
#include "WinUser.h"

namespace {

using namespace PX;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckBox(const LTextBox& box) {
  const std::int32_t length = box.GetLength();
  Check(box.GetCaretPosition() >= 0 && box.GetCaretPosition() <= length);
  Check(box.GetAnchorPosition() >= 0 && box.GetAnchorPosition() <= length);
  Check(box.GetSelectionStart() >= 0 && box.GetSelectionLength() >= 0);
  Check(box.GetSelectionStart() + box.GetSelectionLength() <= length);
}

struct Fixture {
  Fixture() {
    upDown = testing::MakeUpDown(w.window.content);
    upDown->SetValueRange(-50, 50, 0);
    upDown->SetDecimals(1);
  }
  testing::TextBoxWindow w;
  RCPtr<LNumericUpDown> upDown;
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool More() const { return m_at < m_size; }
  std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  char16_t Unit() {
    const std::uint8_t low = Byte();
    return static_cast<char16_t>(low | (Byte() << 8));
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

constexpr std::uint32_t kKeys[] = {VK_LEFT, VK_RIGHT, VK_HOME, VK_END, VK_BACK, VK_DELETE,
                                   VK_RETURN, VK_UP, VK_DOWN, 'A', VK_SPACE, VK_TAB};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  Fixture& f = *fixture;
  f.w.box->SetText(u"");
  f.w.box->SetAllowedCharacters(u"");
  f.upDown->SetValue(0.5);
  LTextBox* boxes[2] = {f.w.box.Get(), f.upDown->GetTextBox().Get()};
  LTextBox* box = boxes[0];
  box->MoveFocus(1);
  Reader in(data, size);
  while (in.More()) {
    const std::uint8_t op = in.Byte();
    switch (op % 8) {
      case 0:  // a typed character
        f.w.input.SendKey(KeyCode::FromCharacter(in.Unit(), 0));
        break;
      case 1: {  // a key with Ctrl and Shift as the operation's high bits say
        const std::uint32_t modifiers = ((op & 0x10) != 0 ? kModifierCtrl : 0) | ((op & 0x20) != 0 ? kModifierShift : 0);
        f.w.input.Key(kKeys[in.Byte() % (sizeof(kKeys) / sizeof(kKeys[0]))], modifiers);
        break;
      }
      case 2: {  // a pasted text, its pattern repeated up to 64 times
        WString chunk;
        const std::uint8_t count = in.Byte() % 32;
        for (std::uint8_t i = 0; i < count; ++i) {
          const char16_t unit = in.Unit();
          chunk.Append(unit != 0 ? unit : u'0');
        }
        WString text;
        const std::int32_t repeat = 1 + (op >> 3) % 64;
        for (std::int32_t i = 0; i < repeat; ++i) text.Append(chunk);
        f.w.clipboard->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(text)));
        box->PerformEdit(LClipboard::kEditPaste);
        break;
      }
      case 3:  // delete, cut or copy
        box->PerformEdit(in.Byte() % 3);
        break;
      case 4: {  // a click or a double click along the text
        const PointT<LONG> at = box == boxes[0] ? PointT<LONG>{static_cast<LONG>(in.Byte()), 20}
                                                : PointT<LONG>{static_cast<LONG>(in.Byte() % 110), 70};
        if ((op & 0x10) != 0) {
          f.w.input.DoubleClick(kMouseButtonLeft, at);
        } else {
          f.w.input.Click(kMouseButtonLeft, at, (op & 0x20) != 0 ? kModifierShift : 0);
        }
        f.w.Advance(1);
        break;
      }
      case 5:  // an owner's selection
        box->SelectRange(static_cast<std::int8_t>(in.Byte()), static_cast<std::int8_t>(in.Byte()));
        break;
      case 6:  // the other box takes the focus
        box = boxes[(op >> 3) & 1];
        box->MoveFocus(1);
        break;
      default:  // time passes
        f.w.Advance(0.05 * (op >> 3));
        f.w.window.root->ProcessNotifications(true);
        break;
    }
    CheckBox(*boxes[0]);
    CheckBox(*boxes[1]);
    const double position = f.upDown->GetValue();
    const double value = f.upDown->NormalizedToValue(position);
    Check(std::isfinite(position) && position >= 0 && position <= 1);
    Check(std::isfinite(value) && value >= -50 && value <= 50);
  }
  return 0;
}
