// A list of 10000 items in a five-row list box: filling it the way the
// panels refill their lists (SetItemCount, then each item's data), one wheel
// step, and one step of a thumb drag; and a string table's 4096 items (the
// most a table fills) loaded into a combo box's list and into a list that
// holds 4096 already. The steps rebind the rows the list
// already has; "rows made" counts row controls created during the timed
// steps (the goal is none). Text is measured at the tests' 6 pixels a
// character by a renderer that keeps no log (the application measures with
// its first root window's renderer); the window's own recording renderer
// has its log cleared untimed.
//
// Goals: the fill under 20 ms; a step under 0.5 ms; a table's 4096 items
// under 20 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Controls/ScrollBar.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "ControlBase/StringTable.h"
#include "ListTestSupport.h"
#include "ObjectBase/WrapperStringable.h"

namespace PX {
namespace {

constexpr int kItems = 10000;

std::vector<RCPtr<LTaggableObject>> MakeTexts() {
  std::vector<RCPtr<LTaggableObject>> texts;
  texts.reserve(kItems);
  for (int i = 0; i < kItems; ++i) texts.push_back(LWrapperStringable<>::CreateAsTaggable(WString::Format(u"%d Hz", 1000 + i)));
  return texts;
}

// The recording renderer's metrics without its log.
class QuietRenderer : public LRecordingRenderer {
 public:
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override {
    (void)font;
    return {0, 9, static_cast<float>(text.GetLength()) * GetCharWidth(), 12};
  }
};

struct Bench {
  explicit Bench(const std::string& skin = testing::Skin(testing::ListBoxXml("list", 10, 10, 120, 92)),
                 const std::u16string& path = u"list")
      : w(skin) {
    list = w.Get<LListBox>(path);
    // The measuring window goes first.
    quiet = RCPtr<LRootWindow>(new LRootWindow(RCPtr<LRenderer>(new QuietRenderer), &quietOs));
    TheFrameworkApp->RemoveRootWindow(w.window->root);
    TheFrameworkApp->AddRootWindow(quiet);
    TheFrameworkApp->AddRootWindow(w.window->root);
  }
  ~Bench() {
    TheFrameworkApp->RemoveRootWindow(quiet);
    quiet = nullptr;
  }
  void Fill(const std::vector<RCPtr<LTaggableObject>>& texts) {
    list->SetItemCount(kItems);
    for (int i = 0; i < kItems; ++i) list->SetItemData(i, texts[static_cast<std::size_t>(i)]);
  }
  testing::ListWindow w;
  RCPtr<LListBox> list;
  FakeWindowOSServices quietOs;
  RCPtr<LRootWindow> quiet;
};

void BM_ListBoxFill(benchmark::State& state) {
  const std::vector<RCPtr<LTaggableObject>> texts = MakeTexts();
  for (auto _ : state) {
    state.PauseTiming();
    {
      Bench bench;
      state.ResumeTiming();
      bench.Fill(texts);
      benchmark::DoNotOptimize(bench.list->GetWidestItemWidth());
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetLabel("10000 items: SetItemCount, then SetItemData each");
}
BENCHMARK(BM_ListBoxFill)->Unit(benchmark::kMillisecond);

void BM_ListBoxWheelStep(benchmark::State& state) {
  const std::vector<RCPtr<LTaggableObject>> texts = MakeTexts();
  Bench bench;
  bench.Fill(texts);
  const PointT<LONG> over = bench.w.At(*bench.list, 30, 30);
  bench.w.input->Move(over);
  const std::int32_t rows = bench.list->GetItemControlCount();
  std::int32_t direction = 0;
  std::int64_t steps = 0;
  for (auto _ : state) {
    // Down to the end and back up, one notch at a time.
    const std::int32_t top = bench.list->GetTopIndex();
    if (top == 0) direction = 0;
    if (top >= kItems - 6) direction = 1;
    bench.w.input->Wheel(direction, over);
    ++steps;
    if ((steps & 1023) == 0) {
      state.PauseTiming();
      bench.w.window->renderer->ClearCalls();
      state.ResumeTiming();
    }
  }
  state.counters["rows made"] = static_cast<double>(bench.list->GetItemControlCount() - rows);
  state.counters["top"] = bench.list->GetTopIndex();
}
BENCHMARK(BM_ListBoxWheelStep)->Unit(benchmark::kMicrosecond);

void BM_ListBoxThumbDragStep(benchmark::State& state) {
  const std::vector<RCPtr<LTaggableObject>> texts = MakeTexts();
  Bench bench;
  bench.Fill(texts);
  const RCPtr<LScrollbar>& bar = bench.list->GetVerticalBar();
  if (bar == nullptr || bar->GetThumb() == nullptr) {
    state.SkipWithError("no scroll bar thumb");
    return;
  }
  const PointT<LONG> grab = bench.w.At(*bar->GetThumb(), 4, 4);
  bench.w.input->Press(kMouseButtonLeft, grab);
  const std::int32_t rows = bench.list->GetItemControlCount();
  std::int64_t steps = 0;
  for (auto _ : state) {
    // One pixel of the thumb moves about 160 rows: every step rebinds all.
    const LONG y = grab.y + 1 + static_cast<LONG>(steps % 40);
    bench.w.input->Move({grab.x, y});
    ++steps;
    if ((steps & 1023) == 0) {
      state.PauseTiming();
      bench.w.window->renderer->ClearCalls();
      state.ResumeTiming();
    }
  }
  bench.w.input->Release(kMouseButtonLeft, grab);
  state.counters["rows made"] = static_cast<double>(bench.list->GetItemControlCount() - rows);
}
BENCHMARK(BM_ListBoxThumbDragStep)->Unit(benchmark::kMicrosecond);

// The table of a list with "ITEM.0" to "ITEM.4095".
RCPtr<LStringTable> FullTable() {
  RCPtr<LStringTable> table(new LStringTable);
  for (std::int32_t i = 0; i < LListBox::kMaxTableItems; ++i) {
    table->SetString(WString::Format(u"ITEM.%d", i), WString::Format(u"%d Hz", 1000 + i));
  }
  return table;
}

// Into the list of a combo box (drop-down mode: its height follows the
// items), made anew and empty for each load.
void BM_ListBoxLoadStringTable(benchmark::State& state) {
  const RCPtr<LStringTable> table = FullTable();
  std::int32_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Range 1: the list has a greatest height, as every list of the
      // shipped skin; 0: none, so that its height follows all the items.
      const std::string limit = state.range(0) != 0 ? "YMaxSizeAbs=\"86\"" : "";
      Bench bench(testing::Skin(testing::ComboXml("combo", 10, 10, 120, 20, "", limit)), u"combo/listBox");
      const RCPtr<LListBox>& list = bench.list;
      if (list == nullptr || !list->IsDropDownMode()) {
        state.SkipWithError("no drop-down list");
        return;
      }
      state.ResumeTiming();
      list->LoadItemsFromStringTable(table);
      benchmark::DoNotOptimize(list->GetWidestItemWidth());
      state.PauseTiming();
      if (list->GetItemCount() != LListBox::kMaxTableItems) state.SkipWithError("items missing");
      rows = list->GetItemControlCount();
    }
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(state.range(0) != 0 ? "4096 items into an empty drop-down list of 86 pixels at most"
                                     : "4096 items into an empty drop-down list as tall as its items");
}
BENCHMARK(BM_ListBoxLoadStringTable)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Into a five-row list that holds the table's items already, scrolled to
// the middle with the last item selected: each load takes them all away.
void BM_ListBoxReloadStringTable(benchmark::State& state) {
  const RCPtr<LStringTable> table = FullTable();
  Bench bench;
  bench.list->LoadItemsFromStringTable(table);
  for (auto _ : state) {
    state.PauseTiming();
    bench.list->SelectItems(LListBox::kMaxTableItems - 1, -1, true);
    bench.list->EnsureVisible(LListBox::kMaxTableItems / 2);
    bench.w.window->renderer->ClearCalls();
    state.ResumeTiming();
    bench.list->LoadItemsFromStringTable(table);
  }
  state.counters["items"] = bench.list->GetItemCount();
  state.SetLabel("4096 items over 4096, scrolled and selected");
}
BENCHMARK(BM_ListBoxReloadStringTable)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace PX

BENCHMARK_MAIN();
