// Mouse moves through a root window into a panel-sized control tree: 1000
// moves per iteration on a path that sweeps the whole 640 x 480 client area,
// so that the hover changes control every few moves. Each move hit-tests
// the tree, keeps the hover (and the tooltip owner) current and hands a
// pooled point payload to the control under the pointer.
//
// The tree: the content, 6 rows of 10 buttons (60 x 52, as the panel
// scene's controls), each button holding a label; 127 controls.
//
// Goals: under 5 us per move; no heap allocation per move once warm (the
// payloads come from their pool, whose block count must not grow either).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "ControlBase/ControlFactory.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "CountingNew.h"

namespace {

using namespace PX;

constexpr int kMoves = 1000;

RCPtr<LLookList> FlatLook() {
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->color = ColorT::FromARGB(0xFF50565C);
  LDockedPart::Placement inset;
  inset.AnchoredEdges = LDockedPart::kAnchorAll;
  RCPtr<LLookDescriptor> look(new LLookDescriptor(u"flat"));
  look->SetClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(
      LVisualPartDescriptor::MakeColorPart(u"face", kResizeStretch, colorizer, 4, 4, 1.0f, {}).Get(), inset)));
  RCPtr<LLookList> list(new LLookList);
  list->AddItem(look);
  return list;
}

RCPtr<LControl> Make(const RCPtr<LControl>& parent, const std::u16string& name, double x, double y, double w,
                     double h, const RCPtr<LLookList>& looks) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Bench.Plain", name.c_str(), nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  layout->XPositionAbs = x, layout->YPositionAbs = y, layout->XSizeAbs = w, layout->YSizeAbs = h;
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name.c_str()));
  skin->LookList = looks;
  descriptor->SetSkin(skin);
  RCPtr<LControl> control(new LControl(parent, name.c_str()));
  control->ApplyDescriptor(descriptor);
  return control;
}

std::u16string Name(const char* prefix, int i) {
  const std::string s = prefix + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

void MouseMoves(benchmark::State& state) {
  FakeWindowOSServices os;
  os.client = {0, 0, 640, 480};
  RCPtr<TestFrameworkApp> app(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Bench"))));
  RCPtr<LRootWindow> root(new LRootWindow(RCPtr<LRenderer>(new LRecordingRenderer), &os));
  {
    const RCPtr<LLookList> looks = FlatLook();
    RCPtr<LControl> content = Make(nullptr, u"panel", 0, 0, 640, 480, looks);
    for (int row = 0; row < 6; ++row) {
      RCPtr<LControl> group = Make(content, Name("row", row), 0, row * 70, 640, 70, looks);
      for (int col = 0; col < 10; ++col) {
        RCPtr<LControl> button = Make(group, Name("button", col), col * 64 + 2, 2, 60, 52, looks);
        Make(button, u"label", 4, 36, 52, 14, looks);
      }
    }
    root->SetContentControl(content);
  }
  // A sweep of the client area: across and back, stepping down.
  PointT<LONG> path[kMoves];
  for (int i = 0; i < kMoves; ++i) {
    const int sweep = i / 100, step = i % 100;
    const LONG x = static_cast<LONG>((sweep % 2 == 0 ? step : 99 - step) * 640 / 100);
    path[i] = {x, static_cast<LONG>((sweep * 48 + step / 4) % 480)};
  }
  auto sweep = [&] {
    for (const PointT<LONG>& p : path) {
      os.mouse = p;
      root->DispatchMouseMove(p, 0);
    }
  };
  sweep();  // warm: the payload pool and the hover's first changes

  // The allocations of ten warm sweeps, counted apart from the timed loop
  // (where the benchmark library's own would count too).
  const std::uint32_t blocks = LPointWithModifiersParam::Pool().GetBlockCount();
  const std::uint64_t before = BenchSupport::HeapAllocations();
  for (int i = 0; i < 10; ++i) sweep();
  const std::uint64_t allocations = BenchSupport::HeapAllocations() - before;

  for (auto _ : state) {
    sweep();
  }
  const double moves = static_cast<double>(state.iterations()) * kMoves;
  state.counters["per_move"] = benchmark::Counter(moves, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_move"] = static_cast<double>(allocations) / (10.0 * kMoves);
  state.counters["pool_growth"] = LPointWithModifiersParam::Pool().GetBlockCount() - blocks;

  root->SetContentControl(nullptr);
  root->ReleaseCircularReferences();
}
BENCHMARK(MouseMoves);

}  // namespace

BENCHMARK_MAIN();
