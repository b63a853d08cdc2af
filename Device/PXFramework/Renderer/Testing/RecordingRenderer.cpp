/*
 * Turns renderer calls into readable text. Overrides build their argument text from the Text,
 * Number and Flag helpers and hand it to Record, which appends an entry with the current context's
 * translation and clip. Recording comes before the base class runs, so an entry shows the state
 * the call met, not the one it left. Calls the base must carry out, such as PushClip, then go on
 * to LRenderer, whose own virtual calls return here and become later entries. Other drawing calls
 * end with their entry.
 */
#include "Renderer/Testing/RecordingRenderer.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace PX {

namespace {

// %g keeps six significant digits and drops trailing zeros: 9.0 gives "9", 2.5 gives "2.5", 1e16
// gives "1e+16". Values that differ only beyond the sixth digit read the same, so exact checks
// belong on the stored translation and clip.
std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

template <class T>
std::string Text(const PointT<T>& p) {
  return Number(p.x) + " " + Number(p.y);
}

template <class T>
std::string Text(const RectT<T>& r) {
  return Number(r.x) + " " + Number(r.y) + " " + Number(r.width) + " " + Number(r.height);
}

// Padding to eight digits keeps the alpha visible when it is zero: 0x00FFFFFF reads "#00FFFFFF".
std::string Text(const ColorT& c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%08X", static_cast<unsigned>(c.GetARGB()));
  return text;
}

// The null check must come first because the rest dereferences the font. Size 9 and style 0 of the
// face Metrics read "Metrics 9 0".
std::string Text(const RCPtr<LFont>& font) {
  if (!font) {
    return "null";
  }
  return font->GetFaceName().ToUTF8().GetData() + std::string(" ") + Number(font->GetSize()) + " " +
         std::to_string(font->GetStyle());
}

// The separator belongs to the flag, so callers append the result without one and an unset flag
// leaves no stray comma.
std::string Flag(bool set, const char* name) { return set ? std::string(", ") + name : std::string(); }

}  // namespace

void LRecordingRenderContextInfo::GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const {
  width = 4096;
  height = 4096;
}

std::string RecordedCall::ToString() const { return name + "(" + arguments + ")"; }

// Only the calls are forgotten. m_contexts stays, so context numbers go on counting across takes.
std::vector<std::string> LRecordingRenderer::TakeCalls() {
  std::vector<std::string> texts;
  texts.reserve(m_calls.size());
  for (const RecordedCall& call : m_calls) {
    texts.push_back(call.ToString());
  }
  m_calls.clear();
  return texts;
}

// Compares the whole name, so "DrawRect" does not find "FillAndFrameRect". No match gives an empty
// list.
std::vector<std::string> LRecordingRenderer::CallsNamed(const std::string& name) const {
  std::vector<std::string> texts;
  for (const RecordedCall& call : m_calls) {
    if (call.name == name) {
      texts.push_back(call.ToString());
    }
  }
  return texts;
}

void LRecordingRenderer::SetFontMetrics(std::int32_t height, std::int32_t ascent, std::int32_t descent) {
  m_height = height;
  m_ascent = ascent;
  m_descent = descent;
}

// The translation and clip are copied, so later state changes leave old entries alone. The object
// is a bare address without a reference: it serves to compare identity and may be followed only
// while the caller keeps the object alive.
void LRecordingRenderer::Record(const char* name, std::string arguments, const void* object) {
  RecordedCall call{name, std::move(arguments), {}, {}, object};
  if (const LRenderContextInfo* context = GetCurrentContext()) {
    call.translation = context->GetState().translation;
    call.clip = context->GetState().clip;
  }
  m_calls.push_back(std::move(call));
}

std::string LRecordingRenderer::ContextText(const LRenderContextInfo* context) const {
  if (context == nullptr) {
    return "null";
  }
  // Contexts are matched by address. The first one made is at index 0 and reads "context1"; one
  // that is not in the list reads "context?".
  auto found = std::find(m_contexts.begin(), m_contexts.end(), context);
  return found == m_contexts.end() ? std::string("context?")
                                   : "context" + std::to_string(found - m_contexts.begin() + 1);
}

PXRESULT LRecordingRenderer::GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                            std::int32_t& descent) {
  Record("GetFontMetrics", Text(font), font.Get());
  // With a negative height the three outputs keep what the caller put in them, though the result
  // is still S_OK. A height of 0 counts as known.
  if (m_height >= 0) {
    height = m_height;
    ascent = m_ascent;
    descent = m_descent;
  }
  return S_OK;
}

// The font only reaches the record; the size depends on the text length alone. With the default
// metrics a text of length 4 gives (0, -10, 24, 12).
RectT<float> LRecordingRenderer::MeasureText(const WString& text, const RCPtr<LFont>& font) {
  Record("MeasureText", std::string(text.ToUTF8().GetData()) + ", " + Text(font), font.Get());
  return {0, static_cast<float>(m_ascent), static_cast<float>(text.GetLength()) * m_charWidth,
          static_cast<float>(m_height)};
}

// The list takes no reference, so the caller's out pointer is what holds the new context. The
// context is made but not started; RenderStart makes it current.
PXRESULT LRecordingRenderer::InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                                   RCPtr<LRenderContextInfo>& out) {
  out = RCPtr<LRenderContextInfo>(new LRecordingRenderContextInfo(client, window, offscreenOnly));
  m_contexts.push_back(out.Get());
  Record("InitRenderContextInfo", Text(client) + Flag(offscreenOnly, "offscreen"));
  return S_OK;
}

PXRESULT LRecordingRenderer::SetViewport(const RectT<LONG>& viewport) {
  Record("SetViewport", Text(viewport));
  return LRenderer::SetViewport(viewport);
}

// Also reached from the base when PushClip installs a stencil or PopState restores one, so an
// entry need not stem from a direct call.
PXRESULT LRecordingRenderer::SetStencil(const RCPtr<LStencil>& stencil) {
  Record("SetStencil", stencil ? Number(stencil->GetWidth()) + " " + Number(stencil->GetHeight()) : "null",
         stencil.Get());
  return LRenderer::SetStencil(stencil);
}

namespace {

// Another renderer's context (null is not).
bool IsForeign(const RCPtr<LRenderContextInfo>& context) {
  // Decides by type, not by looking in m_contexts. Null is let through so that RenderStart leaves
  // it to the base, which throws its own error for it.
  return context && dynamic_cast<LRecordingRenderContextInfo*>(context.Get()) == nullptr;
}

}  // namespace

// Recorded before any check, so refused starts show up too. A foreign context returns before the
// base runs and leaves the context stack as it was.
PXRESULT LRecordingRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  Record("RenderStart", ContextText(context.Get()), context.Get());
  return IsForeign(context) ? E_INVALIDARG : LRenderer::RenderStart(context);
}

PXRESULT LRecordingRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  Record("RenderFinish", ContextText(context.Get()), context.Get());
  return LRenderer::RenderFinish(context);  // another renderer's context is never the current one
}

// The text goes in as it is, without quotes or escapes, so a comma inside it looks like a
// separator. "Hi" at (3, 4) gives "Hi, Arial 9 0, 3 4, #FF000000".
void LRecordingRenderer::DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                                  const ColorT& color) {
  Record("DrawText", std::string(text.ToUTF8().GetData()) + ", " + Text(font) + ", " + Text(position) + ", " +
                         Text(color),
         font.Get());
}

void LRecordingRenderer::DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) {
  Record("DrawRect", Text(rect) + ", " + Text(color) + ", " + Number(lineWidth));
}

// The rectangle is in local coordinates. Add the entry's translation for the place in the window:
// (1, 1) under a translation of (10, 10) lands at (11, 11).
void LRecordingRenderer::FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) {
  Record("FillRect", Text(rect) + ", " + Text(color) + Flag(blend, "blend"));
}

// The base splits this into FillRect and DrawRect for the visible colours, so those entries follow
// this one. A test that counts fills sees them as well.
void LRecordingRenderer::FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame,
                                          float frameWidth) {
  Record("FillAndFrameRect", Text(rect) + ", " + Text(fill) + ", " + Text(frame) + ", " + Number(frameWidth));
  LRenderer::FillAndFrameRect(rect, fill, frame, frameWidth);
}

void LRecordingRenderer::DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset,
                                           bool useCache) {
  Record("DrawColorRectList",
         std::to_string(list.GetCount()) + " rects, " + Text(offset) + Flag(useCache, "cached"), &list);
}

void LRecordingRenderer::DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color,
                                  float lineWidth) {
  Record("DrawLine", Text(from) + ", " + Text(to) + ", " + Text(color) + ", " + Number(lineWidth));
}

// Shared by the four polyline and polygon calls, which differ only in name. The points are not
// copied; the text holds their count, and the object is the address of the caller's line.
void LRecordingRenderer::RecordShape(const char* name, const PolylineT<float>& line, const ColorT& color,
                                     const PointT<float>& offset, const PointT<float>& scale, bool keepCached) {
  Record(name,
         std::to_string(line.GetCount()) + " points, " + Text(color) + ", " + Text(offset) + ", " + Text(scale) +
             Flag(keepCached, "cached"),
         &line);
}

void LRecordingRenderer::DrawLineSegments(const PolylineT<float>& line, const ColorT& color,
                                          const PointT<float>& offset, const PointT<float>& scale, bool keepCached) {
  RecordShape("DrawLineSegments", line, color, offset, scale, keepCached);
}

void LRecordingRenderer::DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                      const PointT<float>& scale, bool keepCached) {
  RecordShape("DrawPolyline", line, color, offset, scale, keepCached);
}

void LRecordingRenderer::DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                     const PointT<float>& scale, bool keepCached) {
  RecordShape("DrawPolygon", line, color, offset, scale, keepCached);
}

void LRecordingRenderer::FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                     const PointT<float>& scale, bool keepCached) {
  RecordShape("FillPolygon", line, color, offset, scale, keepCached);
}

void LRecordingRenderer::DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination,
                                    ResizeType resize) {
  Record("DrawBitmap",
         std::string(bitmap ? "bitmap" : "null") + ", " + Text(destination) + ", " +
             std::to_string(static_cast<std::int32_t>(resize)),
         bitmap.Get());
}

// A foreign source wins over the result set for blits. A null source is not foreign and gets
// m_blitResult.
PXRESULT LRecordingRenderer::BlitContextRect(const RCPtr<LRenderContextInfo>& source,
                                             const PointT<LONG>& destination, const RectT<LONG>& sourceRect) {
  Record("BlitContextRect", ContextText(source.Get()) + ", " + Text(destination) + ", " + Text(sourceRect),
         source.Get());
  return IsForeign(source) ? E_INVALIDARG : m_blitResult;
}

PXRESULT LRecordingRenderer::BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) {
  Record("BlitContext", ContextText(source.Get()) + ", " + Text(offset), source.Get());
  return IsForeign(source) ? E_INVALIDARG : m_blitResult;
}

void LRecordingRenderer::PushTranslation(const PointT<double>& offset) {
  Record("PushTranslation", Text(offset));
  LRenderer::PushTranslation(offset);
}

// The base's own calls follow this entry. With intersect it calls SetClipRect before Translate,
// otherwise Translate before SetClipRect. The text tells only whether a stencil was given; which
// one is in the object.
void LRecordingRenderer::PushClip(const RectT<double>& origin, const RectT<double>& clip,
                                  const RCPtr<LStencil>& stencil, bool intersect) {
  Record("PushClip", Text(origin) + ", " + Text(clip) + ", " + (stencil ? "stencil" : "null") +
                         Flag(intersect, "intersect"),
         stencil.Get());
  LRenderer::PushClip(origin, clip, stencil, intersect);
}

void LRecordingRenderer::PushState() {
  Record("PushState", "");
  LRenderer::PushState();
}

// The entry holds the state being left. The base's restoring calls of Translate, SetClipRect and
// SetStencil come after it.
void LRecordingRenderer::PopState() {
  Record("PopState", "");
  LRenderer::PopState();
}

// The argument is relative to the translation stored in the same entry, which during an
// intersecting PushClip is still the old one.
void LRecordingRenderer::SetClipRect(const RectT<double>& clip) {
  Record("SetClipRect", Text(clip));
  LRenderer::SetClipRect(clip);
}

void LRecordingRenderer::Translate(const PointT<double>& delta) {
  Record("Translate", Text(delta));
  LRenderer::Translate(delta);
}

}  // namespace PX
