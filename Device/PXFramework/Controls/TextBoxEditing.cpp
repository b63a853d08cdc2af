// The text box's commands: key bindings, word movement and word selection,
// the four edit requests and the edit context menu.
#include <algorithm>

#include "Application/FrameworkApp.h"
#include "Application/KeyCode.h"
#include "ControlBase/MenuDescriptor.h"
#include "Controls/ControlsInternal.h"
#include "Controls/TextBox.h"
#include "ObjectBase/WrapperStringable.h"
#include "System/Clipboard.h"

namespace PX {

namespace {

// Whole key codes the bindings compare with (modifiers included).
constexpr std::uint32_t VirtualKey(std::uint32_t vk, std::uint32_t modifiers = 0) {
  return kKeyPress | modifiers | (vk << 16);
}
constexpr std::uint32_t kBack = 0x08;
constexpr std::uint32_t kReturn = 0x0D;
constexpr std::uint32_t kEnd = 0x23;
constexpr std::uint32_t kHome = 0x24;
constexpr std::uint32_t kArrowKeyLeft = 0x25;
constexpr std::uint32_t kArrowKeyUp = 0x26;
constexpr std::uint32_t kArrowKeyRight = 0x27;
constexpr std::uint32_t kArrowKeyDown = 0x28;
constexpr std::uint32_t kDelete = 0x2E;

// Names are turned into IDs before comparing, since a notification carries only its ID. The -1 for
// any other notification is what QueryMenuItemState and ReceiveNotification test for with a sign
// check, so the clipboard codes have to stay non-negative.
std::int32_t EditCodeOf(NotificationID id) {
  if (id == GetNotificationID(kNidEditDeleteReq)) return LClipboard::kEditDelete;
  if (id == GetNotificationID(kNidEditCutReq)) return LClipboard::kEditCut;
  if (id == GetNotificationID(kNidEditCopyReq)) return LClipboard::kEditCopy;
  if (id == GetNotificationID(kNidEditPasteReq)) return LClipboard::kEditPaste;
  return -1;
}

}  // namespace

// ---- Word rules ----

std::int32_t LTextBox::NextWordPosition(std::int32_t from) const {
  const WString& text = GetText();
  const std::int32_t length = text.GetLength();
  std::int32_t i = std::clamp(from, 0, length);
  while (i < length && IsTextSpace(text.GetData()[i])) ++i;
  while (i < length && !IsTextSpace(text.GetData()[i])) ++i;
  while (i < length && IsTextSpace(text.GetData()[i])) ++i;
  return i;
}

// Starts on the unit before the caret, so a caret at a word's start goes to the word before. In
// "ab  cd", 6 gives 4 and 4 gives 0. Both scans stop at index 0 without having tested it.
std::int32_t LTextBox::PreviousWordPosition(std::int32_t from) const {
  const WString& text = GetText();
  from = std::clamp(from, 0, text.GetLength());
  if (from == 0) return 0;
  std::int32_t i = from - 1;
  while (i > 0 && IsTextSpace(text.GetData()[i])) --i;
  while (i > 0 && !IsTextSpace(text.GetData()[i])) --i;
  // The scan ends either on the space before the word, where the word starts one further on, or at
  // index 0 with the word's own first letter. " ab" from 3 stops on the space at 0 and gives 1.
  return IsTextSpace(text.GetData()[i]) ? i + 1 : i;
}

// Finds the word's start, then its end, and selects between them. In "ab  cd" a caret at 4 selects
// "cd"; a caret at 3, between the words, takes the word before and selects "ab".
void LTextBox::SelectWordAtCaret() {
  RCPtr<LControl> self(this);
  const WString text = GetText();
  const std::int32_t caret = std::clamp(m_caretPos, 0, text.GetLength());
  ClearSelection();
  // A caret on a word's first letter starts that word (the rule for the word
  // before would walk back into the previous one).
  const bool atWordStart = caret < text.GetLength() && !IsTextSpace(text.GetData()[caret]) &&
                           (caret == 0 || IsTextSpace(text.GetData()[caret - 1]));
  const std::int32_t start = atWordStart ? caret : PreviousWordPosition(caret);
  // The caret goes to the word's start first, because SelectTo below is told only the other end.
  SetCaretPosition(start, false);
  // NextWordPosition also skips the spaces behind the word, so they are taken off again: for "ab
  // cd" from 0 it gives 4, trimmed to 2.
  std::int32_t end = NextWordPosition(start);
  while (end > 0 && IsTextSpace(text.GetData()[end - 1])) --end;
  // In a text of spaces only, the trimming runs down to 0 and may pass the start; the maximum then
  // leaves an empty selection instead of a reversed one.
  SelectTo(std::max(end, start));
}

// ---- Keys ----

PXRESULT LTextBox::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr) return 1;
  const std::uint32_t code = param->key[0];
  if ((code & kKeyEmpty) != 0) return 1;
  // Holds a reference for the whole call, so the box outlives whatever its changes set off, even
  // if another owner lets go of it meanwhile.
  RCPtr<LControl> self(this);
  if ((code & kKeyPress) != 0) return OnVirtualKey(code);
  if ((code & kKeyVirtualKeyMask) != 0) return 0;  // a release
  return OnCharacter(static_cast<char16_t>(code & kKeyCharacterMask));
}

PXRESULT LTextBox::OnVirtualKey(std::uint32_t code) {
  const std::int32_t length = GetLength();
  const std::int32_t caret = std::clamp(m_caretPos, 0, length);
  // The first group that knows the code ends the search. A group that returns false has changed
  // nothing, so the caret and length read above still hold for the next one.
  if (MoveCaretByKey(code, caret, length) || SelectByKey(code, caret, length) || DeleteByKey(code, caret, length)) {
    return 0;
  }
  return PassedOnKeyResult(code);
}

// Plain movement drops the selection and goes on from the caret, not from the selection's edge. A
// bound key returns true even when the caret can't move, so Left at position 0 doesn't leak to the
// controls around.
bool LTextBox::MoveCaretByKey(std::uint32_t code, std::int32_t caret, std::int32_t length) {
  switch (code) {
    case VirtualKey(kArrowKeyLeft):
      ClearSelection();
      // The step comes from UnitsBefore and not a fixed 1: positions count UTF-16 units, and
      // OnCharacter may insert two of them for one character.
      if (caret > 0) SetCaretPosition(caret - UnitsBefore(caret), false);
      return true;
    case VirtualKey(kArrowKeyRight):
      ClearSelection();
      if (caret < length) SetCaretPosition(caret + UnitsAt(caret), false);
      return true;
    case VirtualKey(kArrowKeyLeft, kKeyCtrl):
      ClearSelection();
      SetCaretPosition(PreviousWordPosition(caret), false);
      return true;
    case VirtualKey(kArrowKeyRight, kKeyCtrl):
      ClearSelection();
      SetCaretPosition(NextWordPosition(caret), false);
      return true;
    case VirtualKey(kHome):
      ClearSelection();
      SetCaretPosition(0, false);
      return true;
    case VirtualKey(kEnd):
      ClearSelection();
      SetCaretPosition(length, false);
      return true;
    default:
      return false;
  }
}

// The anchor is the end that stays put while the caret is the end that moves. Which side of the
// anchor the caret stands on decides whether a step grows or shrinks the selection. Selection and
// caret are set together, or the next key would take the wrong side.
bool LTextBox::SelectByKey(std::uint32_t code, std::int32_t caret, std::int32_t length) {
  switch (code) {
    case VirtualKey(kArrowKeyLeft, kKeyShift):
      if (caret > 0) {
        const std::int32_t step = UnitsBefore(caret);
        if (m_selLength > 0) {
          if (m_anchorPos < caret) {
            // Caret right of the anchor: the right end comes back. Anchor 2, caret 5, start 2 and
            // length 3 become length 2 and caret 4.
            SetSelection(m_selStart, m_selLength - step, m_anchorPos);
          } else {
            // Caret at the left end: the start moves out and the length makes up for it. Anchor 5,
            // caret 2, start 2 and length 3 become start 1, length 4 and caret 1.
            SetSelection(m_selStart - step, m_selLength + step, m_anchorPos);
          }
        } else {
          SetSelection(caret - step, step, caret);
        }
        SetCaretPosition(caret - step, false);
      }
      return true;
    case VirtualKey(kArrowKeyRight, kKeyShift):
      if (caret < length) {
        const std::int32_t step = UnitsAt(caret);
        if (m_selLength > 0) {
          if (m_anchorPos <= caret) {
            SetSelection(m_selStart, m_selLength + step, m_anchorPos);
          } else {
            // Caret left of the anchor: the start moves towards it. Anchor 5, caret 2 and length 3
            // become start 3, length 2 and caret 3.
            SetSelection(m_selStart + step, m_selLength - step, m_anchorPos);
          }
        } else {
          SetSelection(caret, step, caret);
        }
        SetCaretPosition(caret + step, false);
      }
      return true;
    case VirtualKey(kArrowKeyLeft, kKeyCtrl | kKeyShift):
      SelectTo(PreviousWordPosition(caret));
      return true;
    case VirtualKey(kArrowKeyRight, kKeyCtrl | kKeyShift):
      SelectTo(NextWordPosition(caret));
      return true;
    case VirtualKey(kHome, kKeyShift):
      if (caret > 0) {
        // The selection is rebuilt from the anchor, so anything selected on its other side is
        // dropped. With anchor 4, a selection from 4 to 7 becomes 0 to 4.
        const std::int32_t anchor = std::clamp(m_anchorPos, 0, length);
        SetSelection(0, anchor, anchor);
        SetCaretPosition(0, false);
      }
      return true;
    case VirtualKey(kEnd, kKeyShift):
      if (caret < length) {
        const std::int32_t anchor = std::clamp(m_anchorPos, 0, length);
        SetSelection(anchor, length - anchor, anchor);
        SetCaretPosition(length, false);
      }
      return true;
    default:
      return false;
  }
}

// A selection is deleted before anything else, whichever key was pressed; only without one does
// the key decide the range. With nothing to delete the key still counts as handled.
bool LTextBox::DeleteByKey(std::uint32_t code, std::int32_t caret, std::int32_t length) {
  switch (code) {
    case VirtualKey(kBack):
    case VirtualKey(kDelete, kKeyShift):
      if (m_selLength > 0) {
        DeleteRange(m_selStart, m_selLength);
      } else if (caret > 0) {
        const std::int32_t step = UnitsBefore(caret);
        DeleteRange(caret - step, step);
      }
      return true;
    case VirtualKey(kDelete):
      if (m_selLength > 0) {
        DeleteRange(m_selStart, m_selLength);
      } else if (caret < length) {
        DeleteRange(caret, UnitsAt(caret));
      }
      return true;
    case VirtualKey(kDelete, kKeyCtrl):
      if (m_selLength > 0) {
        DeleteRange(m_selStart, m_selLength);
      } else if (caret < length) {
        // Without a selection, Ctrl+Delete clears the rest of the text: caret 3 of 10 removes 7
        // units.
        DeleteRange(caret, length - caret);
      }
      return true;
    default:
      return false;
  }
}

// Reached only by presses that none of the three groups took. It edits nothing and just decides
// whether the key stays (0) or goes on (1).
PXRESULT LTextBox::PassedOnKeyResult(std::uint32_t code) {
  switch (code) {
    // One line: the vertical arrows are for the controls around.
    case VirtualKey(kArrowKeyUp):
    case VirtualKey(kArrowKeyDown):
    case VirtualKey(kArrowKeyUp, kKeyShift):
    case VirtualKey(kArrowKeyDown, kKeyShift):
    case VirtualKey(kArrowKeyUp, kKeyCtrl):
    case VirtualKey(kArrowKeyDown, kKeyCtrl):
    case VirtualKey(kArrowKeyUp, kKeyCtrl | kKeyShift):
    case VirtualKey(kArrowKeyDown, kKeyCtrl | kKeyShift):
      return 1;
    // Return goes on only with a text the validation accepts.
    case VirtualKey(kReturn):
      return ValidateText()->valid ? 1 : 0;
    default:
      break;
  }
  // The keys of characters are kept for the character that follows, unless
  // a modifier makes them a shortcut.
  const std::uint32_t vk = (code & kKeyVirtualKeyMask) >> 16;
  // Space, the digits and the letters A to Z. Shift is missing from the modifiers tested, since
  // Shift+A still types a character; Ctrl+A goes on as a shortcut.
  if (vk == 0x20 || (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A)) {
    return (code & (kKeyCtrl | kKeyAlt | kKeyCmd)) != 0 ? 1 : 0;
  }
  return 1;
}

PXRESULT LTextBox::OnCharacter(char16_t c) {
  // A character beyond the first plane comes as its two halves, one after
  // the other: the first waits for the second.
  if (IsHighSurrogate(c)) {
    // A second first half simply replaces the one that was waiting.
    m_pendingHighSurrogate = c;
    return 0;
  }
  WString units;
  char32_t codePoint = c;
  if (IsLowSurrogate(c)) {
    if (m_pendingHighSurrogate == 0) return 1;  // a second half alone
    units.Append(m_pendingHighSurrogate);
    units.Append(c);
    // Joins the halves for the printable test: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    codePoint = 0x10000 + ((static_cast<char32_t>(m_pendingHighSurrogate) - 0xD800) << 10) + (c - 0xDC00);
  } else {
    units.Append(c);
  }
  // Cleared for an ordinary character too, so a first half that never got its second can't join a
  // later one.
  m_pendingHighSurrogate = 0;
  if (!IsTextPrintable(codePoint) || c == 9) return 1;
  // An empty list allows everything. Otherwise only single units found in the list pass, so a
  // surrogate pair is refused. The refused character returns 0 and doesn't travel on to another
  // control.
  if (!m_allowedChars.IsEmpty()) {
    if (units.GetLength() != 1 || m_allowedChars.Find(units) < 0) return 0;
  }
  InsertCharacters(units);
  return 0;
}

// ---- Edit requests ----

bool LTextBox::CanPerformEdit(std::int32_t request) {
  switch (request) {
    case LClipboard::kEditDelete:
    case LClipboard::kEditCut:
    case LClipboard::kEditCopy:
      return m_selLength > 0;
    case LClipboard::kEditPaste: {
      LClipboard* clipboard = GetClipboard();
      if (clipboard == nullptr) return false;
      const RCPtr<LRefCountedObject> data = clipboard->GetData();
      // An empty clipboard gives a null pointer, and the cast turns that and any data that isn't
      // text into null alike.
      return dynamic_cast<const LWrapperStringable<>*>(data.Get()) != nullptr;
    }
    default:
      return false;
  }
}

// Checks its own conditions again instead of relying on CanPerformEdit, so it can be called
// directly and reports E_FAIL when there is nothing to act on.
PXRESULT LTextBox::PerformEdit(std::int32_t request) {
  RCPtr<LControl> self(this);
  switch (request) {
    case LClipboard::kEditDelete:
      if (m_selLength <= 0) return E_FAIL;
      DeleteSelection();
      return S_OK;
    case LClipboard::kEditCut:
    case LClipboard::kEditCopy: {
      if (m_selLength <= 0) return E_FAIL;
      LClipboard* clipboard = GetClipboard();
      if (clipboard == nullptr) return E_FAIL;
      const WString selected = GetText().Mid(m_selStart, static_cast<std::uint32_t>(m_selLength));
      // A positive result also counts as not stored; it is turned into E_FAIL below because
      // callers would not read a positive value as a failure.
      const PXRESULT stored = clipboard->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(selected)));
      // The text leaves the box only when the clipboard holds it.
      if (stored != 0) return stored < 0 ? stored : E_FAIL;
      if (request == LClipboard::kEditCut) DeleteSelection();
      return S_OK;
    }
    case LClipboard::kEditPaste:
      return Paste();
    default:
      return E_FAIL;
  }
}

PXRESULT LTextBox::Paste() {
  LClipboard* clipboard = GetClipboard();
  if (clipboard == nullptr) return E_FAIL;
  const RCPtr<LRefCountedObject> data = clipboard->GetData();
  const auto* wrapped = dynamic_cast<const LWrapperStringable<>*>(data.Get());
  if (wrapped == nullptr) return E_FAIL;
  const WString pasted(*static_cast<const WString*>(wrapped));
  if (m_selLength > 0) return ReplaceSelection(pasted);
  const std::int32_t caret = std::clamp(m_caretPos, 0, GetLength());
  WString copy = GetText();
  copy.Insert(caret, pasted);
  // The change is tried on a copy of the text, and the caret moves only once it was accepted:
  // caret 3 and four pasted units end at 7.
  if (ChangeText(copy, false) != 0) return E_FAIL;
  SetCaretPosition(caret + pasted.GetLength(), true);
  return S_OK;
}

// ---- Edit menu ----

PXRESULT LTextBox::RegisterIdleHandler() {
  // The base subscribes a request made before the tree had its window (the
  // focus may come first) and registers the scroll bars.
  LScrollView::RegisterIdleHandler();
  // Without the string table there are no labels, so the box goes without an edit menu and still
  // reports success.
  if (TheFrameworkApp == nullptr || TheFrameworkApp->GetFrameworkStrings() == nullptr) return S_OK;
  const RCPtr<LStringTable>& strings = TheFrameworkApp->GetFrameworkStrings();
  struct Item {
    const char16_t* label;
    const char16_t* notification;
  };
  static const Item kItems[] = {{u"EDIT_CUT", kNidEditCutReq},
                                {u"EDIT_COPY", kNidEditCopyReq},
                                {u"EDIT_PASTE", kNidEditPasteReq},
                                {u"EDIT_DELETE", kNidEditDeleteReq}};
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  std::uint32_t index = 0;
  for (const Item& item : kItems) {
    WString label;
    strings->GetString(item.label, label);
    menu->AddItem(index++, label, item.notification, true, false);
  }
  SetContextMenu(menu);
  return S_OK;
}

PXRESULT LTextBox::QueryMenuItemState(const RCPtr<LRefCountedObject>& items, std::int32_t index,
                                      const WString& notification, bool& enabled) {
  (void)items;
  (void)index;
  const std::int32_t code = EditCodeOf(GetNotificationID(notification.GetData()));
  // Not an edit item: the 1 leaves the question open and the caller's flag untouched.
  if (code < 0) return 1;
  LClipboard* clipboard = GetClipboard();
  // The clipboard object answers here, not the box's own method, so without a clipboard all four
  // items are reported disabled.
  enabled = clipboard != nullptr && clipboard->CanPerformEdit(code);
  return S_OK;
}

PXRESULT LTextBox::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  // The edit menu's items come to the text box, their target: it carries
  // them out itself.
  if (notification != nullptr && IsCreated()) {
    const std::int32_t code = EditCodeOf(notification->GetID());
    if (code >= 0) {
      RCPtr<LControl> self(this);
      // Asked again at the moment of the command, since the selection or the clipboard may have
      // changed after the menu opened. An edit that isn't possible is dropped, and the base class
      // doesn't see it either.
      if (CanPerformEdit(code)) PerformEdit(code);
      return 1;
    }
  }
  return LScrollView::ReceiveNotification(source, notification);
}

}  // namespace PX
