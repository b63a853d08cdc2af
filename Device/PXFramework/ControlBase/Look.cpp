/*
 * Builds the visual parts of a look from its descriptor, places them for a given size and paints
 * them. Initialize fetches the parts and SetSize computes the rectangles; m_parts and m_partRects
 * run in parallel, one entry for each non-client part of the descriptor. Draw paints the
 * non-client parts, DrawClient the client part with its overlay, and DrawLabelText the text. All
 * three cut the update region with the look's own clip region and paint piece by piece under a
 * pushed clip. Coordinates are relative to the look's corner, while the update region is in window
 * pixels.
 */
#include "ControlBase/Look.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Renderer/Renderer.h"

namespace PX {

namespace {

constexpr const char* kLookSource = "ControlBase\\Look.cpp";
// The colour reported where the look has no client part and nothing else shows; its alpha byte is
// zero.
constexpr std::uint32_t kLookNothing = 0x00FFFFFF;
// Extents at or below this are no area.
constexpr double kMinExtent = 2.220446049250313e-16;
// Whole numbers up to this size are exact in a float; larger extents are cut to it.
constexpr float kLookFloatLimit = 8388608.0f;  // 2^23

float ClampSize(LONG v) { return std::clamp(static_cast<float>(v), -kLookFloatLimit, kLookFloatLimit); }

// Pushes a clip for its scope and pops it at the end, whatever leaves the scope.
class ScopedClip {
 public:
  ScopedClip(LRenderer& renderer, const RectT<double>& origin, const RectT<double>& clip) : m_renderer(renderer) {
    m_renderer.PushClip(origin, clip, nullptr, true);
  }
  ~ScopedClip() { m_renderer.PopState(); }
  // A copy would pop the renderer's state a second time.
  ScopedClip(const ScopedClip&) = delete;
  ScopedClip& operator=(const ScopedClip&) = delete;

 private:
  LRenderer& m_renderer;
};

// Returns a copy, so a caller keeps the translation and clip as they were before it pushed its own
// clips.
RenderState CurrentState(LRenderer& renderer) {
  const LRenderContextInfo* context = renderer.GetCurrentContext();
  return context != nullptr ? context->GetState() : RenderState();
}

// Whether two rectangles overlap with some area on both axes.
bool RectsOverlap(const RectT<double>& a, const RectT<double>& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The piece of one update rectangle (window pixels) that falls into target
// (look coordinates) and into the renderer's clip; false when there is none.
bool PieceOf(const RegionNode& node, const PointT<double>& translation, const RectT<double>& clip,
             const RectT<double>& target, RectT<double>& piece) {
  // The node is widened to double before subtracting, so the extent cannot overflow. With a
  // translation of (100, 50), a node from 110 to 130 across becomes x 10, width 20.
  const RectT<double> update{node.left - translation.x, node.top - translation.y,
                             static_cast<double>(node.right) - node.left, static_cast<double>(node.bottom) - node.top};
  RectT<double>::Intersect(piece, update, target);
  // The clip only rejects a piece that lies wholly outside it; the piece itself is not cut to the
  // clip.
  return piece.width > kMinExtent && piece.height > kMinExtent && RectsOverlap(piece, clip);
}

bool IsFlatColour(const LVisualPartDescriptor& part) {
  // A missing colorizer passes as flat here, and DrawLabelText then paints nothing for it.
  return part.Image.IsEmpty() && part.Mask.IsEmpty() &&
         (part.Colorizer == nullptr || part.Colorizer->colorType == LColorizer::kSolid);
}

}  // namespace

RCPtr<LLook> LLook::Create(const ConstRCPtr<LLookDescriptor>& descriptor, bool wrap) {
  RCPtr<LLook> look(new LLook);
  look->Initialize(descriptor, wrap);
  return look;
}

PXRESULT LLook::Initialize(const ConstRCPtr<LLookDescriptor>& descriptor, bool wrap) {
  const LVisualPartDescriptor* foreground = descriptor != nullptr ? descriptor->TextForegroundPart.Get() : nullptr;
  // This check comes before the first member is written, so a refused descriptor leaves the look
  // as it was.
  if (foreground != nullptr && !IsFlatColour(*foreground)) {
    // Text is painted in one colour; an image or a gradient cannot give it.
    const std::string detail = "Text foreground part " + std::string(foreground->Name.ToUTF8().GetData()) +
                               " of look " + std::string(descriptor->GetName().ToUTF8().GetData()) +
                               " is not a solid colour";
    ThrowError<std::domain_error>({"PX::LLook::Initialize", kLookSource, 61}, detail.c_str());
  }
  m_descriptor = descriptor;
  m_textForeground = foreground != nullptr ? const_cast<LVisualPartDescriptor*>(foreground)->GetVisualPart() : nullptr;
  if (descriptor == nullptr || !descriptor->HasTextProperties) {
    m_text = nullptr;
  } else {
    // A text block that exists already is kept, so its text and font survive a new descriptor;
    // only wrapping and alignment are set again.
    if (m_text == nullptr) m_text = LFontText::Create(WString(), nullptr);
    m_text->SetWrap(wrap);
    m_text->SetAlignment(descriptor->TextHAlign, descriptor->TextVAlign);
  }
  m_clientPart = descriptor != nullptr && descriptor->GetClientPart() != nullptr
                     ? descriptor->GetClientPart()->GetVisualPart()
                     : nullptr;
  const std::uint32_t count = descriptor != nullptr ? descriptor->GetNonClientParts().GetCount() : 0;
  m_partRects.assign(count, RectT<LONG>());
  m_parts.assign(count, nullptr);
  // Built now, so that a part that cannot be built fails the look's
  // creation rather than every later layout.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (const RCPtr<LDockedPart>& docked = descriptor->GetNonClientParts().GetAt(i)) m_parts[i] = docked->GetVisualPart();
  }
  const std::int32_t width = m_width;
  const std::int32_t height = m_height;
  // SetSize returns at once for an unchanged size. Clearing the stored size makes it lay out the
  // new parts at the old non-zero size.
  m_width = 0;
  m_height = 0;
  SetSize(width, height);
  return S_OK;
}

bool LLook::SetSize(std::int32_t width, std::int32_t height) {
  if (width == m_width && height == m_height) return true;
  m_width = width;
  m_height = height;
  // Offsets are added to the size in 64 bits, where sums of 32-bit values have room.
  const std::int64_t W = width;
  const std::int64_t H = height;
  auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
    // The bounds are put in order because std::clamp needs the lower one first, and a negative
    // size turns the range 0 to W round.
    return static_cast<LONG>(std::clamp(v, std::min(lo, hi), std::max(lo, hi)));
  };
  const LDockedPart* client = m_descriptor != nullptr ? m_descriptor->GetClientPart().Get() : nullptr;
  if (client == nullptr) {
    // No client part: the whole control is the client area.
    m_clientRect = {0, 0, static_cast<LONG>(std::max<std::int64_t>(0, W)),
                    static_cast<LONG>(std::max<std::int64_t>(0, H))};
  } else {
    const LONG x = clamp(client->OffsetLeft, 0, W);
    const LONG y = clamp(client->OffsetTop, 0, H);
    // The right and bottom offsets count from the far edges. With W 100, OffsetLeft 4 and
    // OffsetRight -6, x is 4 and the width is -6 - 4 + 100 = 90, so the area ends at 94.
    m_clientRect = {x, y, clamp(client->OffsetRight - x + W, 0, W - x), clamp(client->OffsetBottom - y + H, 0, H - y)};
  }
  // Without a descriptor m_partRects is empty, so the loop body does not run and m_descriptor is
  // not read.
  for (size_t i = 0; i < m_partRects.size(); ++i) {
    const RCPtr<LDockedPart>& docked = m_descriptor->GetNonClientParts().GetAt(static_cast<std::uint32_t>(i));
    if (docked == nullptr) continue;
    const std::uint32_t edges = docked->AnchoredEdges;
    // The docked part's own extent goes before that of the visual part it names; with neither, the
    // extent is 0.
    const std::int64_t w = docked->HasWidth ? docked->Width : (docked->Part != nullptr ? docked->Part->Width : 0);
    const std::int64_t h = docked->HasHeight ? docked->Height : (docked->Part != nullptr ? docked->Part->Height : 0);
    std::int64_t left = edges & LDockedPart::kAnchorLeft ? docked->OffsetLeft : 0;
    std::int64_t top = edges & LDockedPart::kAnchorTop ? docked->OffsetTop : 0;
    std::int64_t right = edges & LDockedPart::kAnchorRight ? W + docked->OffsetRight : W;
    std::int64_t bottom = edges & LDockedPart::kAnchorBottom ? H + docked->OffsetBottom : H;
    // A missing edge follows from the anchored one and the extent. With W 100 and w 20, a right
    // anchor at -5 gives 75 to 95. Anchors on both sides, at 3 and -5, stretch the part from 3 to
    // 95 and w is not used.
    if (!(edges & LDockedPart::kAnchorLeft)) left = right - w;
    if (!(edges & LDockedPart::kAnchorTop)) top = bottom - h;
    if (!(edges & LDockedPart::kAnchorRight)) right = left + w;
    if (!(edges & LDockedPart::kAnchorBottom)) bottom = top + h;
    // With no anchor on the axis the part is centred, replacing the values above: W 100 and w 20
    // give 40 to 60. A part larger than the look sticks out on both sides.
    if (!(edges & (LDockedPart::kAnchorLeft | LDockedPart::kAnchorRight))) {
      left = (W - w) / 2;
      right = left + w;
    }
    if (!(edges & (LDockedPart::kAnchorTop | LDockedPart::kAnchorBottom))) {
      top = (H - h) / 2;
      bottom = top + h;
    }
    auto narrow = [](std::int64_t v) { return static_cast<LONG>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
    m_partRects[i] = {narrow(left), narrow(top), narrow(right - left), narrow(bottom - top)};
    // Fetched again at each change of size, so m_parts holds what the docked part gives now.
    m_parts[i] = docked->GetVisualPart();
  }
  if (m_text != nullptr) {
    // Initialize keeps a text block only for a descriptor with text properties, so m_descriptor is
    // not null here.
    const LLookDescriptor& d = *m_descriptor;
    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);
    // Each text edge is a fixed offset plus a share of the size. With width 100, a left edge of 4
    // + 0 * 100 and a right edge of -4 + 1 * 100 give a text area from 4 to 96, 92 wide.
    const float textLeft = static_cast<float>(d.TextLeftAbs) + d.TextLeftRel * fw;
    const float textTop = static_cast<float>(d.TextTopAbs) + d.TextTopRel * fh;
    m_text->SetArea(RoundToLong(static_cast<float>(d.TextRightAbs) + d.TextRightRel * fw - textLeft),
                    RoundToLong(static_cast<float>(d.TextBottomAbs) + d.TextBottomRel * fh - textTop));
    // The origin drops its fraction, whereas the area above is rounded. The clamp keeps the cast
    // within 32 bits.
    m_textOrigin = {static_cast<LONG>(std::clamp(textLeft, -2147483648.0f, 2147483520.0f)),
                    static_cast<LONG>(std::clamp(textTop, -2147483648.0f, 2147483520.0f))};
  }
  return true;
}

const RectRegion& LLook::EffectiveRegion(const RectRegion& region, const PointT<double>& translation,
                                         RectRegion& scratch) const {
  // Without a clip region the caller's region is returned itself; otherwise the result refers to
  // scratch, which must start empty and outlive its use.
  if (m_clipRegion.IsEmpty()) return region;
  scratch.Append(m_clipRegion);
  // The clip region is kept in look coordinates and has to move to window pixels before it can be
  // cut with the update region.
  scratch.Offset(static_cast<std::int32_t>(std::clamp(translation.x, -2147483648.0, 2147483647.0)),
                 static_cast<std::int32_t>(std::clamp(translation.y, -2147483648.0, 2147483647.0)));
  scratch.Intersect(region);
  scratch.Coalesce();
  return scratch;
}

PXRESULT LLook::DrawInto(LRenderer& renderer, const RectRegion& region, const RectT<LONG>& target, LVisualPart* part,
                         LVisualPart* over) {
  if (part == nullptr && over == nullptr) return S_OK;
  // Read once before the loop, so all pieces are mapped with the same translation although clips
  // are pushed in between.
  const RenderState state = CurrentState(renderer);
  RectRegion scratch;
  const RectRegion& effective = EffectiveRegion(region, state.translation, scratch);
  const RectT<double> targetD = target.ToDouble();
  PXRESULT result = S_OK;
  for (const RegionNode* node = effective.GetFirstNode(); node != nullptr; node = node->next) {
    RectT<double> piece;
    if (!PieceOf(*node, state.translation, state.clip, targetD, piece)) continue;
    ScopedClip clip(renderer, targetD, piece);
    // The part is drawn at the full size of the target and the clip cuts out the piece, so a
    // partial repaint scales the picture like a full one. A failed draw is remembered in the
    // result, but the remaining pieces are still painted.
    if (part != nullptr && part->Draw(renderer, ClampSize(target.width), ClampSize(target.height)) != 0) result = 1;
    if (over != nullptr && over->Draw(renderer, ClampSize(target.width), ClampSize(target.height)) != 0) result = 1;
  }
  return result;
}

PXRESULT LLook::Draw(LRenderer& renderer, const RectRegion& region) {
  PXRESULT result = S_OK;
  // Painted in index order, so where parts overlap a later one covers an earlier one.
  for (size_t i = 0; i < m_parts.size(); ++i) {
    if (m_parts[i] == nullptr) continue;
    if (DrawInto(renderer, region, m_partRects[i], m_parts[i].Get(), nullptr) != 0) result = 1;
  }
  return result;
}

PXRESULT LLook::DrawClient(LRenderer& renderer, const RectRegion& region) {
  // The replace flag counts only while an overlay is set; once it is taken away the client part
  // shows again.
  LVisualPart* client = m_clientOverlay != nullptr && m_overlayReplacesClient ? nullptr : m_clientPart.Get();
  return DrawInto(renderer, region, m_clientRect, client, m_clientOverlay.Get());
}

PXRESULT LLook::DrawLabelText(LRenderer& renderer, const RectRegion& region, const PointT<double>& textOffset) {
  // 1 means the look has no text block; any other outcome is S_OK, even when nothing was painted.
  if (m_text == nullptr) return 1;
  const RenderState state = CurrentState(renderer);
  RectRegion scratch;
  const RectRegion& effective = EffectiveRegion(region, state.translation, scratch);
  const RectT<double> textRect{static_cast<double>(m_textOrigin.x), static_cast<double>(m_textOrigin.y),
                               static_cast<double>(m_text->GetAreaWidth()),
                               static_cast<double>(m_text->GetAreaHeight())};
  const RectT<double> whole{0, 0, static_cast<double>(m_width), static_cast<double>(m_height)};
  for (const RegionNode* node = effective.GetFirstNode(); node != nullptr; node = node->next) {
    RectT<double> piece;
    if (!PieceOf(*node, state.translation, state.clip, textRect, piece)) continue;
    ScopedClip lookClip(renderer, whole, piece);
    // Initialize admits flat colours only; a part without a colorizer paints no text.
    if (m_textForeground == nullptr || m_textForeground->GetBitmap() != nullptr ||
        m_textForeground->GetColorizer() == nullptr) {
      continue;
    }
    // Moves the origin to the text area's corner, to which the line rectangles are relative, and
    // cuts off overflowing lines. It is popped before lookClip, as C++ destroys locals in reverse
    // order.
    ScopedClip textClip(renderer, textRect, textRect);
    ColorT colour;
    colour.SetARGB(m_textForeground->GetColorAtPoint(0, 0));
    // This call lays the text out when needed; GetLine and GetLineRect below only read the result.
    const std::int32_t lines = m_text->GetLineCount();
    for (std::int32_t i = 0; i < lines; ++i) {
      const RectT<float> line = m_text->GetLineRect(i);
      // The offset scrolls the text against its direction: a line at x 10 with an offset of 4 is
      // drawn at 6.
      const PointT<double> at{line.x - textOffset.x, line.y - textOffset.y};
      renderer.DrawText(m_text->GetLine(i), m_text->GetFont(), at.Round(), colour);
    }
  }
  return S_OK;
}

std::uint32_t LLook::GetColorAtPoint(std::int32_t x, std::int32_t y) const {
  for (size_t i = 0; i < m_parts.size(); ++i) {
    if (m_parts[i] == nullptr) continue;
    const RectT<LONG>& r = m_partRects[i];
    // The part is asked in its own coordinates. The subtraction runs in 64 bits, so distant points
    // cannot overflow it.
    const std::uint32_t c = m_parts[i]->GetColorAtPointScaled(static_cast<float>(std::int64_t{x} - r.x),
                                                              static_cast<float>(std::int64_t{y} - r.y),
                                                              ClampSize(r.width), ClampSize(r.height));
    // A fully transparent colour lets the search go on, to the next part, then the overlay, then
    // the client part, whose colour is returned whatever its alpha.
    if ((c >> 24) != 0) return c;
  }
  const float cx = static_cast<float>(std::int64_t{x} - m_clientRect.x);
  const float cy = static_cast<float>(std::int64_t{y} - m_clientRect.y);
  const float cw = ClampSize(m_clientRect.width);
  const float ch = ClampSize(m_clientRect.height);
  if (m_clientOverlay != nullptr) {
    const std::uint32_t c = m_clientOverlay->GetColorAtPointScaled(cx, cy, cw, ch);
    if ((c >> 24) != 0) return c;
  }
  if (m_clientPart != nullptr) return m_clientPart->GetColorAtPointScaled(cx, cy, cw, ch);
  return kLookNothing;
}

PXRESULT LLook::SetClientOverlay(const RCPtr<LBitmap>& bitmap, std::int32_t resizeType, bool replacesClient) {
  if (bitmap != nullptr) {
    // The bitmap gets a part of its own and m_clientPart is left alone, so the overlay can be
    // removed again.
    m_clientOverlay = LVisualPart::Create(WString(), bitmap, resizeType, nullptr, 1.0f, nullptr);
    m_overlayReplacesClient = replacesClient;
    return S_OK;
  }
  // 1 tells the caller that there was no overlay to remove, so it can skip the repaint.
  if (m_clientOverlay == nullptr) return 1;
  m_clientOverlay = nullptr;
  return S_OK;
}

PXRESULT LLook::SetClientOverlay(const RCPtr<LVisualPart>& part, bool replacesClient) {
  if (part != nullptr) {
    // The look shares this part with the caller instead of building one, as the bitmap overload
    // does.
    m_clientOverlay = part;
    m_overlayReplacesClient = replacesClient;
    return S_OK;
  }
  if (m_clientOverlay == nullptr) return 1;
  m_clientOverlay = nullptr;
  return S_OK;
}

PXRESULT LLook::SetText(const WString& text) {
  if (m_text == nullptr) return 1;
  // 1 stands for a changed text and also, above, for a look without a text block; 0 means the text
  // was the same.
  return m_text->SetText(text) != 0 ? 1 : 0;
}

PXRESULT LLook::SetFont(const RCPtr<LFont>& font) {
  if (m_text == nullptr) return 1;
  // 0 means a font of equal value, yet the text block has stored the new object.
  return m_text->SetFont(font) != 0 ? 1 : 0;
}

}  // namespace PX
