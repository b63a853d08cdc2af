// Opening a context menu of 40 items (every fifth a separator, hot keys
// bound to some) from a right click on its owner to its first frame: the
// popup created from the skin, filled, asked for its items' states, placed
// and painted with the window's dirty region. Closing it again (the next
// idle tick) is not timed. Text is measured as in the tests, by a renderer
// that keeps no log (the application measures with its first root
// window's renderer); the frame is drawn by the window's recording
// renderer, whose log is cleared untimed.
//
// Goal: under 5 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "Application/FrameworkApp.h"
#include "Application/KeyCode.h"
#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Controls/PopupMenu.h"
#include "ListTestSupport.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {
namespace {

constexpr int kItems = 40;

std::string MenuSkin() {
  std::string skin = testing::Skin(
      "<SubControl Class=\"Test.Plain\" Name=\"owner\" XPositionAbs=\"20\" YPositionAbs=\"30\" XSizeAbs=\"200\" "
      "YSizeAbs=\"100\"><Skin Name=\"owner\" LookList=\"panelLooks\"/></SubControl>");
  const std::string popup =
      "<SubControl Class=\"Framework.PopupMenu\" Name=\"contextMenu\" XSizeAbs=\"60\" YSizeAbs=\"18\" "
      "IsVisible=\"False\"><Skin Name=\"contextMenu\" LookList=\"listLooks\">"
      "<SubControl Class=\"Framework.MenuItem\" Name=\"templateItem\" XSizeToControl=\"Client\" XSizeRel=\"1\" "
      "XSizeAbs=\"0\" YSizeAbs=\"18\"><Skin Name=\"templateItem\" LookList=\"rowLooks\">"
      "<SubControl Class=\"Framework.Button\" Name=\"checkBox\" XPositionAbs=\"2\" YPositionAbs=\"3\" XSizeAbs=\"12\" "
      "YSizeAbs=\"12\"><Skin Name=\"checkBox\" LookList=\"rowLooks\"/></SubControl>"
      "<SubControl Class=\"Framework.Label\" Name=\"hotKeyLabel\" XPlacementAnchor=\"1\" XPositionToControl=\"Parent\" "
      "XPositionRel=\"1\" XPositionAbs=\"-2\" XSizeAbs=\"30\" YSizeAbs=\"18\"><Skin Name=\"hotKeyLabel\" "
      "LookList=\"rowLooks\"/></SubControl></Skin></SubControl></Skin></SubControl>\n";
  const std::size_t at = skin.rfind("      </Skin>\n    </Skins>");
  skin.insert(at, popup);
  return skin;
}

// The recording renderer's metrics without its log.
class QuietRenderer : public LRecordingRenderer {
 public:
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override {
    (void)font;
    return {0, 9, static_cast<float>(text.GetLength()) * GetCharWidth(), 12};
  }
};

void BM_OpenContextMenu40(benchmark::State& state) {
  testing::ListWindow w(MenuSkin(), "", 800, 1000);
  // The measuring window goes first.
  FakeWindowOSServices quietOs;
  RCPtr<LRootWindow> quiet(new LRootWindow(RCPtr<LRenderer>(new QuietRenderer), &quietOs));
  TheFrameworkApp->RemoveRootWindow(w.window->root);
  TheFrameworkApp->AddRootWindow(quiet);
  TheFrameworkApp->AddRootWindow(w.window->root);
  LControl* owner = w.Find(u"owner");
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  for (int i = 0; i < kItems; ++i) {
    if (i % 5 == 4) {
      menu->InsertSeparator(static_cast<std::uint32_t>(i));
    } else {
      const WString name = WString::Format(u"NID_ITEM_%d", i);
      menu->AddItem(static_cast<std::uint32_t>(i), WString::Format(u"Menu item %d", i), name, true, i % 3 == 0);
      if (i < 12) w.window->root->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(WString::Format(u"Ctrl+VKEY_F%d", i + 1)), name);
    }
  }
  owner->SetContextMenu(menu);
  w.window->Paint();
  const PointT<LONG> at{60, 60};
  for (auto _ : state) {
    w.input->Click(kMouseButtonRight, at);
    w.window->Paint();
    state.PauseTiming();
    auto* popup = dynamic_cast<LPopupMenu*>(owner->FindChild(u"contextMenu"));
    if (popup == nullptr || popup->GetItemCount() != kItems) {
      state.SkipWithError("no menu opened");
      break;
    }
    popup->CloseMenu();
    w.window->root->ProcessNotifications(true);
    w.window->Paint();
    w.window->renderer->ClearCalls();
    state.ResumeTiming();
  }
  TheFrameworkApp->RemoveRootWindow(quiet);
}
BENCHMARK(BM_OpenContextMenu40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace PX

BENCHMARK_MAIN();
