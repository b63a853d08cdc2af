// The panel's control tree built headless from the embedded skin, with
// plain controls standing in for the classes that are not built yet (the
// panel's five and the framework's standard controls): it keeps to its
// 324 x 200, no two visible siblings overlap, and its picture through the
// GDI+ renderer goes to the tests' output for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "GdiPlusTest.h"
#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderContextInfo.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Windows.h"

namespace PanelResourcesTest {
namespace {

using PX::LControl;
using PX::RCPtr;
using PX::RectT;

std::string Name(const LControl& c) { return c.GetName().ToUTF8().GetData(); }

std::string Path(const LControl& c) {
  return c.GetParent() != nullptr ? Path(*c.GetParent()) + "/" + Name(c) : Name(c);
}

bool Overlap(const RectT<double>& a, const RectT<double>& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Every visible control: where it leaves the window, and which of its
// visible children overlap.
void Inspect(const LControl& control, std::vector<std::string>& outside, std::vector<std::string>& overlaps) {
  if (!control.IsVisible(false)) return;
  const PX::PointT<double> at = control.GetRootPosition();
  const RectT<double>& r = control.GetRect();
  if (control.ClipsToParent() && (at.x < 0 || at.y < 0 || at.x + r.width > 324 || at.y + r.height > 200)) {
    outside.push_back(Path(control) + " at " + std::to_string(at.x) + " " + std::to_string(at.y) + " " +
                      std::to_string(r.width) + " " + std::to_string(r.height));
  }
  const auto& children = control.GetChildren();
  for (std::uint32_t i = 0; i < children.GetCount(); ++i) {
    const LControl& a = *children.GetAt(i);
    if (!a.IsVisible(false)) continue;
    for (std::uint32_t j = i + 1; j < children.GetCount(); ++j) {
      const LControl& b = *children.GetAt(j);
      if (b.IsVisible(false) && Overlap(a.GetRect(), b.GetRect())) overlaps.push_back(Path(a) + " and " + Name(b));
    }
    Inspect(a, outside, overlaps);
  }
}

TEST(PanelTree, BuildsWithStandInsKeepsTo324x200WithoutOverlapsAndIsDrawnForReview) {
  PanelResources::Register();
  RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"Corvane DJ Tessaro Control Panel"));
  ASSERT_EQ(factory->LoadSkinData(u"::", 0x0409), S_OK);
  EXPECT_GT(PX::StandInForUnknownClasses(*factory), 0);
  GdiplusStartupInput input;
  ULONG_PTR token = 0;
  GdiplusStartup(&token, &input, nullptr);
  {
    PX::TestWindow window(factory, 324, 200);
    ASSERT_EQ(window.root->LoadContentControl(u"mainControl"), S_OK);
    window.content = window.root->GetContentControl();
    ASSERT_NE(window.content, nullptr);
    const LControl& main = *window.content;
    EXPECT_EQ(main.GetRect().width, 324);
    EXPECT_EQ(main.GetRect().height, 200);
    EXPECT_EQ(PX::CheckTree(main), "");
    // The window cannot be made larger or smaller than the panel.
    PX::PointT<LONG> size{500, 120};
    window.root->ConstrainClientSize(size);
    EXPECT_EQ(size.x, 324);
    EXPECT_EQ(size.y, 200);
    std::vector<std::string> outside;
    std::vector<std::string> overlaps;
    Inspect(main, outside, overlaps);
    for (const std::string& o : outside) ADD_FAILURE() << o << " leaves the panel";
    for (const std::string& o : overlaps) ADD_FAILURE() << o << " overlap";

    // The picture, drawn as the root window draws it, through GDI+.
    HWND handle = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 324, 200, nullptr, nullptr, nullptr, nullptr);
    RCPtr<PX::LRenderer> renderer(new PX::LGDIRenderer);
    RCPtr<PX::LRenderContextInfo> context;
    renderer->InitRenderContextInfo({0, 0, 324, 200}, handle, true, context);
    PX::RectRegion all;
    all.AddRect({0, 0, 324, 200});
    renderer->RenderStart(context);
    renderer->FillRect({0, 0, 324, 200}, PX::ColorT::FromARGB(0xFF808080), false);
    std::vector<RCPtr<LControl>> overlays;
    renderer->PushClip({0, 0, 0, 0}, {0, 0, 324, 200}, nullptr, false);
    EXPECT_EQ(window.content->Draw(*renderer, all, overlays, false), S_OK);
    renderer->PopState();
    renderer->RenderFinish(context);
    auto* gdi = dynamic_cast<PX::LGDIRenderContextInfo*>(context.Get());
    ASSERT_NE(gdi, nullptr);
    GpBitmap* bitmap = gdi->GetBackSurface()->GetBitmap();
    BitmapData data{};
    std::vector<std::uint32_t> pixels;
    ASSERT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    for (int y = 0; y < 200; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(data.Scan0) +
                                                               static_cast<std::ptrdiff_t>(y) * data.Stride);
      for (int x = 0; x < 324; ++x) pixels.push_back(row[x] | 0xFF000000u);
    }
    GdipBitmapUnlockBits(bitmap, &data);
    // Something of the skin was drawn over the grey.
    int drawn = 0;
    for (std::uint32_t p : pixels) drawn += p != 0xFF808080u;
    EXPECT_GT(drawn, 324 * 200 / 2);
    const std::string dir = TESSARO_RESOURCES_OUTPUT_DIR;
    std::filesystem::create_directories(dir);
    const auto png = GdiPlusTest::EncodePng(324, 200, pixels.data(), 324 * 4);
    std::ofstream out(dir + "/panel-tree.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    context = nullptr;
    renderer = nullptr;
    DestroyWindow(handle);
  }
  GdiplusShutdown(token);
}

}  // namespace
}  // namespace PanelResourcesTest
