// A scroll view of 2000 rows scrolled by the wheel through the root
// window's input dispatch: the time of one wheel step (the bar moves, the
// offset follows, the bar is put back quietly, the hover is hit-tested
// again), with and without painting what it invalidated, and the region a
// step invalidates against the view.
//
// Goals: a step under 1 ms; only the view invalidated (dirty_outside_px 0,
// dirty_px at most the view's area).
//
// The view: a panel of 400 x 300 at (10, 10) in a window of 640 x 480, a
// vertical scroll bar of 16 along its right edge (step buttons, a channel
// and a thumb), its extent following the rows; the rows 380 x 18, 20 apart,
// one flat look each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ScrollView.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/ScrollBar.h"

namespace {

using namespace PX;

constexpr int kRows = 2000;

RCPtr<LControlDescriptor> Node(LControlDescriptor* parent, const char16_t* cls, const char16_t* name,
                               const LayoutSetup& setUp) {
  RCPtr<LControlDescriptor> d(new LControlDescriptor(cls, name, parent));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  setUp(*layout);
  d->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF404850);
  d->SetSkin(skin);
  if (parent != nullptr) parent->AddChild(d);
  return d;
}

RCPtr<LControlDescriptor> ViewSkin() {
  RCPtr<LControlDescriptor> view = Node(nullptr, u"Framework.Panel", u"view", PlaceAt(10, 10, 400, 300));
  RCPtr<LControlDescriptor> bar = Node(view.Get(), u"Framework.ScrollBar", u"vBar", [](LLayoutDescriptor& l) {
    l.XIsDocked = l.YIsDocked = true;
    l.XPositionRel = 1, l.XPlacementAnchor = 1, l.XSizeAbs = 16;
    l.YSizeToControl = kSizeToClient, l.YSizeRel = 1, l.YSizeAbs = 0;
  });
  Node(bar.Get(), u"Framework.Button", u"dec", PlaceAt(0, 0, 16, 10));
  RCPtr<LControlDescriptor> channel =
      Node(bar.Get(), u"Framework.ScrollChannel", u"channel", [](LLayoutDescriptor& l) {
        l.YPositionAbs = 10, l.XSizeAbs = 16;
        l.YSizeToControl = kSizeToClient, l.YSizeRel = 1, l.YSizeAbs = -20;
      });
  Node(channel.Get(), u"Framework.Button", u"thumb", PlaceAt(2, 0, 12, 20));
  Node(bar.Get(), u"Framework.Button", u"inc", [](LLayoutDescriptor& l) {
    l.YPositionRel = 1, l.YPlacementAnchor = 1, l.XSizeAbs = 16, l.YSizeAbs = 10;
  });
  return view;
}

struct Bench {
  Bench() : factory(new LControlFactory(u"Bench")) {
    RegisterFrameworkControlClasses(*factory);
    window = new TestWindow(factory, 640, 480);
    view = RCPtr<LScrollView>(factory->CreateControl(ViewSkin(), window->content));
    for (int i = 0; i < kRows; ++i) {
      const std::string number = std::to_string(i);
      const std::u16string name = u"row" + std::u16string(number.begin(), number.end());
      MakeControl(RCPtr<LControl>(view.Get()), name.c_str(), PlaceAt(0, 20.0 * i, 380, 18));
    }
    view->SetAutoClientExtent(3, 0, 0);
    window->os.mouse = {100, 100};
    RectRegion region;
    window->root->TakeDirtyRegion(region);
  }
  ~Bench() {
    view = nullptr;
    delete window;
  }
  // One wheel notch at the pointer, down until the end, then up.
  void Step() {
    const double y = view->GetScrollOffset().y;
    if (y <= 0) down = true;
    if (y >= view->GetClientExtent().y - view->GetClientSizeRect().height) down = false;
    window->root->DispatchMouseWheel({100, 100}, 0, down ? 0 : 1);
  }
  RCPtr<LControlFactory> factory;
  TestWindow* window = nullptr;
  RCPtr<LScrollView> view;
  bool down = true;
};

// The dirty region's area and the part of it outside the view.
void Measure(const RectRegion& region, double& inside, double& outside) {
  for (const RegionNode* n = region.GetFirstNode(); n != nullptr; n = n->next) {
    const double area = static_cast<double>(n->right - n->left) * (n->bottom - n->top);
    const double l = std::max(n->left, 10), t = std::max(n->top, 10);
    const double r = std::min(n->right, 410), b = std::min(n->bottom, 310);
    const double in = r > l && b > t ? (r - l) * (b - t) : 0;
    inside += in;
    outside += area - in;
  }
}

void BM_WheelStep(benchmark::State& state) {
  Bench bench;
  double inside = 0, outside = 0, steps = 0, moved = 0;
  RectRegion region;
  for (auto _ : state) {
    const double before = bench.view->GetScrollOffset().y;
    bench.Step();
    state.PauseTiming();
    moved += bench.view->GetScrollOffset().y != before ? 1 : 0;
    bench.window->root->TakeDirtyRegion(region);
    Measure(region, inside, outside);
    ++steps;
    state.ResumeTiming();
  }
  state.counters["rows"] = kRows;
  state.counters["steps_that_scrolled"] = moved / steps;
  state.counters["dirty_px"] = inside / steps;
  state.counters["dirty_outside_px"] = outside / steps;
  state.counters["view_px"] = 400.0 * 300;
}
BENCHMARK(BM_WheelStep)->Unit(benchmark::kMicrosecond);

void BM_WheelStepAndPaint(benchmark::State& state) {
  Bench bench;
  std::size_t drawn = 0;
  for (auto _ : state) {
    bench.Step();
    bench.window->renderer->ClearCalls();
    bench.window->Paint();
    state.PauseTiming();
    drawn += bench.window->renderer->CallsNamed("FillRect").size();
    state.ResumeTiming();
  }
  state.counters["fills_per_step"] = static_cast<double>(drawn) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WheelStepAndPaint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
