// The driver standard properties panel in the program's own window, fed by
// the device service's in-memory device through the real engine: the
// device changes a value, the engine posts it, the idle pass applies it.
// What the panel sends is seen where it lands, at the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Common/SampleRatePanel.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "Controls/Label.h"
#include "DeviceView.h"
#include "Parlink.h"
#include "support/DeviceServiceFixture.h"
#include "support/PanelControlBench.h"

namespace {

using PanelTest::Bool;
using PanelTest::Double;
using PanelTest::Int32;
using PanelTest::List;
using PanelTest::Narrow;
using PX::ParamDescriptor;
using PX::Variant;

constexpr std::int32_t kSpdif = 0x73706466;     // 'spdf'
constexpr std::int32_t kSpdifOpt = 0x7370646F;  // 'spdo'
constexpr std::int32_t kWordClock = 0x76697274; // 'virt'
constexpr std::int32_t kAdatOpt = 0x6164746F;   // 'adto'
constexpr std::int32_t kAdat = 0x61647439;      // 'adt9'
constexpr std::int32_t kAes = 0x61736275;       // 'asbu'

Variant ClockList(const std::vector<std::int32_t>& types) {
  std::vector<Variant> entries;
  for (std::size_t i = 0; i < types.size(); ++i) {
    entries.push_back(List({Int32(types[i]), Int32(static_cast<std::int32_t>(i))}));
  }
  return List(entries);
}

Variant Rates(std::int32_t a, std::int32_t b, const std::vector<double>& rates) {
  std::vector<Variant> items = {Int32(a), Int32(b)};
  for (double rate : rates) items.push_back(Double(rate));
  return List(items);
}

Variant Bytes(const std::vector<std::int32_t>& words, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), words.data(), std::min(size, words.size() * 4));
  Variant out;
  out.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return out;
}

std::string Text(const PX::LControl* control) { return control != nullptr ? Narrow(control->GetText()) : "<none>"; }

class DriverPanel : public PanelTest::DevicePanelFixture {
 protected:
  // The device changes a value by itself; returns once it is applied.
  void DeviceChanges(std::int32_t id, const Variant& value) {
    memory->Update(id, value);
    Barrier();
  }
  // The device's requests for its values fail at start: the panel holds
  // only what the engine announces before the device answers.
  void OpenQuiet() {
    memory->FailNext(Parlink::MemoryDevice::Operation::Request, PLNK_E_DEVICE_FAILED, 2);
    Open();
  }
  PX::LBufferSizePanel* BufferSize() const { return m_panel->GetBufferSizePanel(); }
  PX::LSampleRatePanel* SampleRate() const { return m_panel->GetSampleRatePanel(); }
  PX::LComboBox* Clocks() const { return m_panel->GetClockSourceComboBox(); }
  std::vector<std::string> ClockItems() const {
    std::vector<std::string> items;
    for (std::int32_t i = 0; i < Clocks()->GetItemCount(); ++i) {
      items.push_back(Narrow(Clocks()->GetListBox()->GetItemText(i)));
    }
    return items;
  }
  std::vector<std::string> Latencies() const {
    return {Text(m_panel->GetInputLatencyLabel()), Text(m_panel->GetOutputLatencyLabel()),
            Text(m_panel->GetRoundTripLatencyLabel())};
  }
  // One report of the device holding these values, in this order;
  // returns once it is applied.
  void DeviceReports(const std::vector<PX::ParamValue>& values) {
    PX::ParamValues report;
    report.SetFromArray(values.data(), static_cast<std::uint32_t>(values.size()));
    std::uint32_t size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(report.GetData(size));
    memory->ReportRaw(std::vector<std::uint8_t>(bytes, bytes + size));
    Barrier();
  }
  // The size the buffer-size panel stands at, and its text where the user
  // reads it (the label beside the slider, or the drop-down of powers of
  // two).
  std::uint32_t ShownSize() const { return BufferSize()->IndexToSize(BufferSize()->GetCurrentIndex()); }
  std::string ShownSizeText() const {
    return BufferSize()->IsLinearMode() ? Text(BufferSize()->GetValueLabel()) : Text(BufferSize()->GetComboBox());
  }
  // The ids and values the device was given since the last call.
  std::vector<std::pair<std::int32_t, double>> Sets() {
    std::vector<std::pair<std::int32_t, double>> sets;
    for (const PX::ParamValue& v : TakeSets()) sets.push_back({v.descriptor.id, v.value.GetDouble()});
    return sets;
  }
};

using Sent = std::vector<std::pair<std::int32_t, double>>;

// ---- from the device to the screen ----

TEST_F(DriverPanel, TheEnginesFirstAnnouncementBringsTheSizeBeforeItsRangeAndTheClockBeforeItsList) {
  OpenQuiet();
  ASSERT_NE(m_panel, nullptr);
  // The size (256) waited for its range and shows; nothing went out for it.
  EXPECT_TRUE(m_panel->IsBufferRangeKnown());
  EXPECT_EQ(Text(BufferSize()->GetValueLabel()), "256");
  EXPECT_TRUE(BufferSize()->IsLinearMode());
  // The clock (0) waited for its list; selecting it once the list came
  // showed it, and sent the device nothing: the user chose nothing.
  EXPECT_TRUE(m_panel->IsClockListKnown());
  EXPECT_EQ(ClockItems(), std::vector<std::string>{"Internal"});
  EXPECT_EQ(Clocks()->GetSelectedIndex(), 0);
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(m_main->sent.empty());
  // What the device reports from now on is applied at once.
  DeviceChanges(2, Int32(1024));
  EXPECT_EQ(Text(BufferSize()->GetValueLabel()), "1024");
  EXPECT_TRUE(Sets().empty());
}

TEST_F(DriverPanel, ShowsTheDeviceAsItIsAtStart) {
  Open();
  ASSERT_NE(m_panel, nullptr);
  EXPECT_TRUE(m_panel->IsAttached());
  EXPECT_EQ(Text(BufferSize()->GetValueLabel()), "512");
  EXPECT_EQ(SampleRate()->GetRates().GetCount(), 4u);
  EXPECT_EQ(SampleRate()->GetSelectedIndex(), 0);
  EXPECT_EQ(SampleRate()->GetSampleRate(), 44100.0);
  EXPECT_EQ(ClockItems(), std::vector<std::string>{"Internal"});
  EXPECT_TRUE(Clocks()->IsEnabled(false));
  EXPECT_TRUE(SampleRate()->IsEnabled(false));
  // Locked: neither clock warning; the buffer information shows.
  EXPECT_FALSE(m_panel->GetClockExternalAbsentLabel()->IsVisible(false));
  EXPECT_FALSE(m_panel->GetClockRateMismatchLabel()->IsVisible(false));
  EXPECT_TRUE(m_panel->GetBufferInfoLabel()->IsVisible(false));
  // The latencies are filled but not shown.
  EXPECT_EQ(Latencies(), (std::vector<std::string>{"96", "128", "224"}));
  for (const char16_t* name : {u"labelInputLatencyLabel", u"labelInputLatency", u"labelOutputLatencyLabel",
                               u"labelOutputLatency", u"labelRoundTripLatencyLabel", u"labelRoundTripLatency"}) {
    ASSERT_NE(m_panel->FindChild(name), nullptr);
    EXPECT_FALSE(m_panel->FindChild(name)->IsVisible(false)) << Narrow(PX::WString(name));
  }
  // Nothing went out: showing the device is no change to it.
  EXPECT_TRUE(Sets().empty());
}

// The device as the panel finds it at its start: whatever it holds, the
// panel shows it and writes nothing to it. The device's first values come
// after the engine's defaults, each value before its range or list.
struct DeviceAtStart {
  const char* name;
  std::vector<PX::ParamValue> device;  // set before the panel starts
  std::uint32_t size;                  // shown
  std::vector<std::string> clocks;
  std::int32_t clock;  // selected
  bool rateChoice;     // the sample-rate panel usable
};

std::vector<DeviceAtStart> DevicesAtStart() {
  return {
      {"on the second of two clocks",
       {{ParamDescriptor(7), ClockList({0, kSpdif})}, {ParamDescriptor(6), Int32(1)}},
       512, {"Internal", "S/PDIF Coax"}, 1, false},
      {"on word clock, the third of three",
       {{ParamDescriptor(7), ClockList({0, kSpdif, kWordClock})}, {ParamDescriptor(6), Int32(2)}},
       512, {"Internal", "S/PDIF Coax", "Word Clock"}, 2, false},
      {"a size below the default minimum",
       {{ParamDescriptor(3), List({Int32(48), Int32(4800), Int32(48)})}, {ParamDescriptor(2), Int32(48)}},
       48, {"Internal"}, 0, true},
      {"a size above the default maximum",
       {{ParamDescriptor(3), List({Int32(64), Int32(8192), Int32(64)})}, {ParamDescriptor(2), Int32(6144)}},
       6144, {"Internal"}, 0, true},
      {"a power of two above the default maximum",
       {{ParamDescriptor(3), List({Int32(32), Int32(8192), Int32(-1)})}, {ParamDescriptor(2), Int32(8192)}},
       8192, {"Internal"}, 0, true},
  };
}

class DriverPanelAtStart : public DriverPanel, public ::testing::WithParamInterface<int> {};

TEST_P(DriverPanelAtStart, ShowsTheDeviceAndWritesNothingToIt) {
  const DeviceAtStart row = DevicesAtStart().at(static_cast<std::size_t>(GetParam()));
  SCOPED_TRACE(row.name);
  for (const PX::ParamValue& v : row.device) memory->Update(v.descriptor.id, v.value);
  Open();
  ASSERT_NE(m_panel, nullptr);
  // Nothing reached the device, which holds what it held.
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(m_main->sent.empty());
  for (const PX::ParamValue& v : row.device) {
    Variant held;
    ASSERT_EQ(memory->GetValue(v.descriptor, held), 0);
    EXPECT_TRUE(held == v.value) << "id " << v.descriptor.id;
  }
  // The panel shows the device's values.
  EXPECT_EQ(ShownSize(), row.size);
  EXPECT_EQ(ShownSizeText(), std::to_string(row.size));
  EXPECT_EQ(ClockItems(), row.clocks);
  EXPECT_EQ(Clocks()->GetSelectedIndex(), row.clock);
  EXPECT_EQ(Text(Clocks()), row.clocks.at(static_cast<std::size_t>(row.clock)));
  EXPECT_EQ(SampleRate()->IsEnabled(false), row.rateChoice);
  EXPECT_EQ(SampleRate()->FollowsReportedRate(), !row.rateChoice);
}

INSTANTIATE_TEST_SUITE_P(Devices, DriverPanelAtStart,
                         ::testing::Range(0, static_cast<int>(DevicesAtStart().size())));

// Later reports: a value and its new range or list in one report, in
// either order, are shown against the new one; so is a value the new
// range or list puts elsewhere without the device reporting it again. A
// range or list that no longer holds the device's value shows nothing
// chosen, never a neighbour the device did not say.
TEST_F(DriverPanel, AValueIsShownAgainstTheRangeOrListOfItsReport) {
  Open();
  struct Row {
    const char* name;
    std::vector<PX::ParamValue> report;
    std::uint32_t size;  // shown; 0: none chosen
    std::vector<std::string> clocks;
    std::int32_t clock;  // selected
    bool rateChoice;     // the sample-rate panel usable
    const char* rate = nullptr;  // the rate shown, where the row says
  };
  const auto range = [](std::int32_t min, std::int32_t max, std::int32_t step) {
    return PX::ParamValue{ParamDescriptor(3), List({Int32(min), Int32(max), Int32(step)})};
  };
  const auto size = [](std::int32_t frames) { return PX::ParamValue{ParamDescriptor(2), Int32(frames)}; };
  const auto clocks = [](const std::vector<std::int32_t>& types) {
    return PX::ParamValue{ParamDescriptor(7), ClockList(types)};
  };
  const auto clock = [](std::int32_t index) { return PX::ParamValue{ParamDescriptor(6), Int32(index)}; };
  const auto rate = [](double hz) { return PX::ParamValue{ParamDescriptor(4), Double(hz)}; };
  const auto rates = [](std::int32_t a, const std::vector<double>& list) {
    return PX::ParamValue{ParamDescriptor(5), Rates(a, -1, list)};
  };
  const std::vector<std::string> internal = {"Internal"};
  const std::vector<Row> rows = {
      {"a size, then its range", {size(48), range(48, 4800, 48)}, 48, internal, 0, true},
      {"a range, then its size", {range(64, 8192, 64), size(6144)}, 6144, internal, 0, true},
      {"powers of two to 1024", {range(64, 1024, -1), size(1024)}, 1024, internal, 0, true},
      {"a size past the old range, then the range", {size(2048), range(64, 4096, -1)}, 2048, internal, 0, true},
      {"a new range alone keeps the size", {range(32, 4096, 32)}, 2048, internal, 0, true},
      {"powers of two narrowed under the size", {range(64, 1024, -1)}, 0, internal, 0, true},
      {"and widened again: the device's size", {range(64, 4096, -1)}, 2048, internal, 0, true},
      {"powers of two without the size", {range(48, 3072, -1)}, 0, internal, 0, true},
      {"the size, on steps again", {range(32, 4096, 32)}, 2048, internal, 0, true},
      {"a rate, then its list, on the internal clock",
       {rate(96000), rates(0, {44100, 48000, 96000})}, 2048, internal, 0, true, "96000"},
      {"a list, then its rate", {rates(1, {44100, 48000, 88200}), rate(88200)}, 2048, internal, 0, true,
       "88200"},
      {"a clock, then its list", {clock(1), clocks({0, kSpdif})}, 2048, {"Internal", "S/PDIF Coax"}, 1, false},
      {"a list, then its clock", {clocks({kSpdif, kWordClock, 0}), clock(2)}, 2048,
       {"S/PDIF Coax", "Word Clock", "Internal"}, 2, true},
      // The same place, another kind of clock: the device reports no clock.
      {"a list alone puts an external clock under the selection", {clocks({0, kSpdif, kAes})}, 2048,
       {"Internal", "S/PDIF Coax", "AES"}, 2, false},
      {"and the internal one again", {clocks({kAes, kSpdif, 0})}, 2048, {"AES", "S/PDIF Coax", "Internal"}, 2,
       true},
      // The device's clock (the third) is not in the list: none is chosen,
      // and the rate is not the user's to choose on a clock not known.
      {"a list without the device's clock", {clocks({kAes, 0})}, 2048, {"AES", "Internal"}, -1, false},
      {"the device's clock in it again", {clocks({kAes, kSpdif, 0})}, 2048, {"AES", "S/PDIF Coax", "Internal"}, 2,
       true},
      {"a list without the device's clock, then its clock", {clocks({kAes, 0}), clock(1)}, 2048, {"AES", "Internal"},
       1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceReports(row.report);
    if (row.size != 0) {
      EXPECT_EQ(ShownSize(), row.size);
      EXPECT_EQ(ShownSizeText(), std::to_string(row.size));
    } else {
      EXPECT_EQ(BufferSize()->GetComboBox()->GetSelectedIndex(), -1);
      EXPECT_EQ(ShownSizeText(), "");
    }
    EXPECT_EQ(ClockItems(), row.clocks);
    EXPECT_EQ(Clocks()->GetSelectedIndex(), row.clock);
    if (row.clock < 0) {
      EXPECT_EQ(Text(Clocks()), "") << "no other clock's name stays";
    }
    EXPECT_EQ(SampleRate()->IsEnabled(false), row.rateChoice);
    EXPECT_EQ(SampleRate()->FollowsReportedRate(), !row.rateChoice);
    if (row.rate != nullptr) {
      EXPECT_EQ(Text(SampleRate()->GetComboBox()), row.rate);
    }
  }
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(m_main->sent.empty());
  // The user's next step starts from the size shown.
  BufferSize()->GetIncrementButton()->Notify(PX::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
  EXPECT_EQ(Sets(), (Sent{{2, 2080.0}}));
}

TEST_F(DriverPanel, TheRateListSelectsBWhenItNamesARateElseA) {
  Open();
  struct Row {
    const char* name;
    Variant list;
    std::vector<double> rates;  // the panel's rates after the row
    std::int32_t selected;
    bool choice;  // the user may choose
  };
  const std::vector<double> two = {44100.0, 48000.0};
  const std::vector<double> three = {44100.0, 48000.0, 96000.0};
  const std::vector<Row> rows = {
      {"B past the rates: A", Rates(0, 5, two), two, 0, true},
      {"B names a rate", Rates(1, 0, two), two, 0, false},
      {"B names the second", Rates(0, 1, two), two, 1, false},
      {"B of -1 is past the rates", Rates(2, -1, three), three, 2, true},
      {"A of -1 is refused", Rates(-1, -1, two), three, 2, true},
      {"A past the rates is refused", Rates(3, 7, three), three, 2, true},
      {"no rate", List({Int32(0), Int32(0)}), three, 2, true},
      {"not a list", Int32(4), three, 2, true},
      {"back to B", Rates(0, 2, three), three, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceChanges(5, row.list);
    std::vector<double> rates;
    for (std::uint32_t i = 0; i < SampleRate()->GetRates().GetCount(); ++i) {
      rates.push_back(SampleRate()->GetRates().GetAt(i));
    }
    EXPECT_EQ(rates, row.rates);
    EXPECT_EQ(SampleRate()->GetSelectedIndex(), row.selected);
    EXPECT_EQ(SampleRate()->GetComboBox()->IsEnabled(false), row.choice);
  }
  EXPECT_EQ(Text(SampleRate()->GetComboBox()), "96000");
  EXPECT_TRUE(Sets().empty());
}

TEST_F(DriverPanel, TheClockListNamesEachKindAndItsSelectionComesBackUnsent) {
  Open();
  struct Row {
    const char* name;
    std::vector<std::int32_t> types;
    std::int32_t selected;  // reported by the device after the list
    std::vector<std::string> items;
    std::int32_t shown;   // the list's selection
    bool known;           // the panel knows the kind of each item
    bool rateChoice;      // the sample-rate panel is usable
  };
  const std::vector<Row> rows = {
      {"internal and coaxial, coaxial chosen", {0, kSpdif}, 1, {"Internal", "S/PDIF Coax"}, 1, true, false},
      {"back to internal", {0, kSpdif}, 0, {"Internal", "S/PDIF Coax"}, 0, true, true},
      {"every other kind",
       {kSpdifOpt, kWordClock, kAdatOpt, kAdat, kAes},
       3,
       {"S/PDIF Coax", "Word Clock", "ADAT", "ADAT", "AES"},
       3,
       true,
       false},
      {"a negative index changes nothing", {kSpdifOpt, kWordClock, kAdatOpt, kAdat, kAes}, -1,
       {"S/PDIF Coax", "Word Clock", "ADAT", "ADAT", "AES"}, 3, true, false},
      {"an index past the list changes nothing", {kSpdifOpt, kWordClock, kAdatOpt, kAdat, kAes}, 5,
       {"S/PDIF Coax", "Word Clock", "ADAT", "ADAT", "AES"}, 3, true, false},
      // A kind without a name ends the list there: the items after it stay
      // blank, and selecting one reads no kind it does not have.
      {"an unknown kind", {0, 0x12345678, kSpdif}, 2, {"Internal", "", ""}, 2, false, false},
  };
  std::int32_t lastSelected = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeviceChanges(7, ClockList(row.types));
    // The engine passes on only what changed.
    if (row.selected != lastSelected) DeviceChanges(6, Int32(row.selected));
    lastSelected = row.selected;
    EXPECT_EQ(ClockItems(), row.items);
    EXPECT_EQ(Clocks()->GetSelectedIndex(), row.shown);
    EXPECT_EQ(m_panel->GetClockSourceTypes().GetCount() == row.items.size(), row.known);
    EXPECT_EQ(SampleRate()->IsEnabled(false), row.rateChoice);
    EXPECT_EQ(SampleRate()->FollowsReportedRate(), !row.rateChoice);
  }
  // The device's own selections were applied, never sent back.
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(m_main->sent.empty());
}

TEST_F(DriverPanel, RefreshingAListOfEqualNamesKeepsTheSelectionAndSendsNothing) {
  Open();
  // Coaxial and optical carry the same name.
  DeviceChanges(7, ClockList({kSpdif, kSpdifOpt}));
  EXPECT_EQ(Clocks()->GetSelectedIndex(), 0);
  // The same names again, in another order of the device's own indexes.
  Variant reordered = List({List({Int32(kSpdif), Int32(1)}), List({Int32(kSpdifOpt), Int32(0)})});
  DeviceChanges(7, reordered);
  EXPECT_EQ(ClockItems(), (std::vector<std::string>{"S/PDIF Coax", "S/PDIF Coax"}));
  EXPECT_EQ(Clocks()->GetSelectedIndex(), 0);
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(m_main->sent.empty());
}

TEST_F(DriverPanel, TheClockStatusSwitchesTheTwoWarnings) {
  Open();
  struct Row {
    std::int32_t status;
    bool absent, mismatch;
  };
  // The device starts locked (1); 3 and -1 change nothing.
  const std::vector<Row> rows = {{0, true, false}, {3, true, false}, {2, false, true}, {-1, false, true},
                                 {1, false, false}, {0, true, false}, {1, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    DeviceChanges(8, Int32(row.status));
    EXPECT_EQ(m_panel->GetClockExternalAbsentLabel()->IsVisible(false), row.absent);
    EXPECT_EQ(m_panel->GetClockRateMismatchLabel()->IsVisible(false), row.mismatch);
  }
}

TEST_F(DriverPanel, TheLatenciesAreReadOnlyFromEightBytesWhileAttached) {
  Open();
  struct Row {
    const char* name;
    Variant latencies;
    std::vector<std::string> shown;
  };
  const std::vector<Row> rows = {
      {"eight bytes", Bytes({100, 200}, 8), {"100", "200", "300"}},
      {"the largest", Bytes({INT_MAX, INT_MAX}, 8), {"2147483647", "2147483647", "4294967294"}},
      {"six bytes", Bytes({100, 200}, 6), {"0", "0", "0"}},
      {"twelve bytes", Bytes({100, 200, 300}, 12), {"0", "0", "0"}},
      {"a number", Int32(100), {"0", "0", "0"}},
      {"eight bytes again", Bytes({64, 32}, 8), {"64", "32", "96"}},
  };
  // A size from the device has them read again.
  std::int32_t size = 512;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memory->Update(kLatenciesId, row.latencies);
    size = size == 512 ? 1024 : 512;
    DeviceChanges(2, Int32(size));
    EXPECT_EQ(Latencies(), row.shown);
  }
  // Unplugged: nothing is read, the clock list cannot be used.
  memory->SetAttached(false);
  Barrier();
  EXPECT_FALSE(m_panel->IsAttached());
  EXPECT_EQ(Latencies(), (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_FALSE(Clocks()->IsEnabled(false));
  EXPECT_FALSE(SampleRate()->IsEnabled(false));
  memory->SetAttached(true);
  Barrier();
  EXPECT_EQ(Latencies(), (std::vector<std::string>{"64", "32", "96"}));
  EXPECT_TRUE(Clocks()->IsEnabled(false));
  EXPECT_TRUE(SampleRate()->IsEnabled(false));
}

// Each size, rate and attached state asks for the latencies, which are a
// call to the device service on the UI thread: the values that arrive
// together are followed by one read, not one each.
TEST_F(DriverPanel, TheLatenciesAreReadOnceForTheValuesThatArriveTogether) {
  Open();
  TakeReads(kLatenciesId);
  struct Row {
    const char* name;
    std::function<void()> report;
    std::vector<std::string> shown;
  };
  const std::vector<Row> rows = {
      // Three changes: the engine posts them as one list.
      {"a size, a rate and its list",
       [&] {
         memory->Update(kLatenciesId, Bytes({100, 200}, 8));
         DeviceReports({{ParamDescriptor(2), Int32(1024)},
                        {ParamDescriptor(4), Double(48000.0)},
                        {ParamDescriptor(5), Rates(1, -1, {44100.0, 48000.0})}});
       },
       {"100", "200", "300"}},
      {"a rate list, a rate and a size",
       [&] {
         memory->Update(kLatenciesId, Bytes({64, 32}, 8));
         DeviceReports({{ParamDescriptor(5), Rates(0, -1, {44100.0, 48000.0})},
                        {ParamDescriptor(4), Double(44100.0)},
                        {ParamDescriptor(2), Int32(512)}});
       },
       {"64", "32", "96"}},
      {"unplugged and back, with a size between",
       [&] {
         memory->Update(kLatenciesId, Bytes({7, 8}, 8));
         memory->SetAttached(false);
         memory->Update(2, Int32(1024));
         memory->SetAttached(true);
         Barrier();
       },
       {"7", "8", "15"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.report();
    EXPECT_EQ(Latencies(), row.shown);
    EXPECT_EQ(TakeReads(kLatenciesId), 1);
  }
}

TEST_F(DriverPanel, AnIdOutsideItsSevenIsALogicError) {
  Open();
  for (std::int32_t offset : {9, 1, 10}) {
    SCOPED_TRACE(offset);
    try {
      m_panel->SetParamValueLocal(ParamDescriptor(F() + offset), Int32(1), true);
      FAIL() << "no error";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(),
                   "Logic Error : PX::LDriverStandardPropertiesPanel::SetParamValueLocal : "
                   "UI\\Common\\DriverStandardPropertiesPanel : Line 320");
    }
  }
}

TEST_F(DriverPanel, EveryReportedRateIsSentOnOnceWithItsValueAndNothingElseIs) {
  Open();
  const PX::RCPtr<PanelTest::SentValues> changed =
      PanelTest::SentValues::Listen(PX::RCPtr<PX::LControl>(m_panel), PX::kNidSampleRateChanged);
  // Through the engine: each new rate the device reports.
  DeviceChanges(4, Double(48000.0));
  DeviceChanges(4, Double(96000.0));
  EXPECT_EQ(changed->Take(), (std::vector<double>{48000.0, 96000.0}));
  // Straight in, one value per offset: only the rate, and the same rate
  // twice is reported twice.
  struct Row {
    std::int32_t offset;
    Variant value;
    std::vector<double> sent;
  };
  const std::vector<Row> rows = {
      {0, Int32(1024), {}},
      {1, List({Int32(64), Int32(4096), Int32(32)}), {}},
      {2, Double(44100.0), {44100.0}},
      {2, Double(44100.0), {44100.0}},
      {3, Rates(0, 5, {44100.0, 48000.0}), {}},
      {4, Int32(0), {}},
      {5, ClockList({0}), {}},
      {6, Int32(1), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    m_panel->SetParamValueLocal(ParamDescriptor(F() + 2 + row.offset), row.value, true);
    EXPECT_EQ(changed->Take(), row.sent);
  }
  changed->UnsubscribeAll();
}

// ---- from the screen to the device ----

TEST_F(DriverPanel, AUserChoiceReachesTheDeviceOnceAndItsAnswerIsNotSentAgain) {
  Open();
  Sets();
  // "+" beside the slider: one step of 32.
  BufferSize()->GetIncrementButton()->Notify(PX::LNotification::Create(u"NID_BUTTON_AUTOREPEAT"));
  EXPECT_EQ(Sets(), (Sent{{2, 544.0}}));
  Barrier();
  EXPECT_EQ(Text(BufferSize()->GetValueLabel()), "544");
  // A rate from the list: the device's new rate list comes back selected.
  SampleRate()->GetComboBox()->SetSelectedIndex(3);
  EXPECT_EQ(Sets(), (Sent{{4, 96000.0}}));
  Barrier();
  EXPECT_EQ(SampleRate()->GetSelectedIndex(), 3);
  EXPECT_EQ(SampleRate()->GetSampleRate(), 96000.0);
  // A clock: the device offers two, runs on the second; the user picks the
  // first.
  DeviceChanges(7, ClockList({0, kSpdif}));
  DeviceChanges(6, Int32(1));
  EXPECT_FALSE(SampleRate()->IsEnabled(false));
  Clocks()->SetSelectedIndex(0);
  EXPECT_EQ(Sets(), (Sent{{6, 0.0}}));
  Barrier();
  EXPECT_TRUE(SampleRate()->IsEnabled(false));
  EXPECT_EQ(Clocks()->GetSelectedIndex(), 0);
  // Nothing of what came back went out again.
  Barrier();
  EXPECT_TRUE(Sets().empty());
  EXPECT_EQ(m_main->sent, (std::vector<std::int32_t>{F() + 2, F() + 4, F() + 6}));
}

TEST_F(DriverPanel, ARateTheDeviceRefusesShowsTheKeptRateAndCanBePickedAgain) {
  Open();
  ASSERT_EQ(Text(SampleRate()->GetComboBox()), "44100");
  memory->FailNext(Parlink::MemoryDevice::Operation::Set, PLNK_E_VALUE_REFUSED);
  SampleRate()->GetComboBox()->SetSelectedIndex(3);
  EXPECT_EQ(Sets(), (Sent{{4, 96000.0}}));
  // The device stays at 44100, and so does the panel.
  ASSERT_TRUE(DrainUntil([&] { return Text(SampleRate()->GetComboBox()) == "44100"; }));
  Barrier();
  EXPECT_EQ(SampleRate()->GetComboBox()->GetSelectedIndex(), 0);
  EXPECT_EQ(SampleRate()->GetSampleRate(), 44100.0);
  Variant held;
  ASSERT_EQ(memory->GetValue(ParamDescriptor(4), held), 0);
  EXPECT_EQ(held.GetDouble(), 44100.0);
  // Picked again, it is sent again; taken this time.
  SampleRate()->GetComboBox()->SetSelectedIndex(3);
  EXPECT_EQ(Sets(), (Sent{{4, 96000.0}}));
  Barrier();
  EXPECT_EQ(Text(SampleRate()->GetComboBox()), "96000");
  EXPECT_EQ(SampleRate()->GetSampleRate(), 96000.0);
  EXPECT_TRUE(Sets().empty());
}

TEST_F(DriverPanel, AChoiceTheDeviceRefusesShowsWhatTheDeviceKept) {
  Open();
  DeviceChanges(7, ClockList({0, kSpdif}));
  Sets();
  // The in-memory device runs on its internal clock only.
  Clocks()->SetSelectedIndex(1);
  EXPECT_EQ(Sets(), (Sent{{6, 1.0}}));
  ASSERT_TRUE(DrainUntil([&] { return Clocks()->GetSelectedIndex() == 0; }));
  Barrier();
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(SampleRate()->IsEnabled(false));
}

}  // namespace
