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

class AudioFilterTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    app_ = &NewProcess(64);
  }
  HANDLE OpenFilter(const char16_t* reference) {
    HANDLE h = app_->Open(AudioPath(KSCATEGORY_AUDIO, reference));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "filter";
    return h;
  }
  // KSPROPERTY_PIN_DATAINTERSECTION on `pin` with one caller range; the
  // answer in *out (`size` bytes offered).
  DWORD Intersect(HANDLE filter, ULONG pin, const KSDATARANGE_AUDIO& range, ULONG rangeSize, ULONG size,
                  std::vector<UCHAR>* out, ULONG* returned) {
    struct {
      ULONG pinId;
      ULONG reserved;
      KSMULTIPLE_ITEM items;
      KSDATARANGE_AUDIO range;
      UCHAR pad[8];
    } request{};
    request.pinId = pin;
    request.items = {static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM) + rangeSize), 1};
    request.range = range;
    request.range.DataRange.FormatSize = rangeSize;
    auto* data = static_cast<UCHAR*>(app_->Allocate(size + 1));
    const DWORD error = app_->Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET,
                                       size > 0 ? data : nullptr, size, returned, &request,
                                       offsetof(decltype(request), range) + rangeSize);
    out->assign(data, data + size);
    app_->Free(data);
    return error;
  }
  // KSPROPERTY_PIN_PROPOSEDATAFORMAT of `format` (`bytes` sent) on `pin`.
  DWORD Propose(HANDLE filter, ULONG pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format, ULONG bytes) {
    auto* data = static_cast<UCHAR*>(app_->Allocate(sizeof(format)));
    std::memcpy(data, &format, sizeof(format));
    const ULONG pinId[2] = {pin, 0};
    const DWORD error = app_->Property(filter, KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                                       data, bytes, nullptr, pinId, sizeof(pinId));
    app_->Free(data);
    return error;
  }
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
  static KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, ULONG rate, USHORT bits,
                                                  const GUID& subFormat = KSDATAFORMAT_SUBTYPE_PCM) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
    f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, subFormat, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    const USHORT block = static_cast<USHORT>(channels * bits / 8);
    f.WaveFormatExt.Format = {tag, channels, rate, rate * block, block, bits,
                              static_cast<USHORT>(tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0)};
    f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
    f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
  }

  Ks::UserProcess* app_ = nullptr;
};

// Every audio filter the device context built opens and closes through the
// filter's own dispatch, answers its two properties through the filter's
// handlers and intersects its streaming pins' formats through the pin's.
TEST_F(AudioFilterTest, EveryFilterDispatchesToTheFilterAndItsStreamingPinsIntersectThroughThePin) {
  int filters = 0;
  PKSDEVICE device = Adapter()->KsDevice();
  KsAcquireDevice(device);
  for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); f != nullptr;
       f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
    const KSFILTER_DESCRIPTOR& d = *f->FilterDescriptor;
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
      EXPECT_EQ(pin.IntersectHandler, pin.Dispatch != nullptr ? &AudioPin::IntersectFormat : nullptr) << "pin " << p;
    }
  }
  KsReleaseDevice(device);
  EXPECT_EQ(filters, 7) << "three capture and two render pairs, a multichannel filter each way";
}

TEST_F(AudioFilterTest, IntersectionGivesTheDevicesRateChannelsAndSampleWidth) {
  HANDLE stereo = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE multi = OpenFilter(u"CORVANEDJTESSAROMULTIIN");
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
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(returned, c.returned) << c.what;
    const size_t at = sizeof(KSDATAFORMAT) + (c.returned == 112 ? 8 : 0);
    KSDATAFORMAT format;
    std::memcpy(&format, out.data(), sizeof(format));
    EXPECT_EQ(format.FormatSize, c.returned) << c.what;
    EXPECT_EQ(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM) << c.what;
    EXPECT_EQ(format.Specifier, c.range.DataRange.Specifier) << c.what;
    WAVEFORMATEXTENSIBLE wave;
    std::memcpy(&wave, out.data() + at, sizeof(wave));
    EXPECT_EQ(wave.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE) << c.what;
    EXPECT_EQ(wave.Format.nChannels, c.channels) << c.what;
    EXPECT_EQ(wave.Format.nSamplesPerSec, 44100u) << c.what;
    EXPECT_EQ(wave.Format.wBitsPerSample, c.bits) << c.what;
    EXPECT_EQ(wave.Format.nBlockAlign, c.channels * c.bits / 8) << c.what;
    EXPECT_EQ(wave.Format.nAvgBytesPerSec, 44100u * c.channels * c.bits / 8) << c.what;
    EXPECT_EQ(wave.Samples.wValidBitsPerSample, c.validBits) << c.what;
    EXPECT_EQ(wave.dwChannelMask, c.mask) << c.what;
  }
  // A PCM range without its audio fields (only the 64-byte header) is no audio range.
  std::vector<UCHAR> out;
  ULONG returned = 0;
  EXPECT_NE(Intersect(stereo, 0, PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 32), sizeof(KSDATARANGE), 104,
                      &out, &returned),
            ERROR_SUCCESS);
  app_->Close(stereo);
  app_->Close(multi);
}

TEST_F(AudioFilterTest, ProposedFormatsAreTakenOnlyAsThePinCanPlayThem) {
  HANDLE stereo = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE capture = OpenFilter(u"CORVANEDJTESSAROIN12");
  HANDLE multi = OpenFilter(u"CORVANEDJTESSAROMULTIIN");
  constexpr ULONG kFull = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
  constexpr ULONG kWave = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  auto badAverage = Format(WAVE_FORMAT_PCM, 2, 44100, 16);
  badAverage.WaveFormatExt.Format.nAvgBytesPerSec += 1;
  auto noWave = Format(WAVE_FORMAT_PCM, 2, 44100, 16);
  noWave.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
  auto truncated = Format(WAVE_FORMAT_EXTENSIBLE, 6, 44100, 32);
  truncated.DataFormat.FormatSize = kWave;  // says extensible, carries only the plain wave format
  struct Case {
    const char* what;
    HANDLE filter;
    ULONG pin;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    ULONG bytes;
    DWORD error;
  };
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
  EXPECT_EQ(Propose(stereo, 0, Format(WAVE_FORMAT_PCM, 2, 44100, 16), kWave - 1), ERROR_INSUFFICIENT_BUFFER);
  app_->Close(stereo);
  app_->Close(capture);
  app_->Close(multi);
}

}  // namespace
