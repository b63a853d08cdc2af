#include "StreamConfiguration.h"

#include <iterator>

#include "SampleFormat.h"

namespace {

// Channel names and group types of the controller.
constexpr const WCHAR* kOutputNames[] = {u"Out 1", u"Out 2", u"Out 3", u"Out 4"};
constexpr const WCHAR* kInputNames[] = {u"In 1", u"In 2", u"In 3", u"In 4", u"In 5", u"In 6"};
constexpr ULONG kOutputGroupTypes[] = {kGroupTypeLine, kGroupTypeLine, kGroupTypeLine, kGroupTypeLine};
constexpr ULONG kInputGroupTypes[] = {kGroupTypeLine, kGroupTypeLine, kGroupTypeLine,
                                      kGroupTypeLine, kGroupTypeLine, kGroupTypeLine};

// The USB data: 32-bit little-endian, all channels in one block per direction.
constexpr ChannelBlock kOutputBlocks[] = {
    {.formatCode = SAMPLE_INT32_LE, .channels = 4, .reservedChannels = 0, .skipMask = 0},
};
constexpr ChannelBlock kInputBlocks[] = {
    {.formatCode = SAMPLE_INT32_LE, .channels = 6, .reservedChannels = 0, .skipMask = 0},
};

// Rates, one column per rate; shared by all three configurations.
constexpr ULONG kRates[] = {44100};
constexpr ULONG kPacketFrames[] = {46};
constexpr ULONG kMinBufferFrames[] = {64};
static_assert(std::size(kPacketFrames) == std::size(kRates) && std::size(kMinBufferFrames) == std::size(kRates));

constexpr StreamConfiguration kController = {
    .key = 0,
    .outputDeviceChannels = 4,
    .outputChannels = 4,
    .outputGroupTypes = kOutputGroupTypes,
    .outputNames = kOutputNames,
    .outputNamedGroupCount = 0,
    .outputNamedGroupChannels = nullptr,
    .outputNamedGroupNames = nullptr,
    .outputNamedGroupData = nullptr,
    .outputFormatCount = std::size(kOutputBlocks),
    .outputFormats = kOutputBlocks,
    .spareValue = 2,
    .inputDeviceChannels = 6,
    .inputChannels = 6,
    .inputGroupTypes = kInputGroupTypes,
    .inputNames = kInputNames,
    .inputNamedGroupCount = 0,
    .inputNamedGroupChannels = nullptr,
    .inputNamedGroupNames = nullptr,
    .inputNamedGroupData = nullptr,
    .inputFormatCount = std::size(kInputBlocks),
    .inputFormats = kInputBlocks,
    .rateCount = std::size(kRates),
    .rates = kRates,
    .packetFrames = kPacketFrames,
    .minBufferFrames = kMinBufferFrames,
    .maxBufferFrames = 4096,
    .preferredBufferFrames = 512,
};

// The displays stream no audio but carry the same rates and buffer limits.
constexpr StreamConfiguration kDisplay = {
    .key = 0,
    .outputDeviceChannels = 0,
    .outputChannels = 0,
    .outputGroupTypes = nullptr,
    .outputNames = nullptr,
    .outputNamedGroupCount = 0,
    .outputNamedGroupChannels = nullptr,
    .outputNamedGroupNames = nullptr,
    .outputNamedGroupData = nullptr,
    .outputFormatCount = 0,
    .outputFormats = nullptr,
    .spareValue = 2,
    .inputDeviceChannels = 0,
    .inputChannels = 0,
    .inputGroupTypes = nullptr,
    .inputNames = nullptr,
    .inputNamedGroupCount = 0,
    .inputNamedGroupChannels = nullptr,
    .inputNamedGroupNames = nullptr,
    .inputNamedGroupData = nullptr,
    .inputFormatCount = 0,
    .inputFormats = nullptr,
    .rateCount = std::size(kRates),
    .rates = kRates,
    .packetFrames = kPacketFrames,
    .minBufferFrames = kMinBufferFrames,
    .maxBufferFrames = 4096,
    .preferredBufferFrames = 512,
};

constexpr const StreamConfiguration* kConfigurations[kStreamConfigurationCount] = {&kController, &kDisplay, &kDisplay};

// USB product id to configuration index. Searched from the last entry down
// to the second: an id that is neither display's selects the controller's.
struct ProductEntry {
  USHORT productId;
  ULONG configuration;
};
constexpr ProductEntry kProducts[] = {
    {.productId = 0x0C41, .configuration = 0},  // the controller's audio interface
    {.productId = 0x0C42, .configuration = 1},  // left display
    {.productId = 0x0C43, .configuration = 2},  // right display
};

// Buffer-size granularity in frames, indexed by key + rate index; keys
// outside the built-in ones (and indexes past the table) use the default.
constexpr ULONG kGranularity[] = {32, 32, 32};
constexpr ULONG kDefaultGranularity = 64;

// The device's own delays at a rate, in frames; a rate without a row adds
// none. The converters delay each way; the playback FIFO starts playing once
// it holds its start level and is kept there by the feedback.
struct ExtraLatency {
  ULONG rate;
  ULONG inputFrames;
  ULONG outputFrames;
  ULONG playbackFifoFrames;
};
constexpr ExtraLatency kExtraLatency[] = {
    {.rate = 44100, .inputFrames = 310, .outputFrames = 310, .playbackFifoFrames = 88},
};

ULONG Saturate(ULONG64 value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(value); }

}  // namespace

ULONG SelectStreamConfigurationIndex(USHORT productId) {
  for (std::size_t i = std::size(kProducts) - 1; i >= 1; --i) {
    if (kProducts[i].productId == productId) {
      return kProducts[i].configuration;
    }
  }
  return 0;
}

HRESULT BuildStreamConfiguration(ULONG index, StreamConfiguration* config) {
  if (config == nullptr) {
    return E_INVALIDARG;
  }
  *config = {};
  if (index >= kStreamConfigurationCount) {
    *config = *kConfigurations[0];
    return E_INVALIDARG;
  }
  *config = *kConfigurations[index];
  return S_OK;
}

ULONG GetRateIndex(const StreamConfiguration& config, ULONG rate, ULONG* key) {
  if (key != nullptr) {
    *key = config.key;
  }
  const ULONG n = config.rateCount;
  const ULONG* r = config.rates;
  if (n == 0 || r == nullptr || rate <= r[0]) {
    return 0;
  }
  if (rate >= r[n - 1]) {
    return n - 1;
  }
  ULONG lower = 0;
  for (ULONG i = 0; i < n; ++i) {
    if (r[i] == rate) {
      return i;
    }
    if (r[i] < rate) {
      lower = i;
      continue;
    }
    // First rate above the request: the nearer one, a tie to the lower.
    return r[i] - rate < rate - r[lower] ? i : lower;
  }
  return lower;
}

ULONG GetBufferGranularity(const StreamConfiguration& config, ULONG rateIndex) {
  const ULONG64 slot = static_cast<ULONG64>(config.key) + rateIndex;
  if (config.key < kStreamConfigurationCount && slot < std::size(kGranularity)) {
    return kGranularity[slot];
  }
  return kDefaultGranularity;
}

HRESULT GetLatencies(const StreamConfiguration& current, const StreamConfiguration& engine, ULONG safetyOffsetMs,
                     ULONG outputTransfers, ULONG rate, ULONG bufferFrames, ULONG* inputLatency,
                     ULONG* outputLatency) {
  // Frames one 1-ms USB frame carries at this rate.
  ULONG64 e = rate / 1000 + 2;
  if (engine.rateCount >= 1) {
    ULONG key = 0;
    const ULONG index = GetRateIndex(current, rate, &key);
    if (engine.key == key && index < engine.rateCount && engine.packetFrames != nullptr) {
      e = engine.packetFrames[index];
    }
  }

  ULONG64 extraIn = 0;
  ULONG64 extraOut = 0;
  ULONG64 fifo = 0;
  for (std::size_t i = std::size(kExtraLatency); i-- > 0;) {
    if (kExtraLatency[i].rate == rate) {
      extraIn = kExtraLatency[i].inputFrames;
      extraOut = kExtraLatency[i].outputFrames;
      fifo = kExtraLatency[i].playbackFifoFrames;
      break;
    }
  }

  // Capture: the host's buffer fills, and a captured frame waits for the
  // end of its 1-ms transfer.
  if (inputLatency != nullptr) {
    *inputLatency = Saturate(ULONG64{bufferFrames} + e + extraIn);
  }
  // Playback: the host's buffer; clients render the safety offset's packets
  // ahead of the render position; the stream's place in the output ring lies
  // behind the bus by the OUT transfers in flight when streaming started
  // (their first pass carries silence), 1 ms each; the device's FIFO.
  if (outputLatency != nullptr) {
    const ULONG64 transfers = (ULONG64{outputTransfers} * rate + 500) / 1000;
    *outputLatency = Saturate(ULONG64{bufferFrames} + e * safetyOffsetMs + transfers + fifo + extraOut);
  }
  return S_OK;
}
