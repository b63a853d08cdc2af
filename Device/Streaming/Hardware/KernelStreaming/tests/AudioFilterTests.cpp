// What an audio filter answers a client: the data-range intersection of its
// streaming pins and the formats it accepts when proposed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AudioFilter.h"
#include "AudioPin.h"
#include "DriverTest.h"
#include "KsGuids.h"

namespace {

// Fixture that loads the driver, plugs in the device and talks to the filters from a user process.
// Requests travel as a client's would: a filter is opened by its reference string, then asked
// through its handle with buffers allocated in that process. The static builders make a valid
// range or format, and a test bends just the field it is about.
class AudioFilterTest : public DriverTest {
 protected:
  // The order matters: the base fixture comes first, then the driver, then the device it serves,
  // since the filters exist only once the device is there. The client process comes last and opens
  // what those steps registered.
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    app_ = &NewProcess(64);
  }
  // The EXPECT only records a failure, so the invalid handle is still returned and the calls that
  // follow on it fail as well. The caller closes the handle through app_.
  HANDLE OpenFilter(const char16_t* reference) {
    HANDLE h = app_->Open(AudioPath(KSCATEGORY_AUDIO, reference));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "filter";
    return h;
  }
  // KSPROPERTY_PIN_DATAINTERSECTION on `pin` with one caller range; the
  // answer in *out (`size` bytes offered).
  DWORD Intersect(HANDLE filter, ULONG pin, const KSDATARANGE_AUDIO& range, ULONG rangeSize, ULONG size,
                  std::vector<UCHAR>* out, ULONG* returned) {
    // Input of the property in one block: pin number and a reserved ULONG, the list header, then
    // one range. The range starts at byte 16, and the length passed to Property stops at 16 +
    // rangeSize, so the padding is not sent.
    struct {
      ULONG pinId;
      ULONG reserved;
      KSMULTIPLE_ITEM items;
      KSDATARANGE_AUDIO range;
      UCHAR pad[8];
    } request{};
    request.pinId = pin;
    // The size in the list header covers the header itself and the ranges after it: with a 64-byte
    // range it is 8 + 64 = 72.
    request.items = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + rangeSize), 1};
    request.range = range;
    // Overwrites the size the range was built with, so that the range, the list header and the
    // request length all agree when a test sends a shortened range.
    request.range.DataRange.FormatSize = rangeSize;
    // One byte more than offered, so that a size query with size 0 still asks for a real block.
    // The property then gets a null buffer instead of this one, and *out ends up empty.
    auto* data = static_cast<UCHAR*>(app_->Allocate(size + 1));
    const DWORD error = app_->Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                                       size > 0 ? data : nullptr, size, returned, &request,
                                       offsetof(decltype(request), range) + rangeSize);
    // The answer is copied out before the block goes back to the process; callers read only the
    // vector.
    out->assign(data, data + size);
    app_->Free(data);
    return error;
  }
  // KSPROPERTY_PIN_PROPOSEDATAFORMAT of `format` (`bytes` sent) on `pin`.
  DWORD Propose(HANDLE filter, ULONG pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, ULONG bytes) {
    // The buffer holds the whole structure whatever `bytes` says, so `bytes` may be anything up to
    // sizeof(format). A smaller value cuts the format off for the driver without touching the
    // caller's copy.
    auto* data = static_cast<UCHAR*>(app_->Allocate(sizeof(format)));
    std::memcpy(data, &format, sizeof(format));
    const ULONG pinId[2] = {pin, 0};
    const DWORD error = app_->Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                                       data, bytes, nullptr, pinId, sizeof(pinId));
    app_->Free(data);
    return error;
  }
  // A caller's PCM range from 8000 to 192000 Hz, wide enough to contain the device's 44100, so
  // that a match depends only on the specifier, channels and sample width a test passes.
  static KSDATARANGE_AUDIO PcmRange(const GUID& specifier, ULONG channels, ULONG minBits, ULONG maxBits) {
    KSDATARANGE_AUDIO r{};
    r.DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = 8000;
    r.MaximumSampleFrequency = 192000;
    return r;
  }
  // Builds a format whose derived fields agree. FormatSize is the full structure for both tags,
  // even where a test sends fewer bytes, and `subFormat` goes into the data format header only:
  // the SubFormat inside the wave format stays PCM. The channel mask stays 0.
  static KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, ULONG rate, USHORT bits,
                                                  const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // Bytes per sample frame, from which the average rate follows: 6 channels of 32 bits give 24
    // bytes and 44100 * 24 = 1058400 bytes per second; stereo at 16 bits gives 4 and 176400. Zero
    // channels give 0 for both.
    const USHORT block = static_cast<USHORT>(channels * bits / 8);
    // The last field counts the bytes after the plain wave format: 22 for the extensible tail
    // (valid bits, channel mask, subformat GUID), 0 for plain PCM.
    f.WaveFormatExt.Format = {tag, channels, rate, rate * block, block, bits,
                              static_cast<USHORT>(tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0)};
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
  }

  // Borrowed: NewProcess hands out a reference, and the fixture does not delete it.
  Ks::UserProcess* app_ = nullptr;
};

// Every audio filter the device context built opens and closes through the
// filter's own dispatch, answers its two properties through the filter's
// handlers and intersects its streaming pins' formats through the pin's.
TEST_F(AudioFilterTest, EveryFilterDispatchesToTheFilterAndItsStreamingPinsIntersectThroughThePin) {
  int filters = 0;
  PKSDEVICE device = Adapter()->KsDevice();
  // The factories are children of the KS device, and that list may be walked only while the device
  // is held.
  KsAcquireDevice(device);
  for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); f != nullptr;
       f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
    const KSFILTER_DESCRIPTOR& d = *f->FilterDescriptor;
    // The device may have factories of other kinds; the reference GUID tells the audio filters
    // apart, and only those are counted.
    if (*d.ReferenceGuid != kAudioFilterGuid) continue;
    ++filters;
    EXPECT_EQ(d.Dispatch->Create, &AudioFilter::Create);
    EXPECT_EQ(d.Dispatch->Close, &AudioFilter::Close);
    ASSERT_EQ(d.AutomationTable->PropertySetsCount, 2u);
    EXPECT_EQ(d.AutomationTable->PropertySets[0].PropertyItem[0].GetPropertyHandler, &AudioFilter::GetComponentId);
    EXPECT_EQ(d.AutomationTable->PropertySets[1].PropertyItem[0].SetPropertyHandler,
              &AudioFilter::ProposeDataFormat);
    for (ULONG p = 0; p < d.PinDescriptorsCount; ++p) {
      const KSPIN_DESCRIPTOR_EX& pin = d.PinDescriptors[p];
      // A pin without a dispatch is the bridge, which carries no stream and must have no intersect
      // handler. A pin with a dispatch must have the shared one.
      EXPECT_EQ(pin.IntersectHandler, pin.Dispatch != nullptr ? &AudioPin::IntersectFormat : nullptr) << "pin " << p;
    }
  }
  KsReleaseDevice(device);
  EXPECT_EQ(filters, 7) << "three capture and two render pairs, a multichannel filter each way";
}

TEST_F(AudioFilterTest, IntersectionGivesTheDevicesRateChannelsAndSampleWidth) {
  HANDLE stereo = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE multi = OpenFilter(u"CORVANEDJTESSAROMULTIIN");
  // One request and its expected answer. The format fields default to 0 because rows that expect
  // an error have no format to compare.
  struct Case {
    const char* what;
    HANDLE filter;
    KSDATARANGE_AUDIO range;
    ULONG size;  // bytes offered
    DWORD error;
    ULONG returned;  // the size of the answer
    USHORT channels = 0, bits = 0, validBits = 0;
    ULONG mask = 0;
  };
  // The sizes are 64 for the data format header plus 40 for the extensible wave format, 104 in
  // all; DirectSound puts 8 bytes between them, hence 112. A caller taking 16 to 32 bits gets
  // 32-bit containers with 24 valid bits, one taking 8 to 16 gets plain 16, and one that insists
  // on 24 gets no match. Mask 3 is front left and front right; the multichannel filter answers six
  // channels to a caller allowing eight, with no speaker positions.
  const Case kCases[] = {
      {"stereo, 32-bit containers", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32), 104,
       ERROR_SUCCESS, 104, 2, 32, 24, 3},
      {"a caller limited to 16 bits", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 16), 104,
       ERROR_SUCCESS, 104, 2, 16, 16, 3},
      {"DirectSound adds its buffer description", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 32), 112,
       ERROR_SUCCESS, 112, 2, 32, 24, 3},
      {"six channels of the multichannel filter", multi, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 8, 16, 32),
       104, ERROR_SUCCESS, 104, 6, 32, 24, 0},
      {"size query", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32), 0, ERROR_MORE_DATA, 104},
      {"DirectSound size query", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_DSOUND, 2, 16, 32), 0, ERROR_MORE_DATA, 112},
      {"buffer too small", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32), 103,
       ERROR_INSUFFICIENT_BUFFER, 0},
      {"no width both take", stereo, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 24, 24), 104, ERROR_NO_MATCH, 0},
  };
  for (const Case& c : kCases) {
    std::vector<UCHAR> out;
    ULONG returned = 0;
    EXPECT_EQ(Intersect(c.filter, 0, c.range, sizeof(KSDATARANGE_AUDIO), c.size, &out, &returned), c.error) << c.what;
    // Only a successful answer holds a format. After a size query the vector is empty, and the
    // copies below would read past its end.
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(returned, c.returned) << c.what;
    // Offset of the wave format in the answer: 64 after a plain header, 72 where the DirectSound
    // flags and control words come first.
    const size_t at = sizeof(KSDATAFORMAT) + (c.returned == 112 ? 8 : 0);
    KSDATAFORMAT format;
    std::memcpy(&format, out.data(), sizeof(format));
    EXPECT_EQ(format.FormatSize, c.returned) << c.what;
    EXPECT_EQ(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) << c.what;
    EXPECT_EQ(format.Specifier, c.range.DataRange.Specifier) << c.what;
    WAVEFORMATEXTENSIBLE wave;
    // Copied rather than cast, since the vector's bytes at this offset need not be read in place
    // as a structure.
    std::memcpy(&wave, out.data() + at, sizeof(wave));
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE) << c.what;
    EXPECT_EQ(wave.Format.nChannels, c.channels) << c.what;
    EXPECT_EQ(wave.Format.nSamplesPerSec, 44100u) << c.what;
    EXPECT_EQ(wave.Format.wBitsPerSample, c.bits) << c.what;
    EXPECT_EQ(wave.Format.nBlockAlign, c.channels * c.bits / 8) << c.what;
    // Must follow from the other fields: stereo in 32-bit containers gives 44100 * 2 * 32 / 8 =
    // 352800, so the container width counts here and not the 24 valid bits.
    EXPECT_EQ(wave.Format.nAvgBytesPerSec, 44100u * c.channels * c.bits / 8) << c.what;
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, c.validBits) << c.what;
    EXPECT_EQ(wave.dwChannelMask, c.mask) << c.what;
  }
  // A PCM range without its audio fields (only the 64-byte header) is no audio range.
  std::vector<UCHAR> out;
  ULONG returned = 0;
  // Here the list header says 72 bytes and the request is 80 long, so the range ends before its
  // channel, width and rate fields. Any error will do; the test does not fix which.
  EXPECT_NE(Intersect(stereo, 0, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32), sizeof(KSDATARANGE), 104,
                      &out, &returned),
            ERROR_SUCCESS);
  app_->Close(stereo);
  app_->Close(multi);
}

// Each row changes one thing about a format that would otherwise be taken, or sends a good format
// to the wrong pin. Refusals answer ERROR_NO_MATCH; only a buffer too short to hold a wave format
// gets another code.
TEST_F(AudioFilterTest, ProposedFormatsAreTakenOnlyAsThePinCanPlayThem) {
  HANDLE stereo = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE capture = OpenFilter(u"CORVANEDJTESSAROIN12");
  HANDLE multi = OpenFilter(u"CORVANEDJTESSAROMULTIIN");
  constexpr ULONG kFull = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  // Header plus the 18-byte plain wave format, 82 bytes, against 104 for the extensible form.
  // Plain PCM rows send just this much.
  constexpr ULONG kWave = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  auto badAverage = Format(WAVE_FORMAT_PCM, 2, 44100, 16);
  // 176401 where 2 channels of 16 bits at 44100 Hz give 176400: one byte off is enough for a
  // refusal.
  badAverage.WaveFormatExt.Format.nAvgBytesPerSec += 1;
  auto noWave = Format(WAVE_FORMAT_PCM, 2, 44100, 16);
  // The format's own size now ends with the header, although 82 bytes are still sent for it.
  noWave.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
  auto truncated = Format(WAVE_FORMAT_EXTENSIBLE, 6, 44100, 32);
  // All 104 bytes are sent, so only the stated size of 82 differs from the accepted six-channel
  // row. The driver must go by FormatSize before it reads the extensible fields.
  truncated.DataFormat.FormatSize = kWave;  // says extensible, carries only the plain wave format
  struct Case {
    const char* what;
    HANDLE filter;
    ULONG pin;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    ULONG bytes;
    DWORD error;
  };
  // Pin 0 is the streaming pin, and pin 1 of the multichannel filter is its bridge, which takes no
  // format even if pin 0 would. The AC-3 rows differ from accepted stereo PCM only in the header's
  // subformat and the pin; pin 9 shows that a number past the last pin is refused like a bad
  // format.
  const Case kCases[] = {
      {"stereo PCM at the device's rate", stereo, 0, Format(WAVE_FORMAT_PCM, 2, 44100, 16), kWave, ERROR_SUCCESS},
      {"32-bit extensible stereo", stereo, 0, Format(WAVE_FORMAT_EXTENSIBLE, 2, 44100, 32), kFull, ERROR_SUCCESS},
      {"a rate the device does not have", stereo, 0, Format(WAVE_FORMAT_PCM, 2, 48000, 16), kWave, ERROR_NO_MATCH},
      {"24-bit samples", stereo, 0, Format(WAVE_FORMAT_PCM, 2, 44100, 24), kWave, ERROR_NO_MATCH},
      {"average bytes that do not add up", stereo, 0, badAverage, kWave, ERROR_NO_MATCH},
      {"plain PCM with six channels", multi, 0, Format(WAVE_FORMAT_PCM, 6, 44100, 16), kWave, ERROR_NO_MATCH},
      {"six channels on the six-channel filter", multi, 0, Format(WAVE_FORMAT_EXTENSIBLE, 6, 44100, 32), kFull,
       ERROR_SUCCESS},
      {"six channels on a stereo filter", capture, 0, Format(WAVE_FORMAT_EXTENSIBLE, 6, 44100, 32), kFull,
       ERROR_NO_MATCH},
      {"six channels proposed to the bridge", multi, 1, Format(WAVE_FORMAT_EXTENSIBLE, 6, 44100, 32), kFull,
       ERROR_NO_MATCH},
      {"extensible fields cut off", multi, 0, truncated, kFull, ERROR_NO_MATCH},
      {"no channels at all", multi, 7, Format(WAVE_FORMAT_EXTENSIBLE, 0, 44100, 32), kFull, ERROR_NO_MATCH},
      {"a format without a wave format", stereo, 0, noWave, kWave, ERROR_SUCCESS},
      {"AC-3 to a filter without S/PDIF", stereo, 1,
       Format(WAVE_FORMAT_PCM, 2, 44100, 16, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF), kWave, ERROR_NO_MATCH},
      {"AC-3 to a pin the filter does not have", stereo, 9,
       Format(WAVE_FORMAT_PCM, 2, 44100, 16, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF), kWave, ERROR_NO_MATCH},
      {"a format that is no audio", stereo, 0, Format(WAVE_FORMAT_PCM, 2, 44100, 16, KSDATAFORMAT_SUBTYPE_MIDI),
       kWave, ERROR_NO_MATCH},
  };
  for (const Case& c : kCases) EXPECT_EQ(Propose(c.filter, c.pin, c.format, c.bytes), c.error) << c.what;
  // 81 bytes, one short of the smallest size used above. The format itself is good, so the error
  // comes from the length alone.
  EXPECT_EQ(Propose(stereo, 0, Format(WAVE_FORMAT_PCM, 2, 44100, 16), kWave - 1), ERROR_INSUFFICIENT_BUFFER);
  app_->Close(stereo);
  app_->Close(capture);
  app_->Close(multi);
}

// --- The descriptor of a description -----------------------------------------

AudioFilterSpec SpecOf(AudioFilterKind kind, AudioFilterDirection direction, UCHAR speaker = 0, UCHAR spdif = 0,
                       ULONG systemVersion = 0x06010000) {
  AudioFilterSpec spec{};
  spec.systemVersion = systemVersion;
  // The size of the literal includes its terminating null, so the name is ended by the copy
  // itself. The factory test finds this name again as the reference string TESTOUT, in capitals
  // and without the space.
  std::memcpy(spec.name, u"Test Out", sizeof(u"Test Out"));
  spec.channelCount = 2;
  spec.kind = kind;
  spec.speaker = speaker;
  spec.direction = direction;
  spec.spdif = spdif;
  spec.pinName = &kMediaCategoryNames[1].guid;
  spec.lowestRate = 44100;
  spec.highestRate = 96000;
  spec.enable = 1;
  return spec;
}

// The bridge's names on systems before the media categories.
TESSARO_DEFINE_GUID(legacyLine, 0x185FEDF9, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TESSARO_DEFINE_GUID(legacySpeaker, 0x185FEDF7, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// One description and the descriptor expected from it. GUIDs are held by pointer and compared by
// value, so a descriptor may point to its own copy.
struct DescriptorCase {
  const char* what;
  AudioFilterSpec spec;
  std::vector<KSPIN_DATAFLOW> flows;  // streaming pins, then the bridge
  const GUID* category;               // the second one, after KSCATEGORY_AUDIO
  std::vector<const GUID*> nodes;
  ULONG connections;
  const GUID* bridgeCategory;
  const GUID* bridgeName;
  ULONG ranges[3];  // ranges in lists 0 (capture), 1 (render), 2 (S/PDIF render)
};

// Each layout's pins, categories, nodes and ranges, and the bridge's name and
// category by system version, speaker flag and kind. A render filter whose
// channels are of no known type is still a render filter.
TEST(AudioFilterDescriptor, EachDescriptionGetsItsLayoutsPinsNodesAndRanges) {
  using Kind = AudioFilterKind;
  using Dir = AudioFilterDirection;
  const GUID* line = &kMediaCategoryNames[1].guid;
  const auto in = KSPIN_DATAFLOW_IN;
  const auto out = KSPIN_DATAFLOW_OUT;
  // Only the kind kSpdif adds a second render pin, with its own node and four ranges; the S/PDIF
  // flag on a mixed render filter changes just the bridge's category. The speaker flag wins over
  // the S/PDIF flag when both are set. Each streaming pin accounts for two connections, so S/PDIF
  // render has 4 and the others 2. On the older system a render bridge is a speaker even without
  // the flag, and the name given in the description is not used.
  const DescriptorCase kCases[] = {
      {"line render", SpecOf(Kind::kLine, Dir::kRender), {in, out}, &KSCATEGORY_RENDER, {&KSNODETYPE_DAC}, 2,
       &KSNODETYPE_LINE_CONNECTOR, line, {0, 2, 0}},
      {"line capture", SpecOf(Kind::kLine, Dir::kCapture), {out, in}, &KSCATEGORY_CAPTURE, {&KSNODETYPE_ADC}, 2,
       &KSNODETYPE_LINE_CONNECTOR, line, {2, 0, 0}},
      {"speaker render", SpecOf(Kind::kMixed, Dir::kRender, 1, 1), {in, out}, &KSCATEGORY_RENDER, {&KSNODETYPE_DAC},
       2, &KSNODETYPE_SPEAKER, line, {0, 2, 0}},
      {"mixed render with S/PDIF", SpecOf(Kind::kMixed, Dir::kRender, 0, 1), {in, out}, &KSCATEGORY_RENDER,
       {&KSNODETYPE_DAC}, 2, &KSNODETYPE_SPDIF_INTERFACE, line, {0, 2, 0}},
      {"S/PDIF render", SpecOf(Kind::kSpdif, Dir::kRender, 0, 1), {in, in, out}, &KSCATEGORY_RENDER,
       {&KSNODETYPE_DAC, &KSNODETYPE_SPDIF_INTERFACE}, 4, &KSNODETYPE_SPDIF_INTERFACE, line, {0, 2, 4}},
      {"S/PDIF capture", SpecOf(Kind::kSpdif, Dir::kCapture), {out, in}, &KSCATEGORY_CAPTURE, {&KSNODETYPE_ADC}, 2,
       &KSNODETYPE_LINE_CONNECTOR, line, {2, 0, 0}},
      {"render of no known type", SpecOf(Kind::kNotSet, Dir::kRender), {in, out}, &KSCATEGORY_RENDER,
       {&KSNODETYPE_DAC}, 2, &KSNODETYPE_LINE_CONNECTOR, line, {0, 2, 0}},
      {"capture of no known type", SpecOf(Kind::kNotSet, Dir::kCapture), {out, in}, &KSCATEGORY_CAPTURE,
       {&KSNODETYPE_ADC}, 2, &KSNODETYPE_LINE_CONNECTOR, line, {2, 0, 0}},
      {"render on an older system", SpecOf(Kind::kLine, Dir::kRender, 0, 0, 0x05010000), {in, out},
       &KSCATEGORY_RENDER, {&KSNODETYPE_DAC}, 2, &KSNODETYPE_SPEAKER, &legacySpeaker, {0, 2, 0}},
      {"capture on an older system", SpecOf(Kind::kLine, Dir::kCapture, 0, 0, 0x05010000), {out, in},
       &KSCATEGORY_CAPTURE, {&KSNODETYPE_ADC}, 2, &KSNODETYPE_LINE_CONNECTOR, &legacyLine, {2, 0, 0}},
  };
  for (const DescriptorCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Zeroed afresh for each case, since a context that already has a descriptor is refused.
    AudioFilterFactoryContext context{};
    ASSERT_EQ(BuildAudioFilterDescriptor(&context, c.spec), S_OK);
    // A reference, not a copy: the last check of the loop reads it again to see whether the second
    // build changed anything.
    const KSFILTER_DESCRIPTOR& d = context.descriptor;
    EXPECT_EQ(*d.ReferenceGuid, kAudioFilterGuid);
    // Stops here on a wrong count, because the loop below uses the same index for the expected
    // flows.
    ASSERT_EQ(d.PinDescriptorsCount, c.flows.size());
    EXPECT_EQ(d.PinDescriptors, context.pins);
    for (ULONG p = 0; p < d.PinDescriptorsCount; ++p) {
      EXPECT_EQ(context.pins[p].PinDescriptor.DataFlow, c.flows[p]) << "pin " << p;
    }
    ASSERT_EQ(d.CategoriesCount, 2u);
    EXPECT_EQ(d.Categories[0], KSCATEGORY_AUDIO);
    EXPECT_EQ(d.Categories[1], *c.category);
    ASSERT_EQ(d.NodeDescriptorsCount, c.nodes.size());
    for (ULONG n = 0; n < d.NodeDescriptorsCount; ++n) EXPECT_EQ(*d.NodeDescriptors[n].Type, *c.nodes[n]);
    EXPECT_EQ(d.ConnectionsCount, c.connections);
    // The bridge is the last pin in every layout: index 1 after one streaming pin, 2 after the two
    // of S/PDIF render.
    const KSPIN_DESCRIPTOR& bridge = context.pins[context.pinCount - 1].PinDescriptor;
    EXPECT_EQ(bridge.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(*bridge.Category, *c.bridgeCategory);
    EXPECT_EQ(*bridge.Name, *c.bridgeName);
    ASSERT_EQ(bridge.DataRangesCount, 1u);
    EXPECT_EQ(bridge.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    for (ULONG list = 0; list < 3; ++list) EXPECT_EQ(context.rangeLists[list].count, c.ranges[list]) << "list " << list;
    // The streaming pins read their lists and intersect through the pin.
    for (ULONG p = 0; p + 1 < context.pinCount; ++p) {
      const KSPIN_DESCRIPTOR_EX& pin = context.pins[p];
      // Flow is seen from the filter, so a capture pin flows out and reads list 0. Render pins
      // flow in and read the list after their own number: pin 0 reads list 1, and the S/PDIF
      // pass-through pin 1 reads list 2.
      const AudioRangeList& list = context.rangeLists[pin.PinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT ? 0 : p + 1];
      EXPECT_EQ(pin.PinDescriptor.DataRanges, list.pointers) << "pin " << p;
      EXPECT_EQ(pin.PinDescriptor.DataRangesCount, list.count) << "pin " << p;
      EXPECT_EQ(pin.IntersectHandler, &AudioPin::IntersectFormat) << "pin " << p;
    }
    // A context keeps the descriptor it has.
    AudioFilterSpec other = c.spec;
    // The opposite direction, so that a rebuild would show: it would swap the render and capture
    // categories checked next.
    other.direction = c.spec.direction == Dir::kRender ? Dir::kCapture : Dir::kRender;
    EXPECT_EQ(BuildAudioFilterDescriptor(&context, other), E_FAIL);
    EXPECT_EQ(d.Categories[1], *c.category);
  }
}

// The ranges carry the description's channels and rates; the pass-through
// pin's are AC-3 and WMA over S/PDIF at 16 bits, each as a wave format and
// as a DirectSound buffer.
TEST(AudioFilterDescriptor, RangesCarryTheChannelsRatesAndFormatsOfTheirPins) {
  AudioFilterSpec spec = SpecOf(AudioFilterKind::kSpdif, AudioFilterDirection::kRender, 0, 1);
  // Six instead of the two SpecOf gives, so that the check for 6 below proves the count comes from
  // the description.
  spec.channelCount = 6;
  AudioFilterFactoryContext context{};
  BuildAudioDataRanges(&context, spec);
  struct Expected {
    ULONG list, range;
    const GUID* subFormat;
    const GUID* specifier;
    ULONG minBits, maxBits;
  };
  const Expected kRanges[] = {
      {1, 0, &KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 32},
      {1, 1, &KSDATAFORMAT_SUBTYPE_PCM, &KSDATAFORMAT_SPECIFIER_DSOUND, 16, 32},
      {2, 0, &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16},
      {2, 1, &KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, &KSDATAFORMAT_SPECIFIER_DSOUND, 16, 16},
      {2, 2, &KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 16, 16},
      {2, 3, &KSDATAFORMAT_SUBTYPE_WMA_SPDIF, &KSDATAFORMAT_SPECIFIER_DSOUND, 16, 16},
  };
  // A render description leaves the capture list empty.
  EXPECT_EQ(context.rangeLists[0].count, 0u);
  for (const Expected& e : kRanges) {
    SCOPED_TRACE(testing::Message() << "list " << e.list << " range " << e.range);
    const KSDATARANGE_AUDIO& r = context.rangeLists[e.list].ranges[e.range];
    // The pointer array is what a pin descriptor refers to, and its entries are the addresses of
    // the ranges themselves. A context must therefore stay where it was built: a plain copy would
    // still point into the first one.
    EXPECT_EQ(context.rangeLists[e.list].pointers[e.range], &r.DataRange);
    // The full audio size tells a reader that the channel, width and rate fields follow the common
    // header.
    EXPECT_EQ(r.DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_EQ(r.DataRange.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(r.DataRange.SubFormat, *e.subFormat);
    EXPECT_EQ(r.DataRange.Specifier, *e.specifier);
    EXPECT_EQ(r.MaximumChannels, 6u);
    EXPECT_EQ(r.MinimumBitsPerSample, e.minBits);
    EXPECT_EQ(r.MaximumBitsPerSample, e.maxBits);
    EXPECT_EQ(r.MinimumSampleFrequency, 44100u);
    EXPECT_EQ(r.MaximumSampleFrequency, 96000u);
  }
}

// A factory made for a description: its context is the factory's, enabled
// as the description says; a context that has a descriptor makes none; a
// factory that cannot be made or enabled answers E_FAIL.
TEST_F(AudioFilterTest, AFactoryIsMadeOnceForAContextAndFailuresAnswerEFail) {
  const AudioFilterSpec spec = SpecOf(AudioFilterKind::kLine, AudioFilterDirection::kRender);
  // From the pool and not the stack, because the factory made below keeps a pointer to it and is
  // not deleted in this test.
  auto* context = static_cast<AudioFilterFactoryContext*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioFilterFactoryContext), KsAdapter::kTag));
  ASSERT_NE(context, nullptr);
  // Pool memory comes with arbitrary contents, and the builder looks at the context to see whether
  // it already has a descriptor. Zeroing makes it count as new, as {} does for the local ones.
  std::memset(static_cast<void*>(context), 0, sizeof(*context));
  context->spec = spec;
  ASSERT_EQ(CreateAudioFilterFactory(context, Adapter(), spec), S_OK);
  ASSERT_NE(context->factory, nullptr);
  EXPECT_EQ(context->factory->Context, context);
  EXPECT_EQ(context->enabled, 1);
  EXPECT_FALSE(AudioPath(KSCATEGORY_AUDIO, u"TESTOUT").empty());
  // The same arguments that just succeeded: what is refused is the context that now has its
  // descriptor.
  EXPECT_EQ(CreateAudioFilterFactory(context, Adapter(), spec), E_FAIL);

  // May live on the stack, since no factory is made that could keep its address.
  AudioFilterFactoryContext refused{};
  WinKernel::FailCalls("KsCreateFilterFactory");
  EXPECT_EQ(CreateAudioFilterFactory(&refused, Adapter(), spec), E_FAIL);
  EXPECT_EQ(refused.factory, nullptr);

  AudioFilterSpec disabled = spec;
  // Another name, because the first filter's interface is still registered as TESTOUT; under the
  // same name the empty path expected below could not be told from that one. The description still
  // has enable set to 1, so `enabled` can be 0 only because the call to switch the interfaces on
  // failed.
  std::memcpy(disabled.name, u"Test Two", sizeof(u"Test Two"));
  WinKernel::FailCalls("KsFilterFactorySetDeviceClassesState");
  AudioFilterFactoryContext* notEnabled = CreateAudioFilter(Adapter(), disabled);
  ASSERT_NE(notEnabled, nullptr) << "the factory exists, only its interfaces are off";
  EXPECT_EQ(notEnabled->enabled, 0);
  EXPECT_TRUE(AudioPath(KSCATEGORY_AUDIO, u"TESTTWO").empty());
}

}  // namespace
