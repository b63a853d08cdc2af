// Composite scenes compared with golden pictures (tests/golden): a panel,
// a stack of nested clips and a text sample.
#include <gtest/gtest.h>

#include "GdiFixture.h"
#include "Renderer/Font.h"

namespace PX {
namespace {

// The scenes go through the window rather than an offscreen target, so what is compared has been
// both drawn and presented.
class GDIRendererScene : public GdiTesting::GdiRendererTest {
 protected:
  // Renders into the window through a context whose whole client area is dirty.
  template <class F>
  GdiTesting::Image Paint(F draw) {
    RCPtr<LRenderContextInfo> context;
    EXPECT_EQ(renderer_->InitRenderContextInfo({0, 0, kWidth, kHeight}, window_, false, context), S_OK);
    // Only dirty rectangles are presented when the pass finishes. With an empty region the drawing
    // would stay in the back surface and Window() would not show it.
    context->GetUpdateRegion().AddRect({0, 0, kWidth, kHeight});
    renderer_->RenderStart(context);
    // The callback has to run between start and finish, while the context is the current one;
    // DrawBitmap, for one, throws without it.
    draw();
    renderer_->RenderFinish(context);
    return Window();
  }
};

TEST_F(GDIRendererScene, Panel) {
  RCPtr<LBitmap> art = CoordinateCoded(24, 24);
  // Shown 1:1 at 12 x 12 in the cells below; tiled over 60 x 6 it gives five tiles across, cut to
  // their upper half.
  RCPtr<LBitmap> knob = art->CreateSubBitmap(4, 4, 12, 12);
  RCPtr<LFont> font(new LFont(u"DejaVu Sans", 7, 0));
  const PointT<float> wave[] = {{0, 6}, {6, 0}, {12, 10}, {18, 2}, {24, 6}};
  PolylineT<float> line;
  line.SetPoints(wave, 5);
  ExpectMatchesGolden(Paint([&] {
                        renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF303438), true);
                        for (int i = 0; i < 3; ++i) {
                          // The clip lives for one turn of the loop, so the next one counts from
                          // the window's origin again. The cells start at x = 2, 22 and 42, two
                          // pixels apart.
                          CAutoClip clip(RCPtr<LRenderer>(renderer_.Get()),
                                         ClipParams::Clip({2.0 + i * 20, 2, 18, 22}, {2.0 + i * 20, 2, 18, 22}));
                          renderer_->FillAndFrameRect({0, 0, 18, 22}, ColorT::FromARGB(0xFF50565C),
                                                      ColorT::FromARGB(0xFFB4B4B4), 1);
                          renderer_->DrawBitmap(knob, {3, 2, 12, 12}, ResizeType::Stretch);
                          renderer_->DrawText(u"Ch", font, {3, 14}, ColorT::FromARGB(0xFFFFFFFF));
                        }
                        renderer_->DrawBitmap(knob, {2, 26, 60, 6}, ResizeType::Tile);
                        renderer_->DrawPolyline(line, ColorT::FromARGB(0xFF40E080), {30, 34}, {1, 1}, true);
                        renderer_->DrawLine({2, 46}, {60, 40}, ColorT::FromARGB(0xFFFFC000), 2);
                        renderer_->FillPolygon(line, ColorT::FromARGB(0x8040E080), {2, 34}, {1, 1}, false);
                      }),
                      "panel");
}

TEST_F(GDIRendererScene, NestedClips) {
  ExpectMatchesGolden(Paint([&] {
                        renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
                        RCPtr<LRenderer> r(renderer_.Get());
                        CAutoClip outer(r, ClipParams::Clip({4, 4, 56, 40}, {4, 4, 56, 40}));
                        renderer_->FillRect({0, 0, 100, 100}, ColorT::FromARGB(0xFF202080), true);
                        {
                          CAutoClip middle(r, ClipParams::Clip({8, 6, 50, 20}, {8, 6, 50, 20}));
                          renderer_->FillRect({0, 0, 100, 100}, ColorT::FromARGB(0xFF208020), true);
                          // Counted from the middle clip, the origin is (4 + 8 + 30, 4 + 6 + 4) =
                          // (42, 14). Both clips around it still cut it, so it ends at x = 60 and
                          // y = 30.
                          CAutoClip inner(r, ClipParams::Clip({30, 4, 40, 40}, {30, 4, 40, 40}));
                          // Starts left of and above the origin, so the clip has to cut it. Alpha
                          // C0 lets about a quarter of the green through.
                          renderer_->FillRect({-5, -5, 100, 100}, ColorT::FromARGB(0xC0FF4040), true);
                          renderer_->DrawRect({0, 0, 8, 8}, ColorT::FromARGB(0xFFFFFFFF), 1);
                        }
                        // Middle and inner ended with their block, so this counts from the outer
                        // clip: (14.5, 29.4) before rounding.
                        CAutoClip moved(r, ClipParams::Translation({10.5, 25.4}));
                        renderer_->FillRect({0, 0, 6, 6}, ColorT::FromARGB(0xFFFFFF00), true);
                      }),
                      "nested-clips");
}

TEST_F(GDIRendererScene, TextSample) {
  RCPtr<LFont> small(new LFont(u"DejaVu Sans", 8, 0));
  RCPtr<LFont> bold(new LFont(u"DejaVu Sans", 11, 1));
  RCPtr<LFont> serif(new LFont(u"DejaVu Serif", 10, 2));
  ExpectMatchesGolden(Paint([&] {
                        renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFFFFFFFF), true);
                        renderer_->DrawText(u"Gain -3.5 dB", small, {2, 2}, ColorT::FromARGB(0xFF000000));
                        renderer_->DrawText(u"Tessaro", bold, {2, 16}, ColorT::FromARGB(0xFF2050A0));
                        renderer_->DrawText(u"Äpfel", serif, {2, 32}, ColorT::FromARGB(0xFFA02020));
                      }),
                      "text-sample");
}

}  // namespace
}  // namespace PX
