// The panel drawn headless through the GDI+ renderer from the embedded
// resources, for review: every control of the panel's own tree at its
// place, with the client part of its first look (texts and the standard
// controls' inner parts are drawn only once the control tree exists), and
// a sheet of every picture part of the skin. Both pictures are written to
// the tests' output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ControlBase/ControlFactory.h"
#include "ControlBase/VisualPart.h"
#include "GdiPlusTest.h"
#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderContextInfo.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "SkinDocument.h"
#include "Windows.h"

namespace PanelResourcesTest {
namespace {

using PX::RCPtr;
using PX::WString;

// Turns a premultiplied ARGB pixel into straight alpha. A fully transparent pixel gives 0 and an
// opaque one passes unchanged, which also keeps a = 0 away from the division. Otherwise a / 2 is
// added to round to nearest: with a = 128, a channel of 64 becomes (16320 + 64) / 128 = 128. The
// min caps a channel larger than its alpha at 255, so it can't spill into the neighbouring byte.
std::uint32_t Unpremultiply(std::uint32_t p) {
  const std::uint32_t a = p >> 24;
  if (a == 0 || a == 255) return a == 0 ? 0 : p;
  auto div = [a](std::uint32_t c) { return std::min(255u, (c * 255 + a / 2) / a); };
  return (a << 24) | (div((p >> 16) & 0xff) << 16) | (div((p >> 8) & 0xff) << 8) | div(p & 0xff);
}

// An offscreen GDI+ picture of width x height drawn by the panel's renderer.
class Canvas {
 public:
  // GDI+ has to be running before the renderer is created, and the context is set up against a
  // window. That window is made without WS_VISIBLE, so nothing appears on screen.
  Canvas(int width, int height) : m_width(width), m_height(height) {
    GdiplusStartupInput input;
    GdiplusStartup(&m_token, &input, nullptr);
    m_window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
    m_renderer = RCPtr<PX::LRenderer>(new PX::LGDIRenderer);
    m_renderer->InitRenderContextInfo({0, 0, width, height}, m_window, true, m_context);
  }
  // Members are destroyed after this body, which would be after GdiplusShutdown, so the context
  // and the renderer are dropped by hand first, while the window and GDI+ still exist.
  ~Canvas() {
    m_context = nullptr;
    m_renderer = nullptr;
    DestroyWindow(m_window);
    GdiplusShutdown(m_token);
  }
  PX::LRenderer& Renderer() { return *m_renderer; }
  // Opens a frame that End must close. The opaque grey background shows through wherever no part
  // paints.
  void Begin() {
    m_renderer->RenderStart(m_context);
    m_renderer->FillRect({0, 0, m_width, m_height}, PX::ColorT::FromARGB(0xFF808080), false);
    // A translation is pushed only inside a saved state.
    m_renderer->PushState();
  }
  // Closes the frame and copies the back surface into m_pixels, which At and WritePng read, so
  // both need End to have run. If the lock fails, m_pixels stays empty and At throws
  // std::out_of_range.
  void End() {
    m_renderer->PopState();
    m_renderer->RenderFinish(m_context);
    auto* gdi = dynamic_cast<PX::LGDIRenderContextInfo*>(m_context.Get());
    GpBitmap* bitmap = gdi->GetBackSurface()->GetBitmap();
    BitmapData data{};
    m_pixels.clear();
    if (GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data) == Ok) {
      for (int y = 0; y < m_height; ++y) {
        // Stride is in bytes and may be negative for a bottom-up bitmap, hence byte arithmetic
        // with a signed offset.
        const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(data.Scan0) +
                                                                 static_cast<std::ptrdiff_t>(y) * data.Stride);
        for (int x = 0; x < m_width; ++x) m_pixels.push_back(Unpremultiply(row[x]));
      }
      GdipBitmapUnlockBits(bitmap, &data);
    }
  }
  // Rows lie end to end: (300, 160) on a canvas 324 wide is element 160 * 324 + 300 = 52140. The
  // bounds test covers the whole index, so x must itself be below m_width.
  std::uint32_t At(int x, int y) const { return m_pixels.at(static_cast<std::size_t>(y) * m_width + x); }
  std::string WritePng(const std::string& name) const {
    const std::string dir = TESSARO_RESOURCES_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".png";
    const auto png = GdiPlusTest::EncodePng(m_width, m_height, m_pixels.data(), m_width * 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path;
  }

 private:
  int m_width;
  int m_height;
  ULONG_PTR m_token = 0;
  HWND m_window = nullptr;
  RCPtr<PX::LRenderer> m_renderer;
  RCPtr<PX::LRenderContextInfo> m_context;
  std::vector<std::uint32_t> m_pixels;
};

class PanelPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    PanelResources::Register();
    m_factory = RCPtr<PX::LControlFactory>(new PX::LControlFactory(u"Corvane DJ Tessaro Control Panel"));
    ASSERT_EQ(m_factory->LoadSkinData(u"::", 0x0409), S_OK);
    m_root = ParseDocument(ReadSource("Skins.xml"));
    ASSERT_NE(m_root, nullptr);
  }
  // Draws the client part of the first look of the control's look list.
  void DrawFirstLook(PX::LRenderer& renderer, const Node& control, const Box& box) {
    // The control must have a Skin child, as front() is taken without a test.
    const std::string list = control.Children("Skin").front()->Get("LookList");
    RCPtr<PX::LLookList> looks = m_factory->FindLookList(WString(list.c_str()));
    if (looks == nullptr || looks->GetCount() == 0 || looks->GetAt(0) == nullptr) return;
    const auto& client = looks->GetAt(0)->GetClientPart();
    if (client == nullptr) return;
    RCPtr<PX::LVisualPart> part = client->GetVisualPart();
    if (part == nullptr) return;
    // Left and top offsets count from the box's top left corner, right and bottom offsets from its
    // opposite edges. In a box 100 wide, offsets 5 and -5 give x = 5 and w = -5 - 5 + 100 = 90.
    // Clamping keeps the part inside the box and needs a box of no negative size.
    const int x = std::clamp(client->OffsetLeft, 0, box.w);
    const int y = std::clamp(client->OffsetTop, 0, box.h);
    const int w = std::clamp(client->OffsetRight - x + box.w, 0, box.w - x);
    const int h = std::clamp(client->OffsetBottom - y + box.h, 0, box.h - y);
    renderer.PushTranslation({static_cast<double>(box.x + x), static_cast<double>(box.y + y)});
    part->Draw(renderer, static_cast<float>(w), static_cast<float>(h));
    renderer.PopState();
  }

  RCPtr<PX::LControlFactory> m_factory;
  std::unique_ptr<Node> m_root;
};

TEST_F(PanelPreview, TheStartUpPanelIsDrawnFromTheEmbeddedArtwork) {
  const Node* main = nullptr;
  for (const Node* n : AllElements(*m_root)) {
    if (n->name == "SubControl" && n->Get("Name") == "mainControl") main = n;
  }
  ASSERT_NE(main, nullptr);
  Canvas canvas(324, 200);
  canvas.Begin();
  int drawn = 0;
  // Paints a control before its children, so that they lie over it. The box passed in is in canvas
  // coordinates.
  std::function<void(const Node&, const Box&)> draw = [&](const Node& control, const Box& box) {
    DrawFirstLook(canvas.Renderer(), control, box);
    ++drawn;
    std::map<std::string, Box> placed;
    for (const Node* child : ChildControls(control)) {
      Box b{};
      if (!Resolve(*child, placed, box.w, box.h, b)) continue;
      // Recorded before the visibility test, so a later sibling can still be resolved against a
      // hidden control. Boxes in this map are relative to the parent; the origin is added for
      // drawing, so a child at (10, 5) in a parent at (20, 50) is drawn at (30, 55).
      placed[child->Get("Name")] = b;
      if (child->Get("IsVisible") == "False") continue;
      draw(*child, {box.x + b.x, box.y + b.y, b.w, b.h});
    }
  };
  draw(*main, {0, 0, 324, 200});
  canvas.End();
  std::cout << "picture: " << canvas.WritePng("panel-startup-preview") << "\n";
  // Probes, one per region: the title band, the view, the properties
  // panel, the product picture, the slider's groove and thumb markers, a
  // button, the clock-source combo box.
  struct Probe {
    const char* region;
    int x, y;
    std::uint32_t argb;
  };
  const Probe probes[] = {
      {"title band", 150, 2, 0xFF101820},         {"view", 4, 100, 0xFF203040},
      {"properties panel", 300, 160, 0xFF304860}, {"product picture", 218, 54, 0xFF000000},
      {"slider groove", 64, 91, 0xFF080C10},      {"slider start marker", 20, 91, 0xFF5070A0},
      {"decrement button", 121, 91, 0xFF5070A0},  {"clock-source combo box", 60, 122, 0xFF101820},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(canvas.At(p.x, p.y), p.argb)
        << p.region << " at " << p.x << "," << p.y << std::hex << " is 0x" << canvas.At(p.x, p.y);
  }
}

TEST_F(PanelPreview, EveryPicturePartIsDrawnOnASheet) {
  Canvas canvas(512, 420);
  canvas.Begin();
  int x = 4;
  int y = 4;
  int rowHeight = 0;
  int drawn = 0;
  for (const Node* n : AllElements(*m_root)) {
    if (n->name != "Part" || !n->Find("ImageFile")) continue;
    RCPtr<PX::LVisualPartDescriptor> descriptor = m_factory->FindPart(WString(n->Get("Name").c_str()));
    ASSERT_NE(descriptor, nullptr);
    RCPtr<PX::LVisualPart> part = descriptor->GetVisualPart();
    ASSERT_NE(part, nullptr) << n->Get("Name");
    const int w = std::stoi(n->Get("Width"));
    const int h = std::stoi(n->Get("Height"));
    // Rows fill from left to right with gaps of 4 pixels. After a first part 324 wide, x is 332;
    // one 200 wide would end at 532, past 508, so it starts a new row below the tallest part of
    // the current one.
    if (x + w > 508) {
      x = 4;
      y += rowHeight + 4;
      rowHeight = 0;
    }
    // Stops at the first part that would cross the bottom margin, even if a later, lower one would
    // still fit.
    if (y + h > 416) break;
    canvas.Renderer().PushTranslation({static_cast<double>(x), static_cast<double>(y)});
    part->Draw(canvas.Renderer(), static_cast<float>(w), static_cast<float>(h));
    canvas.Renderer().PopState();
    x += w + 4;
    rowHeight = std::max(rowHeight, h);
    ++drawn;
  }
  canvas.End();
  std::cout << "picture: " << canvas.WritePng("skin-parts-sheet") << "\n";
  EXPECT_GT(drawn, 100);
  // The first part starts at (4, 4), so this is its own point (150, 2), the one the start-up test
  // probes as the title band, with the same colour.
  EXPECT_EQ(canvas.At(4 + 150, 4 + 2), 0xFF101820u) << "the view's background comes first";
}

}  // namespace
}  // namespace PanelResourcesTest
