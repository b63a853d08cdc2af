/*
 * Breaks a text into lines and places them in the text area. SplitLines cuts the text at line
 * feeds, WrapText cuts the paragraphs further with FitPrefix, and BuildLineRects aligns the
 * result. GetLineCount runs these steps and fills m_lines and m_lineRects; GetLine and GetLineRect
 * only read them, so a caller asks for the count first. An empty vector is the sign that its step
 * has to run again.
 */
#include "ControlBase/FontText.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace PX {

namespace {

constexpr char16_t kLineFeed = u'\n';
// What a wrapped line does not start with.
constexpr const char16_t* kLeadingSpace = u" \t\r\n";

// One source shared by all text blocks; while it is null, layouts are provisional.
LFontText::MeasurementRendererSource g_measurementSource = nullptr;

std::int32_t Length(const WString& s) { return s.GetLength(); }

}  // namespace

RCPtr<LFontText> LFontText::Create(const WString& text, const RCPtr<LFont>& font) {
  return RCPtr<LFontText>(new LFontText(text, font));
}

LFontText::MeasurementRendererSource LFontText::SetMeasurementRendererSource(MeasurementRendererSource source) {
  return std::exchange(g_measurementSource, source);
}

RCPtr<LMeasurementRenderer> LFontText::GetMeasurementRenderer() {
  return g_measurementSource != nullptr ? g_measurementSource() : nullptr;
}

void LFontText::DropLines() {
  m_lines.clear();
  m_lineRects.clear();
  m_provisional = false;
}

PXRESULT LFontText::SetText(const WString& text) {
  if (text == m_text) return 0;
  m_text = text;
  DropLines();
  return 1;
}

PXRESULT LFontText::SetFont(const RCPtr<LFont>& font) {
  // Two font objects of equal value measure alike, so swapping one for the other keeps the lines,
  // although m_font takes the new object.
  const bool changed = (font == nullptr) != (m_font == nullptr) ||
                       (font != nullptr && font.Get() != m_font.Get() && !(*font == *m_font));
  m_font = font;
  if (!changed) return 0;
  DropLines();
  return 1;
}

bool LFontText::SetWrap(bool wrap) {
  if (wrap == m_wrap) return false;
  m_wrap = wrap;
  DropLines();
  return true;
}

void LFontText::SetAlignment(float hAlign, float vAlign) {
  if (hAlign == m_hAlign && vAlign == m_vAlign) return;
  m_hAlign = hAlign;
  m_vAlign = vAlign;
  // Line breaks do not depend on the alignment, so m_lines stays.
  m_lineRects.clear();
}

void LFontText::SetArea(std::int32_t width, std::int32_t height) {
  if (width == m_areaWidth && height == m_areaHeight) return;
  m_areaWidth = width;
  m_areaHeight = height;
  DropLines();
}

RectT<float> LFontText::Measure(LMeasurementRenderer* renderer, const WString& s) const {
  if (renderer == nullptr) return {0, 0, 0, static_cast<float>(LineHeight())};
  RectT<float> r = renderer->MeasureText(s, m_font);
  // An offset of the measured box is folded into its width: x 2 and width 30 become x 0 and width
  // 32.
  if (r.x != 0) {
    r.width += r.x;
    r.x = 0;
  }
  return r;
}

float LFontText::MeasureWidth(LMeasurementRenderer* renderer, const WString& s) const {
  return Measure(renderer, s).width;
}

std::int32_t LFontText::LineHeight() const {
  // A font that cannot tell its height (no renderer answered yet) has lines of no height.
  return m_font != nullptr ? std::max(0, m_font->GetHeight()) : 0;
}

std::int32_t LFontText::LastIndexOf(const WString& s, char16_t c) {
  const char16_t* data = s.GetData();
  for (std::int32_t i = Length(s) - 1; i >= 0; --i) {
    if (data[i] == c) return i;
  }
  return -1;
}

void LFontText::SplitLines(const WString& text, std::vector<WString>& lines) {
  lines.clear();
  const std::int32_t length = Length(text);
  const char16_t* data = text.GetData();
  std::int32_t start = 0;
  // An empty text also ends here and gives one empty line.
  if (std::find(data, data + length, kLineFeed) == data + length) {
    lines.push_back(text);
    return;
  }
  // A feed ends a line and does not open a new one: "a", feed, feed, "b" gives "a", "" and "b",
  // while "a" and a feed give just "a", because start has then reached length.
  while (start < length) {
    const char16_t* feed = std::find(data + start, data + length, kLineFeed);
    const std::int32_t k = static_cast<std::int32_t>(feed - (data + start));
    lines.push_back(k == 0 ? WString() : text.Mid(start, static_cast<std::uint32_t>(k)));
    start += k + 1;
  }
}

std::int32_t LFontText::FitPrefix(LMeasurementRenderer* renderer, std::int32_t width, WString s) const {
  const float limit = static_cast<float>(width);
  // A text exactly as wide as the line does not pass here and goes on to the search below, where a
  // piece may fill the line to the limit.
  if (MeasureWidth(renderer, s) < limit || s.IsEmpty()) return Length(s);
  for (;;) {
    const std::int32_t k = LastIndexOf(s, u' ');
    std::int32_t result;
    if (k >= 1) {
      WString before = s.Left(k);
      if (MeasureWidth(renderer, before) <= limit) {
        // A hyphen behind the space gives the longer line if it fits: in "aa bb-cc" k is 2 and h
        // is 6, so the result is "aa bb-", or "aa" when that is too wide.
        const std::int32_t h = 1 + LastIndexOf(s, u'-');
        result = h > k && MeasureWidth(renderer, s.Left(h)) <= limit ? h : k;
      } else {
        s = before;
        continue;
      }
    } else {
      // The last character is left out of the search, so that an s just cut behind a hyphen moves
      // on to the hyphen before it: "ab-cd-" gives h 3. Otherwise the same prefix would be tried
      // for ever.
      const std::int32_t h = 1 + LastIndexOf(s.Left(Length(s) - 1), u'-');
      if (h < 1) {
        result = Length(s);
      } else if (MeasureWidth(renderer, s.Left(h)) <= limit) {
        result = h;
      } else {
        s = s.Left(h);
        continue;
      }
    }
    // A word wider than the line is never broken inside: it overflows.
    return result < 1 ? Length(s) : result;
  }
}

void LFontText::WrapText(LMeasurementRenderer* renderer, std::int32_t width, std::vector<WString>& lines) const {
  lines.clear();
  std::vector<WString> paragraphs;
  SplitLines(m_text, paragraphs);
  for (const WString& p : paragraphs) {
    const std::int32_t length = Length(p);
    std::int32_t n = FitPrefix(renderer, width, p);
    WString pending = n < length ? p.Left(n) : p;
    std::int32_t consumed = n;
    while (consumed < length) {
      // TrimLeft keeps a rest made only of blanks as it is.
      const WString rest = p.Mid(consumed).TrimLeft(kLeadingSpace);
      if (!rest.IsEmpty()) {
        lines.push_back(pending);
        n = FitPrefix(renderer, width, rest);
        pending = n < Length(rest) ? rest.Left(n) : rest;
      }
      // The trimmed blanks count as consumed: for "aa bb" with "aa" taken, rest is "bb" and n is
      // 2, so consumed becomes 5 - 2 + 2 = 5 and the loop ends.
      consumed = (length - Length(rest)) + n;
    }
    // The last piece of the paragraph. An empty paragraph skips the loop and lands here, which
    // keeps blank lines.
    lines.push_back(pending);
  }
}

void LFontText::BuildLineRects(LMeasurementRenderer* renderer) {
  m_lineRects.clear();
  if (m_lines.empty()) m_lines.emplace_back();
  const float lineHeight = static_cast<float>(LineHeight());
  const float count = static_cast<float>(m_lines.size());
  // The free height is shared out by the factor: area 40, two lines of 12 and factor 0.5 give 8,
  // so the lines start at 8 and 20. A text taller than the area gets a negative top unless the
  // factor is 0.
  const float top0 = (static_cast<float>(m_areaHeight) - lineHeight * count) * m_vAlign;
  m_lineRects.reserve(m_lines.size());
  for (size_t i = 0; i < m_lines.size(); ++i) {
    const RectT<float> measured = Measure(renderer, m_lines[i]);
    m_lineRects.push_back({(static_cast<float>(m_areaWidth) - measured.width) * m_hAlign,
                           lineHeight * static_cast<float>(i) + top0, measured.width, measured.height});
  }
}

std::int32_t LFontText::GetLineCount() {
  RCPtr<LMeasurementRenderer> renderer = GetMeasurementRenderer();
  if (m_provisional && renderer != nullptr) DropLines();
  if (m_lines.empty()) {
    if (m_wrap) {
      WrapText(renderer.Get(), m_areaWidth, m_lines);
    } else {
      SplitLines(m_text, m_lines);
    }
    m_provisional = renderer == nullptr;
  }
  if (m_lineRects.empty()) {
    BuildLineRects(renderer.Get());
    // Lines broken with a renderer can still get rectangles without one, after a change of
    // alignment; that makes the whole layout provisional.
    m_provisional = m_provisional || renderer == nullptr;
  }
  return static_cast<std::int32_t>(m_lineRects.size());
}

WString LFontText::GetLine(std::int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_lines.size()) return WString();
  return m_lines[static_cast<size_t>(index)];
}

RectT<float> LFontText::GetLineRect(std::int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_lineRects.size()) return {};
  return m_lineRects[static_cast<size_t>(index)];
}

std::int32_t LFontText::GetTextWidth() {
  RCPtr<LMeasurementRenderer> renderer = GetMeasurementRenderer();
  std::vector<WString> paragraphs;
  SplitLines(m_text, paragraphs);
  float widest = 0;
  for (const WString& p : paragraphs) widest = std::max(widest, MeasureWidth(renderer.Get(), p));
  // Adding 0.99 before the cast rounds up: 12.3 gives 13, 12.0 stays 12. The upper bound is the
  // largest float below 2^31, so the cast stays in range.
  return static_cast<std::int32_t>(std::clamp(widest + 0.99f, -2147483648.0f, 2147483520.0f));
}

std::int32_t LFontText::GetTextHeight(std::int32_t width) {
  std::vector<WString> lines;
  if (m_wrap) {
    RCPtr<LMeasurementRenderer> renderer = GetMeasurementRenderer();
    WrapText(renderer.Get(), width, lines);
  } else {
    SplitLines(m_text, lines);
  }
  // The product is taken in 64 bits and capped, so a very long text cannot overflow the result.
  const std::int64_t height = std::int64_t{LineHeight()} * static_cast<std::int64_t>(lines.size());
  return static_cast<std::int32_t>(std::min<std::int64_t>(height, INT32_MAX));
}

PointT<LONG> LFontText::GetTextBounds() {
  GetLineCount();
  double right = 0, bottom = 0;
  // Starting at 0 keeps the corner in the box, and a line that overflows to the left still counts:
  // x -10 and width 100 give -10 to 90, so 100.
  double left = 0, top = 0;
  for (const RectT<float>& r : m_lineRects) {
    left = std::min<double>(left, r.x);
    top = std::min<double>(top, r.y);
    right = std::max<double>(right, double{r.x} + r.width);
    bottom = std::max<double>(bottom, double{r.y} + r.height);
  }
  return {RoundToLong(right - left), RoundToLong(bottom - top)};
}

}  // namespace PX
