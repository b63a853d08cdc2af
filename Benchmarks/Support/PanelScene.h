// The typical panel frame the renderer benchmarks draw, at 640 x 480: 60
// controls, each a framed face with two skin bitmaps (sub-bitmaps of one
// skin image, drawn at stable sizes, stretched and tiled) inside its own
// clip and an inner clip, and 30 text labels inside a clip each: 150 clip
// pushes and pops in all. Any renderer draws it; only what meets the dirty
// rectangle is drawn.
#pragma once

#include <string>
#include <vector>

#include "Renderer/Font.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/Bitmap.h"

namespace PanelScene {

using namespace PX;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kControls = 60;
constexpr int kLabels = 30;

struct Control {
  RectT<LONG> bounds;  // in window pixels
  RectT<LONG> face;    // stretched skin part, local
  RectT<LONG> strip;   // tiled skin part, local
};

inline std::vector<Control> Controls() {
  std::vector<Control> controls;
  for (int i = 0; i < kControls; ++i) {
    const int col = i % 10, row = i / 10;
    controls.push_back({{col * 64 + 2, row * 70 + 2, 60, 52}, {6, 4, 48, 32}, {4, 40, 52, 8}});
  }
  return controls;
}

inline RectT<LONG> LabelBounds(int i) { return {(i % 10) * 64 + 4, 424 + (i / 10) * 18, 58, 16}; }

inline bool Meets(const RectT<LONG>& a, const RectT<LONG>& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// What the panel draws with; GDI+ must be started before it is made.
struct Art {
  Art() {
    skin = LBitmap::CreateFilledBitmap(128, 128, ColorT());
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        GdipBitmapSetPixel(skin->GetHandle(), x, y, 0xFF000000u | (x * 2) << 16 | (y * 2) << 8 | ((x ^ y) & 0xff));
    face = skin->CreateSubBitmap(0, 0, 64, 48);
    strip = skin->CreateSubBitmap(64, 64, 16, 8);
    font = LFont::Create(u"DejaVu Sans", 8, 0);
    for (int i = 0; i < kLabels; ++i) labels.push_back(u"Label " + std::u16string(1, static_cast<char16_t>(u'A' + i)));
  }
  RCPtr<LBitmap> skin, face, strip;
  RCPtr<LFont> font;
  std::vector<std::u16string> labels;
};

// Draws the controls and labels that meet dirty, inside a clip of it.
inline void Draw(LRenderer& renderer, const Art& art, const RectT<LONG>& dirty) {
  RCPtr<LRenderer> r(&renderer);
  // The whole window is the origin (no translation); the dirty rectangle clips.
  CAutoClip all(r, ClipParams::Clip({0, 0, kWidth, kHeight}, RectT<LONG>{dirty}.ToDouble(), false));
  renderer.FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF303438), true);
  for (const Control& c : Controls()) {
    if (!Meets(c.bounds, dirty)) continue;
    const RectT<double> b = c.bounds.ToDouble();
    CAutoClip clip(r, ClipParams::Clip(b, {b.x, b.y, b.width, b.height}));
    renderer.FillAndFrameRect({0, 0, c.bounds.width, c.bounds.height}, ColorT::FromARGB(0xFF50565C),
                              ColorT::FromARGB(0xFFB4B4B4), 1);
    {
      const RectT<double> inner{4, 2, 52, 46};
      CAutoClip clipInner(r, ClipParams::Clip(inner, inner));
      renderer.DrawBitmap(art.face, {c.face.x - 4, c.face.y - 2, c.face.width, c.face.height}, ResizeType::Stretch);
    }
    renderer.DrawBitmap(art.strip, c.strip, ResizeType::Tile);
  }
  for (int i = 0; i < kLabels; ++i) {
    const RectT<LONG> lb = LabelBounds(i);
    if (!Meets(lb, dirty)) continue;
    const RectT<double> b = lb.ToDouble();
    CAutoClip clip(r, ClipParams::Clip(b, b));
    renderer.DrawText(art.labels[i].c_str(), art.font, {2, 2}, ColorT::FromARGB(0xFFFFFFFF));
  }
}

}  // namespace PanelScene
