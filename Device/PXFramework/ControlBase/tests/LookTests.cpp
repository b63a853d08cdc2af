// Looks: where the client and non-client parts go, what is drawn under the
// update and clip regions, the label text and its colour, the colour under a
// point, refused text foregrounds; then the test skin drawn through GDI+,
// its pixels against the looks' own hit colours, and written out as
// pictures for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ControlBase/ControlFactory.h"
#include "ControlBase/Look.h"
#include "GdiCanvas.h"
#include "LibLoaderApi.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "SkinTestSupport.h"
#include "TestSkin.h"

namespace PX {
namespace {

// Leaves the colour type at its default, which a look accepts as a text foreground; the refusal
// test turns one into a gradient.
RCPtr<LColorizer> Solid(std::uint32_t argb) {
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->color = ColorT::FromARGB(argb);
  return colorizer;
}

// Width and height are the part's own size. They count in a direction where the part is not held
// at both edges; between two anchored edges the offsets decide.
RCPtr<LVisualPartDescriptor> ColourPart(const char16_t* name, std::uint32_t argb, int width, int height) {
  return LVisualPartDescriptor::MakeColorPart(name, kResizeStretch, Solid(argb), width, height, 1.0f, {});
}

// Offsets are added to the edge they belong to, so right and bottom ones are negative to move
// inwards: -13 on the right stops 13 pixels short of the look's edge.
ConstRCPtr<LDockedPart> Docked(const RCPtr<LVisualPartDescriptor>& part, std::uint32_t edges, int left, int top,
                               int right, int bottom) {
  LDockedPart::Placement p;
  p.AnchoredEdges = edges;
  p.OffsetLeft = left, p.OffsetTop = top, p.OffsetRight = right, p.OffsetBottom = bottom;
  return ConstRCPtr<LDockedPart>(new LDockedPart(part.Get(), p));
}

constexpr std::uint32_t kLeft = LDockedPart::kAnchorLeft, kTop = LDockedPart::kAnchorTop,
                        kRight = LDockedPart::kAnchorRight, kAll = LDockedPart::kAnchorAll;

// The combo of the example: caps of 4 and 13 at the ends, the client between.
RCPtr<LLookDescriptor> Combo() {
  RCPtr<LLookDescriptor> d(new LLookDescriptor(u"combo"));
  d->SetClientPart(Docked(ColourPart(u"well", 0xFF202020, 4, 4), kAll, 4, 0, -13, 0));
  // The order of adding gives the index for GetPartRect: the left cap is 0, the right one 1.
  // Neither is anchored at the bottom, so both stay 20 tall in a taller look.
  d->AddNonClientPart(Docked(ColourPart(u"capL", 0xFF0000FF, 4, 20), kLeft | kTop, 0, 0, 0, 0));
  d->AddNonClientPart(Docked(ColourPart(u"capR", 0xFF00FF00, 13, 20), kTop | kRight, 0, 0, 0, 0));
  return d;
}

// The last two numbers are width and height, not the right and bottom edges.
std::string Text(const RectT<LONG>& r) {
  return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

TEST(LookPlacement, PlacesCapsByTheirEdgesAndTheClientBetween) {
  RCPtr<LLook> look = LLook::Create(Combo().Get(), false);
  look->SetSize(100, 24);
  EXPECT_EQ(Text(look->GetPartRect(0)), "0 0 4 20");
  // 100 - 13 = 87. The client below runs from 4 to that same edge, 83 wide, and fills the height
  // of 24 where the caps stop at 20.
  EXPECT_EQ(Text(look->GetPartRect(1)), "87 0 13 20");
  EXPECT_EQ(Text(look->GetClientRect()), "4 0 83 24");
}

TEST(LookPlacement, CentresUnanchoredPartsClampsTheClientAndDefaultsItToTheWhole) {
  // In a look of 31, offsets 3 and -3 leave 31 - 6 = 25. A left offset of 40 is held at 31, and a
  // right edge that falls before the left one (31 - 20 = 11 against 20) gives width 0 at the left
  // edge, never a negative width.
  const struct {
    const char* name;
    std::int32_t clientLeft, clientTop, clientRight, clientBottom;
    bool hasClient;
    std::string client;
  } cases[] = {
      {"offsets inside", 3, 2, -3, -2, true, "3 2 25 27"},
      {"offsets beyond the look", 40, 40, -40, -40, true, "31 31 0 0"},
      {"a right offset past the left one", 20, 0, -20, 0, true, "20 0 0 31"},
      {"no client part: the whole look", 0, 0, 0, 0, false, "0 0 31 31"},
  };
  for (const auto& c : cases) {
    RCPtr<LLookDescriptor> d(new LLookDescriptor(u"l"));
    // Without a client part none is set at all, which is a different case from one with zero
    // offsets.
    if (c.hasClient) {
      d->SetClientPart(Docked(ColourPart(u"c", 0xFF000000, 1, 1), kAll, c.clientLeft, c.clientTop, c.clientRight,
                              c.clientBottom));
    }
    d->AddNonClientPart(Docked(ColourPart(u"dot", 0xFFFFFFFF, 10, 6), 0, 0, 0, 0, 0));
    RCPtr<LLook> look = LLook::Create(d.Get(), false);
    look->SetSize(31, 31);
    EXPECT_EQ(Text(look->GetClientRect()), c.client) << c.name;
    // The unanchored dot does not depend on the client. Its halves are rounded down: (31 - 10) / 2
    // = 10 and (31 - 6) / 2 = 12.
    EXPECT_EQ(Text(look->GetPartRect(0)), "10 12 10 6") << c.name;
  }
}

TEST(LookPlacement, ANewLookWaitsForItsSizeAndAnInitialisedOneKeepsIt) {
  RCPtr<LLook> look = LLook::Create(Combo().Get(), false);
  EXPECT_EQ(Text(look->GetPartRect(1)), "0 0 0 0");
  look->SetSize(60, 20);
  // Initializing again places the parts at once for the size already set: 60 - 13 = 47, with no
  // second SetSize.
  look->Initialize(Combo().Get(), false);
  EXPECT_EQ(Text(look->GetPartRect(1)), "47 0 13 20");
}

class LookDrawing : public ::testing::Test {
 protected:
  // Opens one render pass that lasts for the whole test and is finished in TearDown, so the tests
  // can draw without a start of their own.
  void SetUp() override {
    renderer_ = new LRecordingRenderer;
    renderer_->InitRenderContextInfo({0, 0, 200, 100}, nullptr, false, context_);
    renderer_->RenderStart(context_);
  }
  void TearDown() override { renderer_->RenderFinish(context_); }

  // Returns the calls since the last time and clears them, so each expectation sees just the
  // drawing that came before it. State and transform calls are left out; clips stay in, because
  // they show how far a part was allowed to draw.
  std::vector<std::string> Drawn() {
    std::vector<std::string> out;
    for (const RecordedCall& call : renderer_->GetCalls()) {
      if (call.name == "FillRect" || call.name == "DrawBitmap" || call.name == "DrawText" || call.name == "PushClip") {
        out.push_back(call.ToString());
      }
    }
    renderer_->ClearCalls();
    return out;
  }

  RCPtr<LRecordingRenderer> renderer_;
  RCPtr<LRenderContextInfo> context_;
};

TEST_F(LookDrawing, DrawsEachPartWhereTheUpdateAndClipRegionsReachIt) {
  RCPtr<LLook> look = LLook::Create(Combo().Get(), false);
  look->SetSize(100, 20);
  renderer_->PushState();
  // Regions passed to Draw are in window coordinates, while the recorded clips are in the look's
  // own; this offset is the difference between the two.
  renderer_->Translate({10, 5});  // the look's corner in the window
  RectRegion dirty;
  dirty.AddRect({0, 0, 200, 100});
  look->Draw(*renderer_, dirty);
  // In each clip the first rectangle is the part's place and the second what the update region
  // leaves of it. The fill then starts at 0 0, the part's own corner.
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(0 0 4 20, 0 0 4 20, null, intersect)",
                                               "FillRect(0 0 4 20, #FF0000FF, blend)",
                                               "PushClip(87 0 13 20, 87 0 13 20, null, intersect)",
                                               "FillRect(0 0 13 20, #FF00FF00, blend)"}));
  // Only the right cap is dirty: the left one is not drawn.
  RectRegion right;
  // AddRect takes edges, not a size: left 100, top 5, right 110, bottom 10. Less the offset of 10,
  // 5 that is 90 to 100 across and 0 to 5 down, which meets just the right cap.
  right.AddRect({100, 5, 110, 10});
  look->Draw(*renderer_, right);
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(87 0 13 20, 90 0 10 5, null, intersect)",
                                               "FillRect(0 0 13 20, #FF00FF00, blend)"}));
  // A clip region of the look's own keeps everything else out.
  look->GetClipRegion().AddRect({0, 0, 2, 2});
  look->Draw(*renderer_, dirty);
  // Adds no call to the list below: the client starts at x = 4, outside the 2 x 2 clip.
  look->DrawClient(*renderer_, dirty);
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(0 0 4 20, 0 0 2 2, null, intersect)",
                                               "FillRect(0 0 4 20, #FF0000FF, blend)"}));
  renderer_->PopState();
}

TEST_F(LookDrawing, AnOverlayThatReplacesTheClientIsDrawnAloneButHitsFallBackToTheClient) {
  RCPtr<LLook> look = LLook::Create(Combo().Get(), false);
  look->SetSize(100, 20);
  RectRegion dirty;
  dirty.AddRect({0, 0, 200, 100});
  EXPECT_EQ(look->SetClientOverlay(nullptr, kResizeStretch, true), 1) << "no overlay to remove";
  // A default ColorT is transparent, which lets the test tell drawing from hit testing: the bitmap
  // is still drawn, but a point on it finds no colour.
  RCPtr<LBitmap> clear = LBitmap::CreateFilledBitmap(4, 4, ColorT());
  ASSERT_EQ(look->SetClientOverlay(clear, kResizeStretch, true), S_OK);
  look->DrawClient(*renderer_, dirty);
  // The overlay is stretched over the client's whole 83 x 20, and no fill of the well is recorded
  // beside it.
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(4 0 83 20, 4 0 83 20, null, intersect)",
                                               "DrawBitmap(bitmap, 0 0 83 20, 0)"}));
  EXPECT_EQ(look->GetColorAtPoint(50, 10), 0xFF202020u) << "the overlay is transparent there";
  EXPECT_EQ(look->SetClientOverlay(nullptr, kResizeStretch, true), S_OK);
  // With the overlay gone the well is drawn again, so replacing had not discarded the client part.
  look->DrawClient(*renderer_, dirty);
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(4 0 83 20, 4 0 83 20, null, intersect)",
                                               "FillRect(0 0 83 20, #FF202020, blend)"}));
}

TEST_F(LookDrawing, DrawsTheTextInTheForegroundsColourMovedBackByTheOffset) {
  RCPtr<LLookDescriptor> d = Combo();
  // The numbers before the colour part hold pairs of a factor of the look's size and an offset:
  // left 0 * 100 + 4 = 4, right 1 * 100 - 13 = 87, top 0 * 20 + 2 = 2, bottom 1 * 20 - 2 = 18.
  // That is the clip 4 2 83 16 below.
  d->SetTextProperties(0, 4, 1, -13, 0, 0, 2, 1, -2, 0, ColourPart(u"ink", 0xFFEEDDCC, 1, 1));
  RCPtr<LLook> look = LLook::Create(d.Get(), false);
  look->SetSize(100, 20);
  // 1 reports a changed text, 0 the same text again.
  EXPECT_EQ(look->SetText(u"Gain"), 1);
  EXPECT_EQ(look->SetText(u"Gain"), 0);
  RectRegion dirty;
  dirty.AddRect({0, 0, 200, 100});
  // The offset is subtracted from the text's position: 0 - (-0.5) is recorded as 1 and 0 - (-3) as
  // 3.
  EXPECT_EQ(look->DrawLabelText(*renderer_, dirty, {-0.5, -3}), S_OK);
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"PushClip(0 0 100 20, 4 2 83 16, null, intersect)",
                                               "PushClip(4 2 83 16, 4 2 83 16, null, intersect)",
                                               "DrawText(Gain, null, 1 3, #FFEEDDCC)"}));
  // A foreground of no extent has no colour: the text is drawn invisible.
  d->SetTextProperties(0, 4, 1, -13, 0, 0, 2, 1, -2, 0, ColourPart(u"none", 0xFFEEDDCC, 0, 0));
  // Built anew, since the changed descriptor has to reach the look through Create. The new look
  // has no text yet, hence the empty string in the recorded call.
  look = LLook::Create(d.Get(), false);
  look->SetSize(100, 20);
  look->DrawLabelText(*renderer_, dirty, {0, 0});
  EXPECT_EQ(renderer_->CallsNamed("DrawText"), (std::vector<std::string>{"DrawText(, null, 0 0, #00FFFFFF)"}));
  // No text properties: nothing to draw, and text and font go nowhere.
  look = LLook::Create(Combo().Get(), false);
  EXPECT_EQ(look->DrawLabelText(*renderer_, dirty, {0, 0}), 1);
  // Without text properties the 1 does not mean the text was taken, though it is the value a real
  // change returns too.
  EXPECT_EQ(look->SetText(u"x"), 1);
  EXPECT_EQ(look->SetFont(nullptr), 1);
}

TEST(LookRefusal, ATextForegroundThatIsNoFlatColourIsRefusedWhenTheLookIsBuilt) {
  RCPtr<LColorizer> gradient = Solid(0xFF000000);
  // Differs from an accepted foreground in its type alone; the colour stays a plain opaque black.
  gradient->colorType = LColorizer::kLinearGradient;
  const struct {
    const char* name;
    RCPtr<LVisualPartDescriptor> part;
  } cases[] = {
      {"an image", LVisualPartDescriptor::MakeBitmapPart(u"art", {u"::art.png", 0, 0, 2, 2}, kResizeStretch, nullptr,
                                                         2, 2, 1.0f, {})},
      {"a gradient", LVisualPartDescriptor::MakeColorPart(u"fade", kResizeStretch, gradient, 2, 2, 1.0f, {})},
  };
  for (const auto& c : cases) {
    RCPtr<LLookDescriptor> d(new LLookDescriptor(u"label"));
    d->SetTextProperties(0, 0, 1, 0, 0, 0, 0, 1, 0, 0, c.part);
    // Caught by hand instead of with a throw assertion because the message is checked as well. The
    // descriptor is filled outside the try: it takes the part without complaint, and the refusal
    // belongs to Create.
    try {
      LLook::Create(d.Get(), false);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const std::domain_error& e) {
      // The message has to name the look, here "label", so that a faulty skin entry can be found.
      EXPECT_NE(std::string(e.what()).find("of look label is not a solid colour"), std::string::npos) << e.what();
    }
  }
}

TEST(LookHits, AnswerTheFirstNonClientPartThenTheOverlayThenTheClient) {
  RCPtr<LLookDescriptor> d = Combo();
  // A part over the middle of the client, transparent.
  d->AddNonClientPart(Docked(ColourPart(u"glass", 0x00FF0000, 10, 10), 0, 0, 0, 0, 0));
  // The glass part lies centred at 45 to 55 across and 5 to 15 down. Being transparent it does not
  // answer for the point (50, 10), and the client's colour comes through.
  RCPtr<LLook> look = LLook::Create(d.Get(), false);
  look->SetSize(100, 20);
  // The points sit on both sides of each border. A part owns its left and top edge but not its
  // right and bottom: 3 is the cap and 4 the client, 86 the client and 87 the cap. Outside the
  // look, at x = 100 or y = 20, the answer is transparent white.
  const struct {
    std::int32_t x, y;
    std::uint32_t expected;
  } cases[] = {
      {0, 0, 0xFF0000FF},    {3, 19, 0xFF0000FF},  {4, 0, 0xFF202020}, {50, 10, 0xFF202020},
      {86, 5, 0xFF202020},   {87, 5, 0xFF00FF00},  {99, 19, 0xFF00FF00},
      {100, 5, 0x00FFFFFF},  {-1, 5, 0x00FFFFFF},  {50, 20, 0x00FFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(look->GetColorAtPoint(c.x, c.y), c.expected) << c.x << "," << c.y;
}

testing::GdiCanvas* g_canvas = nullptr;
// Dereferences g_canvas without a check, so it may be installed as a source just while g_canvas
// points to a living canvas.
RCPtr<LMeasurementRenderer> CanvasMeasurer() { return &g_canvas->Renderer(); }

// The test skin, loaded and drawn for real.
class TestSkinLooks : public ::testing::Test {
 protected:
  void SetUp() override {
    canvasGuard_ = std::make_unique<testing::GdiCanvas>(1, 1);  // GDI+ started for the artwork
    Win32Resources::RemoveAll();
    factory_ = new LControlFactory(u"Looks");
    ASSERT_EQ(testing::LoadTestSkin(*factory_), S_OK);
  }
  // The order matters. Releasing the factory lets go of the skin's artwork, the count then shows
  // that no bitmap is still cached, and the canvas that keeps GDI+ running goes last, because GDI+
  // objects must be gone before it shuts down.
  void TearDown() override {
    factory_ = nullptr;
    EXPECT_EQ(LBitmap::GetCacheCount(), 0u) << "the artwork outlives the skin";
    Win32Resources::RemoveAll();
    canvasGuard_.reset();
  }

  RCPtr<LLook> Look(const char16_t* name, int width, int height) {
    RCPtr<LLook> look = LLook::Create(factory_->FindLook(name).Get(), false);
    // Needed before any drawing or hit test: a new look has empty rectangles until it gets a size.
    look->SetSize(width, height);
    return look;
  }

  // Paints from back to front: the client, the non-client parts over it, the label on top. Pixels
  // are read after this returns, when End has closed the pass.
  static void Paint(LLook& look, testing::GdiCanvas& canvas) {
    canvas.Begin();
    look.DrawClient(canvas.Renderer(), canvas.Dirty());
    look.Draw(canvas.Renderer(), canvas.Dirty());
    look.DrawLabelText(canvas.Renderer(), canvas.Dirty(), {0, 0});
    canvas.End();
  }

  std::unique_ptr<testing::GdiCanvas> canvasGuard_;
  RCPtr<LControlFactory> factory_;
};

TEST_F(TestSkinLooks, DrawStretchedTiledCentredAndColorizedPartsFromTheirArtwork) {
  testing::GdiCanvas canvas(100, 40);
  RCPtr<LLook> combo = Look(u"combo", 100, 40);
  Paint(*combo, canvas);
  using testing::ArtworkPixel;
  // Caps at their own size, pixel for pixel, as tall as their artwork.
  EXPECT_EQ(canvas.At(0, 0), ArtworkPixel(0, 0));
  EXPECT_EQ(canvas.At(3, 19), ArtworkPixel(3, 19));
  // One row below the cap's 20 rows of artwork. The look is 40 tall, but the cap is not stretched
  // and the client starts at x = 4, so the pixel stays empty.
  EXPECT_EQ(canvas.At(3, 20), 0u);
  // The right cap starts at 87 and its artwork at column 4, so column 99 shows 4 + 12 = 16.
  EXPECT_EQ(canvas.At(87, 10), ArtworkPixel(4, 10));
  EXPECT_EQ(canvas.At(99, 19), ArtworkPixel(16, 19));
  // The well tiled from the client's corner.
  EXPECT_EQ(canvas.At(4, 0), ArtworkPixel(20, 0));
  // Whole tiles are taken off first: 25 across and 23 down in the client land 5 and 3 into a tile.
  // With the tile's artwork starting at (20, 0) that is (25, 3).
  EXPECT_EQ(canvas.At(4 + 25, 23), ArtworkPixel(25, 3));

  testing::GdiCanvas knobCanvas(40, 40);
  RCPtr<LLook> knob = Look(u"knob", 40, 40);
  Paint(*knob, knobCanvas);
  // The knob: 16 x 16 centred in its 24 x 24 slot, itself centred: (12, 12).
  EXPECT_EQ(knobCanvas.At(12, 12), ArtworkPixel(32, 32));
  EXPECT_EQ(knobCanvas.At(27, 27), ArtworkPixel(47, 47));
  EXPECT_EQ(knobCanvas.At(11, 12), 0u) << "the slot's margin stays empty";
  // The lamp: its artwork tinted amber; the ghost (alpha modifier 0) draws nothing.
  EXPECT_EQ(knobCanvas.At(1, 1) & 0x00FFFFFF, knob->GetColorAtPoint(1, 1) & 0x00FFFFFF);
  EXPECT_NE(knobCanvas.At(1, 1), ArtworkPixel(0, 32));
  EXPECT_EQ(knobCanvas.At(35, 4), 0u);
  EXPECT_EQ(knob->GetColorAtPoint(35, 4) >> 24, 0u);
}

TEST_F(TestSkinLooks, HitColoursAreThePixelsDrawn) {
  for (const char16_t* name : testing::kTestSkinLooks) {
    for (const auto& size : {std::pair{40, 40}, std::pair{100, 40}}) {
      testing::GdiCanvas canvas(size.first, size.second);
      RCPtr<LLook> look = Look(name, size.first, size.second);
      Paint(*look, canvas);
      int compared = 0;
      // Every third pixel in both directions is sampled, which keeps the comparison short for all
      // looks and sizes.
      for (int y = 0; y < size.second; y += 3) {
        for (int x = 0; x < size.first; x += 3) {
          const std::uint32_t hit = look->GetColorAtPoint(x, y);
          if ((hit >> 24) != 0xFF) continue;  // blended or empty pixels say nothing exact
          ++compared;
          // Stops at the first difference, since one misplaced part would otherwise report a
          // failure for each pixel it covers.
          ASSERT_EQ(canvas.At(x, y), hit) << testing::Narrow(name) << " at " << x << "," << y;
        }
      }
      // Guards against an empty pass: a look whose sampled points were all skipped would have
      // proved nothing.
      EXPECT_GT(compared, 0) << testing::Narrow(name);
    }
  }
}

TEST_F(TestSkinLooks, AreWrittenOutAsPicturesAtAFewSizes) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 8, 0);
  for (const char16_t* name : testing::kTestSkinLooks) {
    for (const auto& size : {std::pair{24, 24}, std::pair{64, 24}, std::pair{120, 48}}) {
      testing::GdiCanvas canvas(size.first, size.second);
      RCPtr<LLook> look = Look(name, size.first, size.second);
      look->SetText(u"Look");
      look->SetFont(font);
      // The canvas is set before its source is installed and cleared after the old source is back,
      // so CanvasMeasurer cannot be asked while the pointer is null. Each picture's text is
      // measured by the renderer that draws it.
      g_canvas = &canvas;
      const auto previous = LFontText::SetMeasurementRendererSource(&CanvasMeasurer);
      Paint(*look, canvas);
      LFontText::SetMeasurementRendererSource(previous);
      g_canvas = nullptr;
      // The name carries look and size, as in "-64x24", so the pictures do not overwrite one
      // another.
      const std::string file = canvas.WritePng(testing::Narrow(name) + "-" + std::to_string(size.first) + "x" +
                                               std::to_string(size.second));
      // Just the file's existence is checked; judging the picture is left to whoever opens it.
      EXPECT_TRUE(std::filesystem::exists(file)) << file;
    }
  }
}

}  // namespace
}  // namespace PX
