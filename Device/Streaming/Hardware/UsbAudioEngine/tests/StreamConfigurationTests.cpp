/*
 * Pins down the stream configurations built for each index and the lookups made on them: index by
 * product id, rate index, buffer granularity and latencies. Most tests build a configuration
 * through Built and check it against literal values. Because the product's own configuration has a
 * single rate, the nearest-rate and key rules are tried on a second, made-up configuration with
 * three.
 */
#include <gtest/gtest.h>

#include <string>

#include "SampleFormat.h"
#include "StreamConfiguration.h"

namespace {

// A null name becomes a readable text, since building a string from a null pointer is undefined; a
// missing name then fails as an ordinary mismatch.
std::u16string Text(const WCHAR* s) { return s == nullptr ? u"(none)" : std::u16string(s); }

// EXPECT is used because gtest's ASSERT needs a function returning void. A failed build is
// recorded and the configuration is still returned.
StreamConfiguration Built(ULONG index) {
  StreamConfiguration config;
  EXPECT_EQ(BuildStreamConfiguration(index, &config), S_OK);
  return config;
}

// A configuration of the general case: three rates and a key of its own.
struct ThreeRates {
  ULONG rates[3] = {44100, 48000, 96000};
  ULONG packetFrames[3] = {46, 49, 97};
  ULONG minBufferFrames[3] = {64, 64, 128};
  // config points into the arrays of this same object. A copy of config is good only while the
  // object lives, and a copy of the whole object would still point at the first one's arrays.
  StreamConfiguration config = {};
  explicit ThreeRates(ULONG key) {
    // Everything but the key and the rate tables stays as in configuration 0, so this must come
    // before the fields set below.
    config = Built(0);
    config.key = key;
    config.rateCount = 3;
    config.rates = rates;
    config.packetFrames = packetFrames;
    config.minBufferFrames = minBufferFrames;
  }
};

TEST(StreamConfiguration, TheControllersConfiguration) {
  const StreamConfiguration c = Built(0);
  EXPECT_EQ(c.key, 0u);
  EXPECT_EQ(c.spareValue, 2u);
  EXPECT_EQ(c.outputDeviceChannels, 4u);
  EXPECT_EQ(c.outputChannels, 4u);
  EXPECT_EQ(c.inputDeviceChannels, 6u);
  EXPECT_EQ(c.inputChannels, 6u);
  const char16_t* outNames[] = {u"Out 1", u"Out 2", u"Out 3", u"Out 4"};
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(Text(c.outputNames[i]), outNames[i]);
    EXPECT_EQ(c.outputGroupTypes[i], 0x6C696E65u);  // 'line'
  }
  const char16_t* inNames[] = {u"In 1", u"In 2", u"In 3", u"In 4", u"In 5", u"In 6"};
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(Text(c.inputNames[i]), inNames[i]);
    EXPECT_EQ(c.inputGroupTypes[i], 0x6C696E65u);
  }
  EXPECT_EQ(c.outputNamedGroupCount, 0u);
  EXPECT_EQ(c.inputNamedGroupCount, 0u);
  ASSERT_EQ(c.outputFormatCount, 1u);
  EXPECT_EQ(c.outputFormats[0].formatCode, SAMPLE_INT32_LE);
  EXPECT_EQ(c.outputFormats[0].channels, 4u);
  EXPECT_EQ(c.outputFormats[0].reservedChannels, 0u);
  EXPECT_EQ(c.outputFormats[0].skipMask, 0u);
  ASSERT_EQ(c.inputFormatCount, 1u);
  EXPECT_EQ(c.inputFormats[0].formatCode, SAMPLE_INT32_LE);
  EXPECT_EQ(c.inputFormats[0].channels, 6u);
  ASSERT_EQ(c.rateCount, 1u);
  EXPECT_EQ(c.rates[0], 44100u);
  EXPECT_EQ(c.packetFrames[0], 46u);
  EXPECT_EQ(c.minBufferFrames[0], 64u);
  EXPECT_EQ(c.maxBufferFrames, 4096u);
  EXPECT_EQ(c.preferredBufferFrames, 512u);
  EXPECT_EQ(InputLayout(c).blockCount, 1u);
  // The layout refers to the configuration's own format table and not to a copy of it, hence the
  // pointer comparison.
  EXPECT_EQ(OutputLayout(c).blocks, c.outputFormats);
}

TEST(StreamConfiguration, DisplaysHaveNoChannelsButTheRatesAndBufferLimits) {
  for (ULONG index : {1u, 2u}) {
    const StreamConfiguration c = Built(index);
    // The values are unsigned, so one check of the sum stands for four zeros.
    EXPECT_EQ(c.outputDeviceChannels + c.outputChannels + c.inputDeviceChannels + c.inputChannels, 0u);
    EXPECT_EQ(c.outputFormatCount + c.inputFormatCount, 0u);
    EXPECT_EQ(c.outputNames, nullptr);
    EXPECT_EQ(c.inputGroupTypes, nullptr);
    EXPECT_EQ(c.spareValue, 2u);
    ASSERT_EQ(c.rateCount, 1u);
    EXPECT_EQ(c.rates[0], 44100u);
    EXPECT_EQ(c.minBufferFrames[0], 64u);
    EXPECT_EQ(c.maxBufferFrames, 4096u);
    EXPECT_EQ(c.preferredBufferFrames, 512u);
  }
}

TEST(StreamConfiguration, AnUnknownIndexFillsTheControllersAndFails) {
  for (ULONG index : {3u, 4u, 0xFFFFFFFFu}) {
    StreamConfiguration c;
    // A value no configuration here uses: finding 0 afterwards proves that the structure was
    // filled although the call failed.
    c.key = 77;
    EXPECT_EQ(BuildStreamConfiguration(index, &c), E_INVALIDARG);
    EXPECT_EQ(c.key, 0u);
    EXPECT_EQ(c.inputChannels, 6u);
    // Equal pointers mean that separate builds share one format table.
    EXPECT_EQ(c.outputFormats, Built(0).outputFormats);
  }
  EXPECT_EQ(BuildStreamConfiguration(0, nullptr), E_INVALIDARG);
}

TEST(StreamConfiguration, SelectsByProductId) {
  // Only 0x0C42 and 0x0C43 lead away from index 0. Their neighbours and both ends of the range
  // fall back to it instead of failing.
  const std::pair<USHORT, ULONG> cases[] = {
      {0x0C41, 0}, {0x0C42, 1}, {0x0C43, 2}, {0x0C40, 0}, {0x0C44, 0}, {0x0000, 0}, {0xFFFF, 0},
  };
  for (const auto& [pid, index] : cases) {
    EXPECT_EQ(SelectStreamConfigurationIndex(pid), index) << std::hex << pid;
  }
}

TEST(StreamConfiguration, RateIndexIsTheNearestRateWithTiesToTheLower) {
  const ThreeRates general(5);
  const StreamConfiguration product = Built(0);
  struct Case {
    const StreamConfiguration* config;
    ULONG rate, index, key;
  };
  // Halfway between 44100 and 48000 is 46050, which stays at index 0; 46051 is 1951 from the lower
  // rate and 1949 from the upper, so it moves to index 1. In the same way 72000 stays and 72001
  // moves. Rates beyond either end take the end's index.
  const Case cases[] = {
      {&product, 44100, 0, 0}, {&product, 48000, 0, 0}, {&product, 22050, 0, 0}, {&product, 0, 0, 0},
      {&general.config, 22050, 0, 5}, {&general.config, 44100, 0, 5}, {&general.config, 46050, 0, 5},
      {&general.config, 46051, 1, 5}, {&general.config, 48000, 1, 5}, {&general.config, 72000, 1, 5},
      {&general.config, 72001, 2, 5}, {&general.config, 96000, 2, 5}, {&general.config, 200000, 2, 5},
      {&general.config, 0xFFFFFFFF, 2, 5},
  };
  for (const Case& c : cases) {
    // Preset to a value that no case expects, so a key left unwritten is noticed.
    ULONG key = 99;
    EXPECT_EQ(GetRateIndex(*c.config, c.rate, &key), c.index) << c.rate;
    EXPECT_EQ(key, c.key) << c.rate;
  }
  StreamConfiguration empty = {};
  empty.key = 4;
  ULONG key = 0;
  // Index 0 is returned even when there are no rates, so it does not promise an entry in the
  // table. The key is still reported.
  EXPECT_EQ(GetRateIndex(empty, 44100, &key), 0u);
  EXPECT_EQ(key, 4u);
}

TEST(StreamConfiguration, BufferGranularityByKeyAndRate) {
  StreamConfiguration c = Built(0);
  struct Case {
    ULONG key, rateIndex, frames;
  };
  // The sum of key and rate index decides: 0 to 2 give 32 frames, anything above gives 64. Key
  // 0xFFFFFFFF with index 1 would wrap to 0 in 32 bits and pick 32, so that case demands a sum
  // that doesn't wrap.
  const Case cases[] = {
      {0, 0, 32}, {1, 0, 32}, {2, 0, 32}, {0, 2, 32},
      {3, 0, 64}, {0x7FFFFFFF, 0, 64}, {0xFFFFFFFF, 1, 64},
      {2, 1, 64}, {0, 3, 64}, {0, 0xFFFFFFFF, 64},  // past the table: the default, not a stray read
  };
  for (const Case& k : cases) {
    c.key = k.key;
    EXPECT_EQ(GetBufferGranularity(c, k.rateIndex), k.frames) << k.key << "+" << k.rateIndex;
  }
  EXPECT_EQ(GetMinBufferFrames(), 64u);
}

// What a loop through the device measures: the host's buffer each way, one
// packet of capture transfer, the safety offset's packets of render lead, the
// OUT transfers in flight (1 ms each), the device's 88-frame playback FIFO at
// 44100 Hz and its converters' 310 frames each way.
TEST(StreamConfiguration, Latencies) {
  const StreamConfiguration product = Built(0);
  const ThreeRates general(0);
  // This has its own 96000 entry of 97 packet frames, which must not be used because its key
  // differs from the product's; the case below expects 98.
  const ThreeRates otherKey(9);
  // Its key is 0 like the product's, so it is the missing rates alone that force the fallback.
  const StreamConfiguration noRates = {};
  struct Case {
    const char* what;
    const StreamConfiguration* current;
    const StreamConfiguration* engine;
    ULONG offset, transfers, rate, buffer, in, out;
  };
  // Product default: in is 512 + 46 + 310 = 868; out is 512 + 3 x 46 + 441 + 88 + 310 = 1489,
  // where 441 is 10 ms at 44100 Hz. Fractions go up: 8 ms is 352.8 and counts as 353. The 88 and
  // 310 drop out at other rates. Without a usable table a packet is rate / 1000 + 2, so 50 at
  // 48000. Sums past 32 bits stop at 0xFFFFFFFF.
  const Case cases[] = {
      {"product default", &product, &product, 3, 10, 44100, 512, 868, 1489},
      {"smallest buffer", &product, &product, 3, 10, 44100, 64, 420, 1041},
      {"largest buffer", &product, &product, 3, 10, 44100, 4096, 4452, 5073},
      {"offset 1: 8 transfers", &product, &product, 1, 8, 44100, 512, 868, 512 + 46 + 353 + 88 + 310},
      {"offset 15: 15 transfers", &product, &product, 15, 15, 44100, 512, 868, 512 + 690 + 662 + 88 + 310},
      {"offset 0: no render lead", &product, &product, 0, 7, 44100, 512, 868, 512 + 309 + 88 + 310},
      {"rate without an extra row", &product, &product, 3, 10, 48000, 512, 512 + 46, 512 + 138 + 480},
      {"packet frames of the nearest rate", &general.config, &general.config, 3, 10, 48000, 512, 512 + 49,
       512 + 147 + 480},
      {"engine with another key: rate / 1000 + 2", &product, &otherKey.config, 3, 10, 96000, 512, 512 + 98,
       512 + 294 + 960},
      {"engine without rates", &product, &noRates, 2, 9, 48000, 100, 100 + 50, 100 + 100 + 432},
      {"huge values saturate", &product, &product, 0xFFFFFFFF, 0xFFFFFFFF, 44100, 0xFFFFFFF0, 0xFFFFFFFF,
       0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    ULONG in = 0, out = 0;
    EXPECT_EQ(GetLatencies(*c.current, *c.engine, c.offset, c.transfers, c.rate, c.buffer, &in, &out), S_OK)
        << c.what;
    EXPECT_EQ(in, c.in) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

}  // namespace
