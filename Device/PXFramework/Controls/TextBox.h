// The framework's one-line editable text: a caret, a selection and an anchor
// over the control's own text, a blinking caret and a selection highlight
// drawn through the looks, editing by keyboard and mouse, the four edit
// requests of the clipboard service and an edit context menu.
//
//   PX::RCPtr<PX::LTextBox> box(...);                        // "Framework.TextBox"
//   box->SetText(u"48000");                                  // caret at 0, no selection
//   box->SelectRange(0, -1);                                 // everything
//   PX::RCPtr<PX::LTextValidationParams> v = box->ValidateText();
//
// Positions count UTF-16 units, 0 .. length. The editing commands never put
// the caret or a selection edge between the two halves of a surrogate pair,
// and Backspace and Delete remove a pair whole; an owner may still place the
// caret anywhere inside 0 .. length.
//
// Notifications, sent synchronously from the text box:
//   "NID_TEXTBOX_TEXT_CHANGE" (the text box) on every real change of the text;
//   "NID_TEXTBOX_VALIDATING" (LTextValidationParams) when the text is
//     committed (Return, the focus moving to another control, Validate): a receiver may
//     replace `text` or set `valid` false;
//   "NID_TEXTBOX_VALIDATED" (the same parameter) when the text was accepted.
//
// Looks by index: 0 normal (its client part is the text area, its text part
// lays the text out), 1 hot, 2 background beside the cue text, 3 focused,
// 4 focused and hot, 6 disabled, 9 the cue text, 10 and 11 the selection
// highlight (not hot, hot).
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/ScrollView.h"
#include "Controls/StandardControlIds.h"
#include "Notification/NotificationParams.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LClipboard;

inline constexpr char16_t kNidEditCutReq[] = u"NID_EDIT_CUT_REQ";
inline constexpr char16_t kNidEditCopyReq[] = u"NID_EDIT_COPY_REQ";
inline constexpr char16_t kNidEditPasteReq[] = u"NID_EDIT_PASTE_REQ";
inline constexpr char16_t kNidEditDeleteReq[] = u"NID_EDIT_DELETE_REQ";

// Character classes of the editor, the same in every locale: white space
// (ASCII blanks and the Unicode space separators) and printable characters
// (everything but control characters, line and paragraph separators, lone
// surrogates and the two non-characters at the end of the plane).
bool IsTextSpace(char16_t c);
bool IsTextPrintable(char32_t c);

// The parameter of the two validation notifications is LTextValidationParams
// (NotificationParams.h): `text` the candidate, `initialText` the text when
// validation began, `valid` cleared by a receiver that rejects the text.

class LTextBox : public LScrollView {
 public:
  LTextBox(const RCPtr<LControl>& parent, const WString& name);
  ~LTextBox() override;

  // The application's clipboard; null without an application.
  static LClipboard* GetClipboard();

  // ---- The text model ----

  std::int32_t GetLength() const { return GetText().GetLength(); }
  // The one path by which the text changes: 0 when it changed (selection
  // cleared, "NID_TEXTBOX_TEXT_CHANGE" sent), 1 when it was equal.
  PXRESULT ChangeText(const WString& text, bool caretToStart);
  // E_INVALIDARG outside 0 .. length; 1 when already there and not forced;
  // else moves the caret (restarting its on phase) and returns 0, or 1 when
  // forced onto the same place.
  PXRESULT SetCaretPosition(std::int32_t position, bool force);
  std::int32_t GetCaretPosition() const { return m_caretPos; }
  void ClearSelection();
  // Inclusive indexes in either order; -1 clears; (0, -1) selects all.
  void SelectRange(std::int32_t first, std::int32_t last);
  void SetSelection(std::int32_t start, std::int32_t count, std::int32_t anchor);
  // From the anchor to position, then the caret to position.
  void SelectTo(std::int32_t position);
  std::int32_t GetSelectionStart() const { return m_selStart; }
  std::int32_t GetSelectionLength() const { return m_selLength; }
  std::int32_t GetAnchorPosition() const { return m_anchorPos; }
  // Inserts one character at the caret (replacing a selection); 0 when inserted.
  PXRESULT InsertCharacter(char16_t c);
  // The same for a run of units (a surrogate pair typed as one character).
  PXRESULT InsertCharacters(const WString& units);
  void DeleteSelection();
  // 0 when count units at start were removed, 1 when refused.
  PXRESULT DeleteRange(std::int32_t start, std::int32_t count);
  // E_FAIL without a selection; else ChangeText's result.
  PXRESULT ReplaceSelection(const WString& text);
  RCPtr<LTextValidationParams> ValidateText();
  void SetAllowedCharacters(const WString& characters) { m_allowedChars = characters; }
  const WString& GetAllowedCharacters() const { return m_allowedChars; }
  const WString& GetCueText() const { return m_cueText; }

  // ---- Geometry (text area in control coordinates, characters in content ones) ----

  RectT<float> GetTextArea() const;
  RectT<float> GetCharRect(std::int32_t index) const;
  RectT<float> GetRangeRect(std::int32_t first, std::int32_t last) const;
  std::int32_t HitTest(const PointT<double>& point) const;
  using LControl::HitTest;
  const RectT<float>& GetCaretRect() const { return m_caretRect; }
  bool IsCaretVisible() const { return m_caretVisible; }
  double GetNextBlinkTime() const { return m_nextBlinkTime; }

  // Word rules over the current text.
  std::int32_t NextWordPosition(std::int32_t from) const;
  std::int32_t PreviousWordPosition(std::int32_t from) const;

  // ---- LControl ----

  PXRESULT SetText(const WString& text) override;
  const PointT<double>& SetScrollOffset(const PointT<double>& offset) override;
  bool IsEditTarget() const override { return true; }
  bool CanPerformEdit(std::int32_t request) override;
  PXRESULT PerformEdit(std::int32_t request) override;
  PXRESULT RegisterIdleHandler() override;
  PXRESULT QueryMenuItemState(const RCPtr<LRefCountedObject>& items, std::int32_t index, const WString& notification,
                              bool& enabled) override;
  // Asked before the focus moves from the box to another control, by any
  // way (Tab, a click elsewhere, a call): the text is validated, and a
  // rejected text keeps the focus here (false). One focus move validates
  // once, however often it asks. Asked while the box's own validation runs
  // (a receiver of its notices moving the focus): false while VALIDATING
  // is sent, true once the text was accepted, validating nothing again.
  bool CanLoseFocus() override;
  // The focus moving on while the box holds it (a container placing the
  // focus anew, the window losing the system's focus): the text is
  // validated first, whatever the answer, then the base; not again when
  // the move already asked CanLoseFocus, nor inside the box's own
  // validation. When a receiver of the validation moved the focus away,
  // the move ends there (1). The focus step of a press on the box or on a
  // part of it (a scroll bar) validates nothing: a click placing the caret
  // does not commit the text.
  PXRESULT MoveFocus(std::int32_t direction) override;
  PXRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& param) override;
  PXRESULT FocusNearestFocusable(LControl* child) override;
  void OnConditionsChanged(std::uint32_t previous) override;
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  void OnLeftDown(const RCPtr<LMouseButtonParam>& param) override;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) override;
  void OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) override;
  void OnTick() override;
  PXRESULT DrawOverlay(LRenderer& renderer) override;
  PXRESULT Initialize() override;
  void GetToolTipText(WString& out) const override;
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  // UITarget's Validate: runs the validation; whether the text was accepted.
  bool Validate() { return ValidateText()->valid; }

 protected:
  // Refreshes the looks after a change of text, selection, focus, hover or
  // enabled state.
  void UpdateLooks();
  void UpdateCaretRect();

 private:
  PointT<float> GetTextOrigin() const;
  float MeasurePrefix(const WString& text, std::int32_t count) const;
  RectT<float> MeasureUnits(const WString& text, std::int32_t start, std::int32_t count) const;
  float GetLineHeight() const;
  // Units of the character before / at a position (2 for a surrogate pair).
  std::int32_t UnitsBefore(std::int32_t position) const;
  std::int32_t UnitsAt(std::int32_t position) const;
  void SetTextExtent();
  void ShowCue();
  bool IsDragging() const;
  void RequestTicks(bool on);
  PXRESULT OnVirtualKey(std::uint32_t code);
  // The bindings of OnVirtualKey by what they do, caret and length those
  // before the key; whether the key was one of theirs. The keys none of
  // them takes are kept (0) or passed on (1) by PassedOnKeyResult.
  bool MoveCaretByKey(std::uint32_t code, std::int32_t caret, std::int32_t length);
  bool SelectByKey(std::uint32_t code, std::int32_t caret, std::int32_t length);
  bool DeleteByKey(std::uint32_t code, std::int32_t caret, std::int32_t length);
  PXRESULT PassedOnKeyResult(std::uint32_t code);
  PXRESULT OnCharacter(char16_t c);
  PXRESULT Paste();
  void SelectWordAtCaret();

  WString m_allowedChars;
  WString m_cueText;
  std::int32_t m_caretPos = 0;
  std::int32_t m_selStart = 0;
  std::int32_t m_selLength = 0;
  std::int32_t m_anchorPos = 0;
  RectT<float> m_caretRect{0, 0, 1.0f, 0};
  bool m_inScrollUpdate = false;
  bool m_caretVisible = true;
  double m_nextBlinkTime = 0;
  char16_t m_pendingHighSurrogate = 0;  // a typed high surrogate waiting for its low half
  bool m_idleRequested = false;
  bool m_focusByPress = false;  // in the focus step of a press on the box or a part of it
  // Runs a press's step (the base's) with m_focusByPress set.
  template <class Step>
  PXRESULT InPressFocusStep(Step&& step);
  // The step of ValidateText under way: none, sending VALIDATING, or the
  // text accepted and VALIDATED being sent.
  enum class ValidationStep : std::uint8_t { kNone, kValidating, kValidated };
  ValidationStep m_validationStep = ValidationStep::kNone;
  // The focus move (CurrentFocusMove) for which the text as it is was
  // validated, and whether it was accepted; the answer holds for that move
  // only, so a move asked for and not made leaves nothing behind. Cleared
  // by a change of the text and by a focus loss.
  std::uint64_t m_answeredMove = 0;
  bool m_answerForMove = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LTextBox, "class PX::LTextBox");
