// The text block of a look: one text in one font, split at line feeds,
// optionally wrapped at word boundaries, and placed line by line inside a
// text area by two alignment factors.
//
//   PX::RCPtr<PX::LFontText> label = PX::LFontText::Create(u"Sample rate", font);
//   label->SetArea(80, 16);
//   label->SetAlignment(0.5f, 0.5f);                 // centred
//   for (std::int32_t i = 0; i < label->GetLineCount(); ++i) {
//     renderer->DrawText(label->GetLine(i), font, label->GetLineRect(i) ..., colour);
//   }
//
// Layout is lazy: a change of text, font, wrap switch or area drops the
// laid-out lines and their rectangles, a change of alignment only the
// rectangles, and the next query rebuilds what is missing. A block whose text
// does not change measures nothing again.
//
// Texts are measured by the application's measurement renderer, reached
// through the source function set with SetMeasurementRendererSource. While
// there is none (no window yet, or a headless program) every text measures
// 0 wide and a line is as high as the font says, or 0 when the font cannot
// tell either; such a layout is provisional and is made again by the first
// query after a renderer has become available.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Renderer/Font.h"
#include "Renderer/Renderer.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LFontText : public virtual LRefCountedObject {
 public:
  LFontText(const WString& text, const RCPtr<LFont>& font) : m_text(text), m_font(font) {}
  static RCPtr<LFontText> Create(const WString& text, const RCPtr<LFont>& font);

  // Where measuring goes: a function returning the application's measurement
  // renderer, or null while it has none. Returns the source set before.
  using MeasurementRendererSource = RCPtr<LMeasurementRenderer> (*)();
  static MeasurementRendererSource SetMeasurementRendererSource(MeasurementRendererSource source);
  static RCPtr<LMeasurementRenderer> GetMeasurementRenderer();

  // 1 and the lines dropped when the text differs; else 0.
  PXRESULT SetText(const WString& text);
  // 1 and the lines dropped when the font differs (one of them null, or both
  // set and of other values); else 0. The font is stored either way.
  PXRESULT SetFont(const RCPtr<LFont>& font);
  // Whether the switch changed (the lines are then dropped).
  bool SetWrap(bool wrap);
  // The alignment factors (0 left or top, 0.5 centred, 1 right or bottom);
  // a change drops only the line rectangles.
  void SetAlignment(float hAlign, float vAlign);
  // The text area; a change drops the lines.
  void SetArea(std::int32_t width, std::int32_t height);

  // Lays the text out when needed; the number of lines.
  std::int32_t GetLineCount();
  // After layout: a line's text and its rectangle relative to the text
  // area's corner; empty for an index out of range.
  WString GetLine(std::int32_t index) const;
  RectT<float> GetLineRect(std::int32_t index) const;
  // The widest paragraph, unwrapped, rounded up.
  std::int32_t GetTextWidth();
  // Line height times the lines the text makes at width (wrapped when the
  // switch is on); the stored lines are not touched.
  std::int32_t GetTextHeight(std::int32_t width);
  // The box holding (0, 0) and every line rectangle, rounded.
  PointT<LONG> GetTextBounds();

  const WString& GetText() const { return m_text; }
  const RCPtr<LFont>& GetFont() const { return m_font; }
  bool GetWrap() const { return m_wrap; }
  std::int32_t GetAreaWidth() const { return m_areaWidth; }
  std::int32_t GetAreaHeight() const { return m_areaHeight; }
  // What is laid out now.
  bool HasLines() const { return !m_lines.empty(); }
  bool HasLineRects() const { return !m_lineRects.empty(); }

  // The parts of layout, for the layout engine and the tests.
  static void SplitLines(const WString& text, std::vector<WString>& lines);
  void WrapText(LMeasurementRenderer* renderer, std::int32_t width, std::vector<WString>& lines) const;
  std::int32_t FitPrefix(LMeasurementRenderer* renderer, std::int32_t width, WString s) const;
  void BuildLineRects(LMeasurementRenderer* renderer);
  static std::int32_t LastIndexOf(const WString& s, char16_t c);

 private:
  // The folded width (x added to the width) and height of a measured string.
  RectT<float> Measure(LMeasurementRenderer* renderer, const WString& s) const;
  float MeasureWidth(LMeasurementRenderer* renderer, const WString& s) const;
  std::int32_t LineHeight() const;
  void DropLines();

  WString m_text;
  RCPtr<LFont> m_font;
  float m_hAlign = 0.0f;
  float m_vAlign = 0.0f;
  bool m_wrap = false;
  std::int32_t m_areaWidth = 0;
  std::int32_t m_areaHeight = 0;
  std::vector<WString> m_lines;
  std::vector<RectT<float>> m_lineRects;
  // Laid out without a measurement renderer: made again once there is one.
  bool m_provisional = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFontText, "class PX::LFontText");
