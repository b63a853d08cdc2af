// The text box's model, geometry, looks, caret, mouse and validation. The
// key bindings, word rules, edit requests and the edit menu are in
// TextBoxEditing.cpp.
#include "Controls/TextBox.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/FontText.h"
#include "Controls/ControlsInternal.h"
#include "Utilities/Graphics/ColorT.h"
#include "Utilities/Graphics/RectRegion.h"

namespace PX {

namespace {

// Indexes into the skin's looks. UpdateLooks adds 1 to kLookSelection while the box is hot, which
// gives 11.
constexpr std::int32_t kLookNormal = 0;
constexpr std::int32_t kLookHot = 1;
constexpr std::int32_t kLookCueBackground = 2;
constexpr std::int32_t kLookFocused = 3;
constexpr std::int32_t kLookFocusedHot = 4;
constexpr std::int32_t kTextBoxLookDisabled = 6;
constexpr std::int32_t kLookCue = 9;
constexpr std::int32_t kLookSelection = 10;

// Sets a mark of the box for the length of a scope and gives the outer value
// back on every way out, an exception from a receiver included.
template <class T>
class MarkForScope {
 public:
  // The mark is held by reference and must outlive the scope. The users below declare their self
  // pointer first, so it is released only after the mark is restored.
  MarkForScope(T& mark, T value) : mark_(mark), outer_(std::exchange(mark, value)) {}
  ~MarkForScope() { mark_ = outer_; }
  MarkForScope(const MarkForScope&) = delete;
  MarkForScope& operator=(const MarkForScope&) = delete;

 private:
  T& mark_;
  const T outer_;
};

// A full blink lasts 0.8 seconds; OnTick picks the length of the phase that begins.
constexpr double kCaretOnSeconds = 0.5;
constexpr double kCaretOffSeconds = 0.3;

// Cuts the value first, because a double outside the range of float has no defined conversion.
float ToFloat(double value) { return static_cast<float>(std::clamp(value, -8388608.0, 8388608.0)); }

// Removes count units at start from a copy; false when that lies outside the text.
bool RemoveUnits(WString& text, std::int32_t start, std::int32_t count) {
  const std::int32_t length = text.GetLength();
  // A start at the very end is refused even for a count of 0, so an empty text never passes. For
  // "abcdef", start 2 and count 3 leave "ab" + "f".
  if (start < 0 || count < 0 || start >= length || start + count > length) return false;
  text = text.Left(start) + text.Mid(start + count);
  return true;
}

}  // namespace

// One UTF-16 unit is enough, as all these characters lie below U+10000. Tab, line feed, U+2028 and
// U+2029 are space here although IsTextPrintable refuses them.
bool IsTextSpace(char16_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsTextPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // control characters
  if (c >= 0xD800 && c <= 0xDFFF) return false;            // a half of a pair alone
  if (c == 0x2028 || c == 0x2029) return false;            // line and paragraph separators
  // The mask drops the lowest bit and the plane number, so U+1FFFE and U+1FFFF both come out as
  // 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;                // non-characters of every plane
  return c <= 0x10FFFF;
}

LTextBox::LTextBox(const RCPtr<LControl>& parent, const WString& name) : LScrollView(parent, name) {}

LTextBox::~LTextBox() = default;

// The plain pointer holds no reference of its own, so a caller should use it at once and not store
// it.
LClipboard* LTextBox::GetClipboard() {
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetClipboard().Get() : nullptr;
}

// ---- Text model ----

PXRESULT LTextBox::ChangeText(const WString& text, bool caretToStart) {
  RCPtr<LControl> self(this);
  if (!ApplyText(text, true)) return 1;
  // The stored answer belonged to the old text. Without this, CanLoseFocus could let the new text
  // go unvalidated within the same focus move.
  m_answeredMove = 0;
  SetTextExtent();
  ClearSelection();
  if (caretToStart) {
    SetCaretPosition(0, true);
  } else if (m_caretPos > GetLength()) {
    // A shorter text (an owner's replacement) must not leave the caret past its end.
    SetCaretPosition(GetLength(), true);
  } else {
    // The caret keeps its index, but the characters before it may have other widths now, so its x
    // is measured again.
    UpdateCaretRect();
  }
  ShowCue();
  UpdateLooks();
  // Sent last, when extent, selection and looks are settled. InsertCharacters and the deletions
  // place the caret only after ChangeText returns, so a receiver still sees the earlier caret, cut
  // to the new length.
  Notify(LNotification::Create(kNidTextBoxTextChange, RCPtr<LRefCountedObject>(static_cast<LControl*>(this))));
  return S_OK;
}

PXRESULT LTextBox::SetCaretPosition(std::int32_t position, bool force) {
  if (position < 0 || position > GetLength()) return E_INVALIDARG;
  if (position == m_caretPos && !force) {
    // Without a selection the anchor follows the caret, so that a later SelectTo starts from where
    // the caret stands.
    if (m_selLength == 0) m_anchorPos = position;
    return 1;
  }
  // Worked out before m_caretPos is overwritten; afterwards the two would be equal in every case.
  const PXRESULT result = position == m_caretPos ? 1 : 0;
  m_caretPos = position;
  if (m_selLength == 0) m_anchorPos = position;
  UpdateCaretRect();
  m_caretVisible = true;
  // Each move shows the caret for a whole on phase: moved at 10.0 seconds, it stays on until 10.5.
  m_nextBlinkTime = FrameworkSeconds() + kCaretOnSeconds;
  InvalidateWhole();
  return result;
}

void LTextBox::ClearSelection() {
  const bool had = m_selStart != 0 || m_selLength != 0;
  // The anchor goes to 0, not to the caret. A caller that needs it elsewhere sets it afterwards,
  // directly or through SetCaretPosition.
  m_selStart = m_selLength = m_anchorPos = 0;
  if (had) UpdateLooks();
}

void LTextBox::SelectRange(std::int32_t first, std::int32_t last) {
  if (first == -1) {
    ClearSelection();
    return;
  }
  const std::int32_t length = GetLength();
  if (first == 0 && last == -1) {
    if (length == 0) return;
    last = length - 1;
  }
  // An index outside the text leaves the old selection as it is; nothing is cut to fit.
  if (first < 0 || last < 0 || first >= length || last >= length) return;
  const std::int32_t start = std::min(first, last);
  // Both ends are included: (5, 2) gives start 2 and count 3 + 1 = 4. The anchor goes to the lower
  // end whatever the order, and the caret does not move.
  const std::int32_t count = std::abs(last - first) + 1;
  const bool changed = start != m_selStart || count != m_selLength;
  m_selStart = start;
  m_selLength = count;
  m_anchorPos = start;
  if (changed) UpdateLooks();
}

void LTextBox::SetSelection(std::int32_t start, std::int32_t count, std::int32_t anchor) {
  if (count > 0) {
    SelectRange(start, start + count - 1);
  } else if (start >= 0 && start <= GetLength()) {
    const bool changed = m_selStart != start || m_selLength != 0;
    m_selStart = start;
    m_selLength = 0;
    if (changed) UpdateLooks();
  } else {
    ClearSelection();
  }
  // Must come last, since SelectRange and ClearSelection both overwrite the anchor. A value past
  // the end becomes the length.
  m_anchorPos = std::clamp(anchor, 0, GetLength());
}

void LTextBox::SelectTo(std::int32_t position) {
  const std::int32_t length = GetLength();
  if (position < 0 || position > length) return;
  const std::int32_t anchor = std::clamp(m_anchorPos, 0, length);
  const std::int32_t start = std::min(anchor, position);
  // These are positions between characters, not inclusive indexes as in SelectRange: anchor 6 and
  // position 2 select the 4 units from 2 to 5.
  const std::int32_t count = std::abs(anchor - position);
  const bool changed = start != m_selStart || count != m_selLength;
  m_selStart = start;
  m_selLength = count;
  m_anchorPos = anchor;
  if (changed) UpdateLooks();
  // The selection is stored first. A length above 0 keeps SetCaretPosition from moving the anchor,
  // so the next call stretches from the same place.
  SetCaretPosition(position, false);
}

PXRESULT LTextBox::InsertCharacter(char16_t c) { return InsertCharacters(WString(c)); }

PXRESULT LTextBox::InsertCharacters(const WString& units) {
  RCPtr<LControl> self(this);
  WString copy = GetText();
  std::int32_t caret = std::clamp(m_caretPos, 0, copy.GetLength());
  // A selection is cut out of the copy first and its start becomes the insertion point. In
  // "abcdef" with start 1 and length 3, inserting "X" gives "aef", then "aXef", and the caret ends
  // at 2.
  if (m_selLength > 0 && RemoveUnits(copy, m_selStart, m_selLength)) {
    caret = m_selStart;
    m_selStart = m_selLength = 0;
    m_anchorPos = caret;
  }
  copy.Insert(caret, units);
  if (ChangeText(copy, false) != 0) return 1;
  // ChangeText keeps or shortens the old caret only, so the place after the new units is set here.
  // If a receiver has shortened the text meanwhile, a position past its end is refused.
  SetCaretPosition(caret + units.GetLength(), true);
  return S_OK;
}

void LTextBox::DeleteSelection() {
  if (m_selLength <= 0) return;
  RCPtr<LControl> self(this);
  // Kept in a local because ChangeText sets m_selStart back to 0 before the caret is placed.
  const std::int32_t start = m_selStart;
  WString copy = GetText();
  if (!RemoveUnits(copy, start, m_selLength)) return;
  if (ChangeText(copy, false) == 0) SetCaretPosition(start, true);
}

// Takes its range from the arguments and ignores the selection, but a successful change still
// clears the selection through ChangeText.
PXRESULT LTextBox::DeleteRange(std::int32_t start, std::int32_t count) {
  RCPtr<LControl> self(this);
  WString copy = GetText();
  if (!RemoveUnits(copy, start, count)) return 1;
  if (ChangeText(copy, false) != 0) return 1;
  SetCaretPosition(start, true);
  return S_OK;
}

PXRESULT LTextBox::ReplaceSelection(const WString& text) {
  if (m_selLength <= 0) return E_FAIL;
  RCPtr<LControl> self(this);
  const std::int32_t start = m_selStart;
  WString copy = GetText();
  if (!RemoveUnits(copy, start, m_selLength)) return E_FAIL;
  copy.Insert(start, text);
  const PXRESULT result = ChangeText(copy, false);
  SetCaretPosition(start + text.GetLength(), true);
  // ChangeText clears the selection only when the text differs. Replacing "ab" by "ab" answers 1
  // and needs this call.
  ClearSelection();
  return result;
}

RCPtr<LTextValidationParams> LTextBox::ValidateText() {
  RCPtr<LControl> self(this);
  // The step under way is the box's own until the end, also when a receiver
  // throws; a validation inside another's notice gives the outer one back.
  const MarkForScope<ValidationStep> step(m_validationStep, ValidationStep::kValidating);
  RCPtr<LTextValidationParams> params(new LTextValidationParams(GetText(), GetText()));
  Notify(LNotification::Create(kNidTextBoxValidating, RCPtr<LRefCountedObject>(params)));
  // A replacement from a receiver counts only while valid is still true. It is compared with the
  // text as it stands now, so the candidate in params wins over a text that a receiver set
  // directly.
  if (params->valid && params->text != GetText()) ChangeText(params->text, false);
  if (params->valid) {
    // From here CanLoseFocus answers true, so a receiver of VALIDATED may move the focus on.
    // During the change notice just above it still answers false.
    m_validationStep = ValidationStep::kValidated;
    Notify(LNotification::Create(kNidTextBoxValidated, RCPtr<LRefCountedObject>(params)));
  }
  return params;
}

// ---- Geometry ----

RectT<float> LTextBox::GetTextArea() const {
  // The area is taken from look 0 whichever look is shown, so the text does not shift between
  // states. A skin without that look or its client part gives an empty area.
  const LLook* look = GetLook(kLookNormal);
  if (look == nullptr || look->GetClientPart() == nullptr) return {0, 0, 0, 0};
  const RectT<LONG>& client = look->GetClientRect();
  return {static_cast<float>(client.x), static_cast<float>(client.y), static_cast<float>(client.width),
          static_cast<float>(client.height)};
}

PointT<float> LTextBox::GetTextOrigin() const {
  const RectT<float> area = GetTextArea();
  PointT<float> origin{area.x, area.y};
  const LLook* look = GetLook(kLookNormal);
  if (look != nullptr && look->GetTextBlock() != nullptr) {
    LFontText& block = *look->GetTextBlock();
    // Adds the first line's offset inside its block, so aligned text is measured from where it is
    // drawn: area x 4 and line x 10 give 14. Without lines the area's corner serves.
    if (block.GetLineCount() > 0) {
      const RectT<float> line = block.GetLineRect(0);
      origin.x += line.x;
      origin.y += line.y;
    }
  }
  return origin;
}

RectT<float> LTextBox::MeasureUnits(const WString& text, std::int32_t start, std::int32_t count) const {
  RCPtr<LMeasurementRenderer> renderer = LFontText::GetMeasurementRenderer();
  RCPtr<LFont> font = GetFont();
  // The control's own font goes first, then that of look 0's text block. With neither, or with no
  // units to measure, the size is empty.
  if (font == nullptr) {
    const LLook* look = GetLook(kLookNormal);
    if (look != nullptr && look->GetTextBlock() != nullptr) font = look->GetTextBlock()->GetFont();
  }
  if (renderer == nullptr || font == nullptr || count <= 0) return {0, 0, 0, 0};
  return renderer->MeasureText(text.Mid(start, static_cast<std::uint32_t>(count)), font);
}

float LTextBox::MeasurePrefix(const WString& text, std::int32_t count) const {
  return MeasureUnits(text, 0, count).width;
}

// Taken from the font alone, so that the caret has a height in an empty text too, where
// MeasureUnits gives 0.
float LTextBox::GetLineHeight() const {
  RCPtr<LFont> font = GetFont();
  if (font == nullptr) {
    const LLook* look = GetLook(kLookNormal);
    if (look != nullptr && look->GetTextBlock() != nullptr) font = look->GetTextBlock()->GetFont();
  }
  return font != nullptr ? static_cast<float>(font->GetHeight()) : 0.0f;
}

RectT<float> LTextBox::GetCharRect(std::int32_t index) const {
  const WString& text = GetText();
  const std::int32_t length = text.GetLength();
  if (index < 0 || index > length) return {0, 0, 0, 0};
  const PointT<float> origin = GetTextOrigin();
  const float x = origin.x + MeasurePrefix(text, index);
  // The end of the text is a valid index with a rectangle of no width, which places a caret or
  // range edge behind the last character.
  if (index == length) return {x, origin.y, 0, MeasureUnits(text, 0, length).height};
  const RectT<float> size = MeasureUnits(text, index, UnitsAt(index));
  // One pixel is left free on the right. With origin 4, a prefix of 20 and a character 9 wide, the
  // rectangle runs from 24 to 32 and the next starts at 33. HitTest has to deal with that gap.
  return {x, origin.y, size.width - 1.0f, size.height};
}

RectT<float> LTextBox::GetRangeRect(std::int32_t first, std::int32_t last) const {
  const std::int32_t length = GetLength();
  if (first < 0 || last < 0 || first > length || last > length) return {0, 0, 0, 0};
  if (first == last) return GetCharRect(first);
  const RectT<float> low = GetCharRect(std::min(first, last));
  const RectT<float> high = GetCharRect(std::max(first, last));
  // Spans from the left of the lower character to the right of the higher one: x 10, and x 30 with
  // width 8, give a width of 28.
  return {low.x, low.y, high.x + high.width - low.x, low.height};
}

std::int32_t LTextBox::HitTest(const PointT<double>& point) const {
  const RectT<float> area = GetTextArea();
  const PointT<double>& scroll = GetScrollOffset();
  // The point comes in control coordinates and is cut to the visible area; adding the scroll
  // offset turns it into the content coordinates of GetCharRect. The height of the point plays no
  // part.
  const float x = std::clamp(ToFloat(point.x), area.x, area.x + area.width) + ToFloat(scroll.x);
  const WString& text = GetText();
  // One line: the text box keeps a single line; a pasted line feed stays
  // part of it for editing.
  const std::int32_t n = text.GetLength();
  // A binary search, which relies on the characters running from left to right. An empty text
  // makes hi -1, skips the loop and ends at 0.
  std::int32_t lo = 0;
  std::int32_t hi = n - 1;
  std::int32_t answer = -1;
  while (lo <= hi) {
    const std::int32_t mid = (lo + hi) / 2;
    const RectT<float> r = GetCharRect(mid);
    if (x > r.x + r.width) {
      lo = mid + 1;
    } else if (x < r.x) {
      hi = mid - 1;
    } else {
      // The middle of the character decides the side: for character 3 at x 24 with width 8, x 27
      // answers 3 and x 28 answers 4.
      answer = x >= r.x + r.width / 2 ? mid + 1 : mid;
      break;
    }
  }
  // A point between two glyphs (the rectangles leave a pixel free) is the
  // insertion point there, not the start of the text.
  if (answer < 0) answer = std::min(lo, n);
  // Never between the halves of a pair: the nearer side of the pair.
  if (answer > 0 && answer < n && IsHighSurrogate(text.GetData()[answer - 1]) &&
      IsLowSurrogate(text.GetData()[answer])) {
    // Starting at the high half, UnitsAt gives 2, so this rectangle covers the whole pair.
    const RectT<float> pair = GetCharRect(answer - 1);
    answer = x >= pair.x + pair.width / 2 ? answer + 1 : answer - 1;
  }
  return answer;
}

void LTextBox::UpdateCaretRect() {
  const PointT<float> origin = GetTextOrigin();
  const std::int32_t caret = std::clamp(m_caretPos, 0, GetLength());
  // In content coordinates, one pixel left of the character: origin 4 and a prefix of 20 give x
  // 23. It must be renewed when text or caret changes; scrolling needs no update, as DrawOverlay
  // subtracts the offset.
  m_caretRect = {origin.x + MeasurePrefix(GetText(), caret) - 1.0f, origin.y, 1.0f, GetLineHeight()};
}

std::int32_t LTextBox::UnitsBefore(std::int32_t position) const {
  const WString& text = GetText();
  if (position <= 0 || position > text.GetLength()) return 0;
  // For the units "a", high, low this gives 2 at position 3 but 1 at position 2, where only the
  // high half lies before it. A lone half counts as one character.
  if (position >= 2 && IsLowSurrogate(text.GetData()[position - 1]) && IsHighSurrogate(text.GetData()[position - 2]))
    return 2;
  return 1;
}

std::int32_t LTextBox::UnitsAt(std::int32_t position) const {
  const WString& text = GetText();
  const std::int32_t length = text.GetLength();
  // At the end there is no character, hence 0; a caller can add the result to a position without
  // leaving the text.
  if (position < 0 || position >= length) return 0;
  if (position + 1 < length && IsHighSurrogate(text.GetData()[position]) &&
      IsLowSurrogate(text.GetData()[position + 1]))
    return 2;
  return 1;
}

void LTextBox::SetTextExtent() {
  // The scrolled content is as large as the laid-out text.
  const LLook* look = GetLook(kLookNormal);
  if (look == nullptr || look->GetTextBlock() == nullptr) return;
  const PointT<LONG> bounds = look->GetTextBlock()->GetTextBounds();
  SetClientExtent({static_cast<double>(bounds.x), static_cast<double>(bounds.y)});
}

// ---- Looks ----

void LTextBox::ShowCue() {
  LLook* cue = GetLook(kLookCue);
  if (m_cueText.IsEmpty() || cue == nullptr) return;
  // Only puts the text into the cue look. Whether it is seen is decided by UpdateLooks, which
  // ChangeText and ApplyDescriptor call next.
  cue->SetText(m_cueText);
}

bool LTextBox::IsDragging() const { return (GetConditions() & kConditionLeftDrag) != 0; }

void LTextBox::UpdateLooks() {
  // The disabled state goes before all others. The regions are cleared first, or a cue or
  // highlight region set earlier would still divide the looks.
  if (!IsEnabled(true)) {
    ClearLookRegions();
    SelectLook(kTextBoxLookDisabled, true);
    return;
  }
  const bool focused = HasFocus();
  const bool hot = (GetConditions() & (kConditionHoverShown | kConditionLeftDrag)) != 0;
  if (!focused && GetText().IsEmpty() && !m_cueText.IsEmpty()) {
    LLook* cue = GetLook(kLookCue);
    if (GetLookCount() > static_cast<std::uint32_t>(kLookCue) && cue != nullptr && cue->GetTextBlock() != nullptr) {
      const RectT<float> area = GetTextArea();
      LFontText& block = *cue->GetTextBlock();
      const float width = block.GetLineCount() > 0 ? block.GetLineRect(0).width : 0.0f;
      // The box is split between two looks: the cue gets the width of its text over the area's
      // height, the background gets the rest. Adding 0.5 and cutting rounds to whole pixels, 4.6
      // to 5.
      RectRegion region;
      region.AddRectD(std::trunc(area.x + 0.5f), std::trunc(area.y + 0.5f), std::trunc(width + 0.5f),
                      std::trunc(area.height + 0.5f));
      SetLookRegion(kLookCue, region);
      SetLookRegionExcluding(kLookCueBackground, kLookCue);
      SelectLook(kLookCueBackground, true);
      SetLookOpacity(kLookCue, 1.0f, false);
      return;
    }
  }
  const std::int32_t base = focused ? (hot ? kLookFocusedHot : kLookFocused) : (hot ? kLookHot : kLookNormal);
  const std::int32_t selectionLook = kLookSelection + (hot ? 1 : 0);
  if (m_selLength > 0 && focused && GetLookCount() > static_cast<std::uint32_t>(selectionLook) &&
      GetLook(selectionLook) != nullptr) {
    const PointT<double>& scroll = GetScrollOffset();
    // GetRangeRect takes inclusive indexes, hence the - 1: start 2 and length 3 ask for 2 to 4.
    // The offset is then subtracted to get from content to control coordinates.
    RectT<float> r = GetRangeRect(m_selStart, m_selStart + m_selLength - 1);
    r.x -= ToFloat(scroll.x);
    r.y -= ToFloat(scroll.y);
    const RectT<float> area = GetTextArea();
    const float left = std::max(r.x, area.x);
    const float top = std::max(r.y, area.y);
    const float right = std::min(r.x + r.width, area.x + area.width);
    const float bottom = std::min(r.y + r.height, area.y + area.height);
    RectRegion region;
    // A selection scrolled wholly out of the area leaves the region empty, so the base look covers
    // everything.
    if (right > left && bottom > top) {
      const float l = std::trunc(left + 0.5f);
      const float t = std::trunc(top + 0.5f);
      // The edges are rounded and the width is their difference: 4.6 to 9.4 becomes 5 to 9, width
      // 4. Rounding the width 4.8 by itself would give 5 and pass the right edge.
      region.AddRectD(l, t, std::trunc(right + 0.5f) - l, std::trunc(bottom + 0.5f) - t);
    }
    SetLookRegion(selectionLook, region);
    SetLookRegionExcluding(base, selectionLook);
    SelectLook(base, true);
    SetLookOpacity(selectionLook, 1.0f, false);
    return;
  }
  // Neither cue nor highlight applies, so regions left by an earlier state are removed and one
  // look fills the box.
  ClearLookRegions();
  SelectLook(base, true);
}

// ---- LControl ----

PXRESULT LTextBox::SetText(const WString& text) { return ChangeText(text, true); }

const PointT<double>& LTextBox::SetScrollOffset(const PointT<double>& offset) {
  // A scroll request that arrives from inside this method changes nothing and gets the current
  // offset, which ends the recursion.
  if (m_inScrollUpdate) return GetScrollOffset();
  RCPtr<LControl> self(this);
  m_inScrollUpdate = true;
  LScrollView::SetScrollOffset(offset);
  LRootWindow* root = GetRootWindow();
  // During a drag the text moves under a mouse that may stand still, so the selection is stretched
  // to the character now below it. With the mouse at 130 and the box at 100, the point is 30.
  // Otherwise only the highlight region has to follow the offset.
  if (IsDragging() && root != nullptr) {
    const PointT<LONG> mouse = root->GetMousePosition();
    const PointT<double> at = GetRootPosition();
    SelectTo(HitTest(PointT<double>{mouse.x - at.x, mouse.y - at.y}));
  } else {
    UpdateLooks();
  }
  m_inScrollUpdate = false;
  return GetScrollOffset();
}

bool LTextBox::CanLoseFocus() {
  if (!HasFocus()) return true;
  // Asked from inside the box's own validation, by a receiver that moves
  // the focus: not before the text is accepted, and then where it moves it.
  if (m_validationStep != ValidationStep::kNone) return m_validationStep == ValidationStep::kValidated;
  const std::uint64_t move = CurrentFocusMove();
  // A move number of 0 never matches, so a question asked outside a focus move validates each
  // time.
  if (move != 0 && m_answeredMove == move) return m_answerForMove;
  RCPtr<LControl> self(this);
  const bool accepted = ValidateText()->valid;
  // Stored after the validation, because a replacement text passes through ChangeText, which
  // clears this mark.
  m_answeredMove = move;
  m_answerForMove = accepted;
  return accepted;
}

PXRESULT LTextBox::MoveFocus(std::int32_t direction) {
  RCPtr<LControl> self(this);
  const FocusMoveScope move;
  const std::uint64_t current = CurrentFocusMove();
  // The answer is kept but not acted on here: a rejected text does not stop this move.
  // CanLoseFocus returns the stored answer if it is asked within the same move.
  if (HasFocus() && !m_focusByPress && m_validationStep == ValidationStep::kNone && m_answeredMove != current) {
    // Marked once the validation is over: a receiver's replacement of the
    // text, which clears the mark, is the text accepted.
    m_answerForMove = ValidateText()->valid;
    m_answeredMove = current;
    // A receiver of the validation moved the focus on: it stays there.
    if (!HasFocus()) return 1;
  }
  return LScrollView::MoveFocus(direction);
}

template <class Step>
PXRESULT LTextBox::InPressFocusStep(Step&& step) {
  RCPtr<LControl> self(this);
  // MoveFocus reads this mark and skips its validation; CanLoseFocus does not read it, so a
  // question asked there still validates. When one press step runs inside another, the inner one
  // restores true and the outer one false.
  const MarkForScope<bool> press(m_focusByPress, true);
  return step();
}

PXRESULT LTextBox::OnMouseDown(const RCPtr<LMouseButtonParam>& param) {
  return InPressFocusStep([&] { return LScrollView::OnMouseDown(param); });
}

PXRESULT LTextBox::FocusNearestFocusable(LControl* child) {
  return InPressFocusStep([&] { return LScrollView::FocusNearestFocusable(child); });
}

void LTextBox::RequestTicks(bool on) {
  // Repeated calls with the same value do nothing, so each RequestIdle is matched by one
  // ReleaseIdle.
  if (on == m_idleRequested) return;
  m_idleRequested = on;
  if (on) {
    RequestIdle();
  } else {
    ReleaseIdle();
  }
}

void LTextBox::OnConditionsChanged(std::uint32_t previous) {
  RCPtr<LControl> self(this);
  const std::uint32_t now = GetConditions();
  // Holds the bits that flipped: 0110 before and 0011 now give 0101. A flipped bit that is set in
  // now was gained, otherwise it was lost.
  const std::uint32_t changed = now ^ previous;
  RCPtr<LRootWindow> firstRoot = TheFrameworkApp != nullptr ? TheFrameworkApp->GetRootWindow(0) : nullptr;
  if ((changed & kConditionHasFocus) != 0 && (now & kConditionHasFocus) != 0) {
    if (firstRoot != nullptr) firstRoot->SetTextEditing(true, this, 0);
    UpdateLooks();
    m_nextBlinkTime = FrameworkSeconds() + kCaretOnSeconds;
    InvalidateWhole();
    RequestTicks(true);
  } else if ((changed & kConditionHasFocus) != 0) {
    // The answer was for the move that has just taken the focus away; the next one validates anew.
    m_answeredMove = 0;
    if (firstRoot != nullptr) firstRoot->SetTextEditing(false, this, 0);
    RequestTicks(false);
    m_caretVisible = false;
    // Brings the start of the text back into view. The caret index and the selection stay as they
    // were.
    SetScrollOffset({0, 0});
    UpdateLooks();
    InvalidateWhole();
  } else {
    if ((changed & kConditionHoverShown) != 0 && (now & kConditionHoverShown) != 0 && TheFrameworkApp != nullptr) {
      SetCursor(TheFrameworkApp->GetCursor(u"UI_CURSOR_IBEAM"));
    }
  }
  const bool dragEnded = (changed & kConditionLeftDrag) != 0 && (now & kConditionLeftDrag) == 0;
  if (dragEnded && (changed & kConditionHasFocus) == 0) {
    CancelMoveAnimation(0);
    CancelMoveAnimation(1);
  }
  if ((changed & (kConditionHasFocus | kConditionHoverShown | kConditionEnabled)) != 0 || dragEnded) UpdateLooks();
}

PXRESULT LTextBox::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<LControl> self(this);
  // Copied before the base runs, because with a "LABEL" string the text is put back below and the
  // label becomes the cue.
  const WString kept = GetText();
  const PXRESULT result = LScrollView::ApplyDescriptor(descriptor);
  RCPtr<LStringTable> table;
  GetStringTable(table);
  WString label;
  if (table != nullptr && table->GetString(u"LABEL", label)) {
    // Names the base's method on purpose: the box's own SetText goes through ChangeText, which on
    // a difference would move the caret to 0 and send the change notice.
    LControl::SetText(kept);
    m_cueText = label;
    if (!m_cueText.IsEmpty() && GetLook(kLookCue) != nullptr && GetLookCount() > static_cast<std::uint32_t>(kLookCue)) {
      ShowCue();
      UpdateLooks();
    }
  }
  return result;
}

void LTextBox::OnLeftDown(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return;
  RCPtr<LControl> self(this);
  const std::int32_t index = HitTest(PointT<double>{static_cast<double>(param->x), static_cast<double>(param->y)});
  // With this bit set the press stretches the selection from the existing anchor and does not
  // start a new one.
  if ((param->modifiers & 0x8) != 0) {
    SelectTo(index);
    return;
  }
  // Comes before the caret: with the length at 0, SetCaretPosition also takes the anchor, which
  // this call has put at 0, to the pressed index.
  ClearSelection();
  SetCaretPosition(index, false);
  m_anchorPos = index;
}

void LTextBox::OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) {
  if (param == nullptr || !IsDragging()) return;
  RCPtr<LControl> self(this);
  const RectT<float> area = GetTextArea();
  // A drag beyond the area selects up to its visible edge. Text farther on is reached when the
  // content scrolls, as SetScrollOffset repeats the hit test.
  const double x = std::clamp(static_cast<double>(param->x), static_cast<double>(area.x),
                              static_cast<double>(area.x + area.width));
  const double y = std::clamp(static_cast<double>(param->y), static_cast<double>(area.y),
                              static_cast<double>(area.y + area.height));
  SelectTo(HitTest(PointT<double>{x, y}));
}

void LTextBox::OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return;
  // Works from the caret, which OnLeftDown placed at the press, and not from the point in param.
  if (param->doubleClick != 0 || (param->modifiers & 0x1) != 0) SelectWordAtCaret();
}

void LTextBox::OnTick() {
  const double now = FrameworkSeconds();
  if (now < m_nextBlinkTime) return;
  m_caretVisible = !m_caretVisible;
  // Counted from the actual tick, so a late tick shifts the rhythm and is not caught up: turned
  // off at 10.52, the caret returns at 10.82 or later.
  m_nextBlinkTime = now + (m_caretVisible ? kCaretOnSeconds : kCaretOffSeconds);
  InvalidateWhole();
}

PXRESULT LTextBox::DrawOverlay(LRenderer& renderer) {
  if (!HasFocus() || !m_caretVisible) return S_OK;
  const PointT<double>& scroll = GetScrollOffset();
  // From content to control coordinates: a caret at x 123 with the text scrolled by 100 is drawn
  // at 23.
  const float x = m_caretRect.x - ToFloat(scroll.x);
  const float y = m_caretRect.y - ToFloat(scroll.y);
  renderer.DrawLine({x, y}, {x, y + m_caretRect.height}, ColorT::FromARGB(0xFF000000), 1.0f);
  return S_OK;
}

PXRESULT LTextBox::Initialize() {
  if (LScrollView::Initialize() >= 0) {
    SetScrollsText(true);
    // The rectangle starts with height 0, so it is measured here for a box whose text has not been
    // set yet.
    UpdateCaretRect();
  }
  return S_OK;
}

void LTextBox::GetToolTipText(WString& out) const {
  // Clipped text is shown whole in the tool tip, ahead of any tip the control has of its own.
  if (IsLabelTextClipped()) {
    out = GetText();
    return;
  }
  LControl::GetToolTipText(out);
}

}  // namespace PX
