// The audio filters the device context builds from channel layouts other
// than the product's, through a test device plugged in by the adapter's
// device factory: fewer outputs, named groups, S/PDIF pairs, odd counts and
// a device without audio channels.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "AudioFilter.h"
#include "DriverTest.h"
#include "TestUsbDevice.h"

namespace {

// Channel group types are codes built from four characters at compile time. A layout lists one
// code per channel, so two line codes in a row describe one stereo pair.
constexpr ULONG kLineGroup = ChannelGroupType("line");
constexpr ULONG kSpdif = ChannelGroupType("spdf");
using Kind = AudioFilterKind;
using Dir = AudioFilterDirection;

// The layout the next test device applies at its start: the product's
// configuration with the clients' side of it replaced.
struct Layout {
  // One type per output channel. The length of the vector becomes the channel count, so an empty
  // one means no outputs.
  std::vector<ULONG> outputTypes;
  std::vector<ULONG> inputTypes;
  // The three group vectors run in parallel: entry i of each describes group i. The group count is
  // taken from this one alone, so the other two must be at least as long. They default to empty so
  // that a test can give the channel types only.
  std::vector<ULONG> outputGroupChannels = {};  // named output groups, when any
  std::vector<const WCHAR*> outputGroupNames = {};
  std::vector<const void*> outputGroupData = {};
};
// Global because the device factory is a plain function that takes no layout. The configuration
// points into these vectors, so the object must outlive the plugged device's use of it.
Layout layout;

class ConfiguredDevice final : public TestUsbDevice {
 public:
  using TestUsbDevice::TestUsbDevice;

  // Starts from the full product configuration and overrides only the client side.
  // BuildStreamConfiguration has to come first, as it fills the same structure, and the result is
  // applied before StartBase so that the base start finds the replaced layout.
  NTSTATUS Start() override {
    if (const NTSTATUS created = engine_.CreateMidiRouter(kMidiOutputPorts); !NT_SUCCESS(created)) return created;
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    config.key = 77;
    config.outputChannels = static_cast<ULONG>(layout.outputTypes.size());
    config.outputGroupTypes = layout.outputTypes.data();
    config.inputChannels = static_cast<ULONG>(layout.inputTypes.size());
    config.inputGroupTypes = layout.inputTypes.data();
    config.outputNamedGroupCount = static_cast<ULONG>(layout.outputGroupChannels.size());
    config.outputNamedGroupChannels = layout.outputGroupChannels.data();
    config.outputNamedGroupNames = layout.outputGroupNames.data();
    config.outputNamedGroupData = layout.outputGroupData.data();
    ApplyStreamConfiguration(config);
    return StartBase();
  }
};

// What one enabled audio factory was built for.
struct Built {
  std::string name;
  ULONG firstChannel;
  ULONG channels;
  AudioFilterKind kind;
  int speaker;
  AudioFilterDirection direction;
  ULONG pins;
  // Kept as an address, so an expectation must name the same GUID object and not merely an equal
  // value.
  const GUID* pinName;
  const GUID* bridgeCategory;
  // The default comparison goes member by member, which compares the two GUID members by pointer.
  bool operator==(const Built&) const = default;
};

// Lets a failed EXPECT_EQ print readable entries. The two GUID pointers are not printed, so
// entries that look alike in a failure differ in one of those.
std::ostream& operator<<(std::ostream& out, const Built& b) {
  return out << "{" << b.name << ", first " << b.firstChannel << ", " << b.channels << " ch, kind "
             << static_cast<int>(b.kind) << ", speaker " << b.speaker << ", dir " << static_cast<int>(b.direction)
             << ", " << b.pins << " pins}";
}

class LayoutTest : public DriverTest {
 protected:
  // Plugs a device with the given layout and returns what its enabled audio factories were built
  // for, in the order the device lists them. The layout and the factory must be set before the
  // plug, because the device reads the layout while it starts.
  std::vector<Built> Start(Layout l) {
    layout = std::move(l);
    KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<ConfiguredDevice>);
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    std::vector<Built> built;
    PKSDEVICE device = Adapter()->KsDevice();
    // The device mutex keeps the list of filter factories from changing during the walk.
    KsAcquireDevice(device);
    for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); f != nullptr;
         f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
      auto* c = static_cast<AudioFilterFactoryContext*>(f->Context);
      // Factories with another reference GUID are skipped along with disabled ones. The null test
      // stands before the enabled flag because the context is dereferenced there.
      if (*f->FilterDescriptor->ReferenceGuid != kAudioFilterGuid || c == nullptr || !c->enabled) continue;
      // The bridge pin is the last one, whatever the number of streaming pins before it: index 1
      // of two pins, index 2 of three.
      const KSPIN_DESCRIPTOR& bridge = c->pins[c->pinCount - 1].PinDescriptor;
      // The name is narrowed one UTF-16 unit at a time, which is exact for the plain ASCII names
      // used here.
      built.push_back({std::string(c->spec.name, c->spec.name + std::char_traits<char16_t>::length(c->spec.name)),
                       c->spec.firstChannel, c->spec.channelCount, c->spec.kind, c->spec.speaker, c->spec.direction,
                       c->pinCount, c->spec.pinName, bridge.Category});
    }
    KsReleaseDevice(device);
    return built;
  }
  static const GUID* Media(size_t row) { return &kMediaCategoryNames[row].guid; }
};

TEST_F(LayoutTest, TwoOutputsMakeOneStereoFilterAndNoMultichannelOne) {
  // Two channels each way give one pair each way. A multichannel filter would only repeat that
  // pair, so none is expected.
  const auto built = Start({{kLineGroup, kLineGroup}, {kLineGroup, kLineGroup}});
  // The speaker flag also needs a device with at most two outputs on the bus;
  // this one has the product's four, so the pair stays a line output.
  const std::vector<Built> expected = {
      {"Corvane DJ Tessaro Out 1-2", 0, 2, Kind::kLine, 0, Dir::kRender, 2, Media(1), &KSNODETYPE_LINE_CONNECTOR},
      {"Corvane DJ Tessaro In 1-2", 0, 2, Kind::kLine, 0, Dir::kCapture, 2, Media(1), &KSNODETYPE_LINE_CONNECTOR},
  };
  EXPECT_EQ(built, expected);
}

TEST_F(LayoutTest, NamedGroupsAreFiltersOfTheirOwnNamedAfterTheGroup) {
  static const GUID* const main = &kMediaCategoryNames[19].guid;   // "Main Out 1/2"
  static const GUID* const reamp = &kMediaCategoryNames[18].guid;  // "Reamp Out 1/2"
  // Two groups of two channels cover the four outputs, so the second group starts at channel 2.
  // The GUID given as a group's data comes back as that filter's pin name.
  const auto built = Start({{kLineGroup, kLineGroup, kLineGroup, kLineGroup},
                            {kLineGroup, kLineGroup},
                            {2, 2},
                            {u"Main", u"A group name much too long to fit"},
                            {main, reamp}});
  // The long name loses its "Corvane DJ " prefix and is still cut, to 31 characters, which with
  // the terminator makes 32. The multichannel filter over all four outputs follows the groups.
  const std::vector<Built> expected = {
      {"Corvane DJ Tessaro Main", 0, 2, Kind::kLine, 0, Dir::kRender, 2, main, &KSNODETYPE_LINE_CONNECTOR},
      {"Tessaro A group name much too l", 2, 2, Kind::kLine, 0, Dir::kRender, 2, reamp, &KSNODETYPE_LINE_CONNECTOR},
      {"Corvane DJ Tessaro Multi Out", 0, 4, Kind::kLine, 1, Dir::kRender, 2, Media(0), &KSNODETYPE_SPEAKER},
      {"Corvane DJ Tessaro In 1-2", 0, 2, Kind::kLine, 0, Dir::kCapture, 2, Media(1), &KSNODETYPE_LINE_CONNECTOR},
  };
  EXPECT_EQ(built, expected);
}

TEST_F(LayoutTest, SpdifPairsGetTheSecondRenderPinAndTheMixedKind) {
  // Only the S/PDIF render pair has three pins; its capture counterpart keeps two and a line
  // connector as its bridge. Both multichannel filters span line and S/PDIF channels, hence the
  // mixed kind.
  const auto built = Start({{kLineGroup, kLineGroup, kSpdif, kSpdif}, {kLineGroup, kLineGroup, kSpdif, kSpdif}});
  const std::vector<Built> expected = {
      {"Corvane DJ Tessaro Out 1-2", 0, 2, Kind::kLine, 0, Dir::kRender, 2, Media(1), &KSNODETYPE_LINE_CONNECTOR},
      {"Corvane DJ Tessaro Out 3-4", 2, 2, Kind::kSpdif, 0, Dir::kRender, 3, Media(kMediaSpdif),
       &KSNODETYPE_SPDIF_INTERFACE},
      {"Corvane DJ Tessaro Multi Out", 0, 4, Kind::kMixed, 1, Dir::kRender, 2, Media(0), &KSNODETYPE_SPEAKER},
      {"Corvane DJ Tessaro In 1-2", 0, 2, Kind::kLine, 0, Dir::kCapture, 2, Media(1), &KSNODETYPE_LINE_CONNECTOR},
      {"Corvane DJ Tessaro In 3-4", 2, 2, Kind::kSpdif, 0, Dir::kCapture, 2, Media(kMediaSpdif),
       &KSNODETYPE_LINE_CONNECTOR},
      {"Corvane DJ Tessaro Multi In", 0, 4, Kind::kMixed, 0, Dir::kCapture, 2, Media(0), &KSNODETYPE_LINE_CONNECTOR},
  };
  EXPECT_EQ(built, expected);
}

TEST_F(LayoutTest, AnOddCountEndsWithAPairOfOneChannelAndLaterPairsShareTheLastLineName) {
  // Holds 17 inputs, which make (17 + 1) / 2 = 9 pairs.
  std::vector<ULONG> eighteen(17, kLineGroup);
  const auto built = Start({{kLineGroup, kLineGroup}, eighteen});
  // One output pair, nine input pairs and the multichannel input. With the output pair at index 0,
  // input pair n is at index n and starts at channel 2(n - 1): pair 8 starts at 14.
  ASSERT_EQ(built.size(), 1u + 9u + 1u);
  // Pairs 8 and 9 both get "Line 15/16"; the ninth holds channel 17 alone.
  EXPECT_EQ(built[8], (Built{"Corvane DJ Tessaro In 15-16", 14, 2, Kind::kLine, 0, Dir::kCapture, 2, Media(8),
                             &KSNODETYPE_LINE_CONNECTOR}));
  EXPECT_EQ(built[9], (Built{"Corvane DJ Tessaro In 17-18", 16, 1, Kind::kLine, 0, Dir::kCapture, 2, Media(8),
                             &KSNODETYPE_LINE_CONNECTOR}));
  // The multichannel filter counts the 17 real channels, not the 18 that the pair names suggest.
  EXPECT_EQ(built[10].name, "Corvane DJ Tessaro Multi In");
  EXPECT_EQ(built[10].channels, 17u);
}

// Outputs of a type the builder does not know still make a render filter:
// its streaming pin takes data in, through a DAC.
TEST_F(LayoutTest, OutputsOfNoKnownTypeMakeARenderFilter) {
  constexpr ULONG kUnknown = ChannelGroupType("adat");
  const auto built = Start({{kUnknown, kUnknown}, {kLineGroup, kLineGroup}});
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0].name, "Corvane DJ Tessaro Out 1-2");
  EXPECT_EQ(built[0].kind, Kind::kNotSet);
  EXPECT_EQ(built[0].direction, Dir::kRender);
  // Start reports only the fields of Built, so the factories are walked again to look at the
  // descriptors themselves.
  PKSDEVICE device = Adapter()->KsDevice();
  KsAcquireDevice(device);
  int renders = 0;
  for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); f != nullptr;
       f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
    auto* c = static_cast<AudioFilterFactoryContext*>(f->Context);
    if (*f->FilterDescriptor->ReferenceGuid != kAudioFilterGuid || c == nullptr || !c->enabled ||
        c->spec.direction != Dir::kRender) {
      continue;
    }
    ++renders;
    const KSFILTER_DESCRIPTOR& d = *f->FilterDescriptor;
    EXPECT_EQ(d.PinDescriptors[0].PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(d.PinDescriptors[d.PinDescriptorsCount - 1].PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(d.Categories[1], KSCATEGORY_RENDER);
    EXPECT_EQ(*d.NodeDescriptors[0].Type, KSNODETYPE_DAC);
  }
  KsReleaseDevice(device);
  // Without this count the checks in the loop would pass unseen if no render filter matched.
  EXPECT_EQ(renders, 1);
}

TEST_F(LayoutTest, ADeviceWithoutAudioChannelsPublishesOnlyTheControlFilter) {
  // Both channel counts are 0 here, so there is no pair to build an audio filter from, while the
  // control filter's path must still exist.
  const auto built = Start({{}, {}});
  EXPECT_TRUE(built.empty());
  EXPECT_FALSE(ControlPath().empty());
}

}  // namespace
