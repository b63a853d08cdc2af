// Control trees: creating and laying out a tree from skin descriptors, the
// panel's size (about 120 controls) and a synthetic 500, a relayout after
// the client area changes size, and one full paint of the 500 through the
// recording renderer with its count of clip pushes.
//
// Goals: creation and layout under 5 ms (120) and 25 ms (500); a relayout
// under 1 ms.
//
// The tree: a top-level panel of groups (a frame of 3 pixels each), each
// group a grid of buttons 28 x 18; every control has one look (a flat
// client part inset by its frame and four frame parts), sizes are absolute
// or relative to the parent's client area, and every fourth button places
// itself after its left neighbour.
#include <benchmark/benchmark.h>

#include <string>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace {

using namespace PX;

// Makes the one building block of the looks here: a part painted in a single ARGB color, with its
// own colorizer. FramedLooks uses it for the face and for each edge.
RCPtr<LVisualPartDescriptor> Flat(const char16_t* name, std::uint32_t argb) {
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->color = ColorT::FromARGB(argb);
  return LVisualPartDescriptor::MakeColorPart(name, kResizeStretch, colorizer, 2, 2, 1.0f, {});
}

// Builds a list holding a single look. The face is anchored to all four edges and moved inwards by
// the frame, so with frame 3 a 28 x 18 button keeps a face of 22 x 12.
RCPtr<LLookList> FramedLooks(int frame) {
  RCPtr<LLookDescriptor> look(new LLookDescriptor(u"framed"));
  LDockedPart::Placement inset;
  inset.AnchoredEdges = LDockedPart::kAnchorAll;
  inset.OffsetLeft = inset.OffsetTop = frame;
  inset.OffsetRight = inset.OffsetBottom = -frame;
  look->SetClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(Flat(u"face", 0xFF30343A).Get(), inset)));
  // Each entry leaves out one edge, so a strip spans the two opposite edges it is anchored to and
  // sits against the third: top, left, bottom, right.
  const std::uint32_t edges[] = {LDockedPart::kAnchorLeft | LDockedPart::kAnchorTop | LDockedPart::kAnchorRight,
                                 LDockedPart::kAnchorLeft | LDockedPart::kAnchorTop | LDockedPart::kAnchorBottom,
                                 LDockedPart::kAnchorLeft | LDockedPart::kAnchorRight | LDockedPart::kAnchorBottom,
                                 LDockedPart::kAnchorTop | LDockedPart::kAnchorRight | LDockedPart::kAnchorBottom};
  for (int i = 0; i < 4; ++i) {
    LDockedPart::Placement p;
    p.AnchoredEdges = edges[i];
    // Both sizes are set so that one placement serves horizontal and vertical strips alike; the
    // frame is the thickness in either case.
    p.HasWidth = p.HasHeight = true;
    p.Width = p.Height = frame;
    look->AddNonClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(Flat(u"edge", 0xFF80868C).Get(), p)));
  }
  RCPtr<LLookList> list(new LLookList);
  list->AddItem(look);
  return list;
}

// Every node gets its own layout descriptor, which the caller then fills in through GetLayout,
// while the look list is shared. A null parent makes a root; otherwise the node is also added to
// its parent's children.
RCPtr<LControlDescriptor> Node(LControlDescriptor* parent, const std::u16string& name, const RCPtr<LLookList>& looks) {
  RCPtr<LControlDescriptor> d(new LControlDescriptor(u"Bench.Plain", name.c_str(), parent));
  d->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name.c_str()));
  skin->LookList = looks;
  d->SetSkin(skin);
  if (parent != nullptr) parent->AddChild(d);
  return d;
}

// Widens char by char, which is correct only while the prefix is plain ASCII.
std::u16string Name(const char* prefix, int i) {
  std::string s = prefix + std::to_string(i);
  return std::u16string(s.begin(), s.end());
}

// groups x buttons controls plus the groups and the panel.
RCPtr<LControlDescriptor> Skin(int groups, int buttons) {
  const RCPtr<LLookList> looks = FramedLooks(3);
  RCPtr<LControlDescriptor> panel = Node(nullptr, u"panel", looks);
  for (int g = 0; g < groups; ++g) {
    RCPtr<LControlDescriptor> group = Node(panel.Get(), Name("group", g), looks);
    LLayoutDescriptor& gl = *group->GetLayout();
    // Four groups to a row: group 5 is column 1, row 1, so it starts at 0.25 of the parent in both
    // directions.
    gl.XPositionRel = static_cast<float>(g % 4) / 4, gl.YPositionRel = static_cast<float>(g / 4) / 4;
    gl.XSizeToControl = gl.YSizeToControl = kSizeToClient;
    gl.XSizeRel = static_cast<float>(g % 4 + 1) / 4, gl.YSizeRel = static_cast<float>(g / 4 + 1) / 4;
    gl.XSizeAbs = gl.YSizeAbs = -2;
    for (int b = 0; b < buttons; ++b) {
      RCPtr<LControlDescriptor> button = Node(group.Get(), Name("button", b), looks);
      LLayoutDescriptor& l = *button->GetLayout();
      l.XSizeAbs = 28, l.YSizeAbs = 18;
      // Eight buttons to a row, each row 20 down: button 13 is in row 1 at y = 22.
      l.YPositionAbs = 2 + (b / 8) * 20;
      // Picks columns 3 and 7, so the neighbour b - 1 is in the same row and is itself placed
      // absolutely; no chain of named positions forms. Button 3 starts 2 past the right edge of
      // button 2 (62 + 28 + 2 = 92), the same x the grid formula gives.
      if (b % 4 == 3) {
        l.XPositionToControl = kPositionToNamed;
        l.XPositionToControlName = Name("button", b - 1).c_str();
        l.XPositionRel = 1, l.XPositionAbs = 2;
      } else {
        l.XPositionAbs = 2 + (b % 8) * 30;
      }
    }
  }
  return panel;
}

// A plain pointer, because the factory source is a function without arguments; Setup owns the
// factory and sets this.
LControlFactory* g_factory = nullptr;
LControlFactory* TheFactory() { return g_factory; }

// Children are created before OnLayout runs, and the control is marked created last. Every
// descriptor from Node names the class registered for this function.
RCPtr<LControl> CreatePlain(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<LControl> control(new LControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  control->CreateChildControls(descriptor);
  control->OnLayout();
  control->SetCreated();
  return control;
}

struct Setup {
  Setup() {
    factory = new LControlFactory(u"Bench");
    factory->RegisterControlCreateFunction(u"Bench.Plain", &CreatePlain);
    g_factory = factory.Get();
    LControl::SetControlFactorySource(&TheFactory);
  }
  static Setup& Get() {
    // Built on the first call and kept until the program exits, so the class is registered once
    // however many benchmarks run.
    static Setup setup;
    return setup;
  }
  RCPtr<LControlFactory> factory;
};

// Counts the control itself plus all its descendants: 8 groups of 14 buttons give 1 + 8 + 112 =
// 121.
std::int64_t Count(const LControl& c) {
  std::int64_t n = 1;
  for (std::uint32_t i = 0; i < c.GetChildren().GetCount(); ++i) n += Count(*c.GetChildren().GetAt(i));
  return n;
}

// The panel has no parent to size it, so its rectangle is set here; the creation benchmark times
// both steps.
RCPtr<LControl> Build(const RCPtr<LControlDescriptor>& skin) {
  RCPtr<LControl> panel = Setup::Get().factory->CreateControl(skin, nullptr);
  panel->SetRect({0, 0}, {1024, 600});
  return panel;
}

void BM_CreateAndLayOutTree(benchmark::State& state) {
  Setup::Get();
  const RCPtr<LControlDescriptor> skin = Skin(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::int64_t controls = 0;
  for (auto _ : state) {
    RCPtr<LControl> panel = Build(skin);
    // Counting and destroying the tree stay out of the measured time. The reference must be
    // dropped before timing resumes, or the destruction at the end of the scope would be timed.
    state.PauseTiming();
    controls = Count(*panel);
    panel = nullptr;
    state.ResumeTiming();
  }
  state.counters["controls"] = static_cast<double>(controls);
}
// These arguments give 121 and 497 controls.
BENCHMARK(BM_CreateAndLayOutTree)->Args({8, 14})->Args({16, 30})->Unit(benchmark::kMillisecond);

void BM_RelayoutAfterClientSizeChange(benchmark::State& state) {
  Setup::Get();
  RCPtr<LControl> panel = Build(Skin(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  int step = 0;
  // The width goes 1064, 1024, 1064 and so on. Build left it at 1024, so every call, the first
  // included, changes the size.
  for (auto _ : state) panel->SetRect({0, 0}, {1024.0 + (++step % 2) * 40, 600});
  state.counters["controls"] = static_cast<double>(Count(*panel));
}
BENCHMARK(BM_RelayoutAfterClientSizeChange)->Args({8, 14})->Args({16, 30})->Unit(benchmark::kMicrosecond);

void BM_PaintTree(benchmark::State& state) {
  Setup::Get();
  RCPtr<LControl> panel = Build(Skin(16, 30));
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer);
  RCPtr<LRenderContextInfo> context;
  renderer->InitRenderContextInfo({0, 0, 1024, 600}, nullptr, false, context);
  RectRegion dirty;
  // Covers the panel's whole rectangle, so the paint is a full one.
  dirty.AddRect({0, 0, 1024, 600});
  std::vector<RCPtr<LControl>> overlays;
  std::size_t clips = 0;
  for (auto _ : state) {
    // Without this the recorded calls would pile up over the iterations, and the clip count would
    // no longer be that of one paint.
    renderer->ClearCalls();
    renderer->RenderStart(context);
    renderer->PushState();
    panel->Draw(*renderer, dirty, overlays, false);
    renderer->PopState();
    renderer->RenderFinish(context);
    state.PauseTiming();
    clips = renderer->CallsNamed("PushClip").size();
    // Empties the list for the next paint outside the measured time.
    overlays.clear();
    state.ResumeTiming();
  }
  state.counters["controls"] = static_cast<double>(Count(*panel));
  state.counters["clip_pushes"] = static_cast<double>(clips);
}
BENCHMARK(BM_PaintTree)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
