// The converter family, generated from the sample model: one template per
// variant over the source and destination byte layouts, instantiated for the
// 36 layout pairs into four selection tables.
//
// Runs at DISPATCH_LEVEL: no locks, no allocation, no per-sample branching on
// format or gain (the layouts are template arguments; the gain-0 short-cut is
// taken once per call).
#include "SampleConverters.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "SampleFormat.h"

static_assert(std::endian::native == std::endian::little, "the sample layouts below assume a little-endian machine");

namespace {

// The six byte layouts; the two tagged codes share one.
enum class Layout : unsigned { Int16Le, Int24Le, Int32Le, Int16Be, Int24Be, Tagged };
constexpr unsigned kLayoutCount = 6;

// -1 for a code outside the seven.
int LayoutOf(ULONG code) {
  switch (code) {
    case SAMPLE_INT16_LE: return static_cast<int>(Layout::Int16Le);
    case SAMPLE_INT24_LE: return static_cast<int>(Layout::Int24Le);
    case SAMPLE_INT32_LE: return static_cast<int>(Layout::Int32Le);
    case SAMPLE_INT16_BE: return static_cast<int>(Layout::Int16Be);
    case SAMPLE_INT24_BE: return static_cast<int>(Layout::Int24Be);
    case SAMPLE_INT24_BE_TAGGED:
    case SAMPLE_INT24_BE_TAGGED2: return static_cast<int>(Layout::Tagged);
    default: return -1;
  }
}

inline uint16_t Load16(const BYTE* p) {
  uint16_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline uint32_t Load32(const BYTE* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
inline void Store16(BYTE* p, uint16_t x) { std::memcpy(p, &x, sizeof x); }
inline void Store32(BYTE* p, uint32_t x) { std::memcpy(p, &x, sizeof x); }

// Read: the sample at p as a left-justified 32-bit value (two's complement, in
// an unsigned word so that the arithmetic wraps). Write: the top bits of v.
// Tagged writes take the tag byte separately.
template <Layout L>
struct Io;

template <>
struct Io<Layout::Int16Le> {
  static constexpr ULONG kBytes = 2;
  static uint32_t Read(const BYTE* p) { return static_cast<uint32_t>(Load16(p)) << 16; }
  static void Write(BYTE* p, uint32_t v) { Store16(p, static_cast<uint16_t>(v >> 16)); }
};

template <>
struct Io<Layout::Int24Le> {
  static constexpr ULONG kBytes = 3;
  // Byte by byte: a four-byte fetch would read past the channel's last sample.
  static uint32_t Read(const BYTE* p) {
    return (static_cast<uint32_t>(p[2]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[0]) << 8);
  }
  static void Write(BYTE* p, uint32_t v) {
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v >> 16);
    p[2] = static_cast<BYTE>(v >> 24);
  }
};

template <>
struct Io<Layout::Int32Le> {
  static constexpr ULONG kBytes = 4;
  static uint32_t Read(const BYTE* p) { return Load32(p); }
  static void Write(BYTE* p, uint32_t v) { Store32(p, v); }
};

template <>
struct Io<Layout::Int16Be> {
  static constexpr ULONG kBytes = 2;
  static uint32_t Read(const BYTE* p) { return static_cast<uint32_t>(__builtin_bswap16(Load16(p))) << 16; }
  static void Write(BYTE* p, uint32_t v) { Store16(p, __builtin_bswap16(static_cast<uint16_t>(v >> 16))); }
};

template <>
struct Io<Layout::Int24Be> {
  static constexpr ULONG kBytes = 3;
  static uint32_t Read(const BYTE* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8);
  }
  static void Write(BYTE* p, uint32_t v) {
    p[0] = static_cast<BYTE>(v >> 24);
    p[1] = static_cast<BYTE>(v >> 16);
    p[2] = static_cast<BYTE>(v >> 8);
  }
};

template <>
struct Io<Layout::Tagged> {
  static constexpr ULONG kBytes = 4;
  // Byte 0 is the tag; bytes 1-3 the sample, high byte first.
  static uint32_t Read(const BYTE* p) { return __builtin_bswap32(Load32(p)) << 8; }
  static BYTE Tag(const BYTE* p) { return p[0]; }
  static void Write(BYTE* p, uint32_t v, BYTE tag) {
    Store32(p, __builtin_bswap32((static_cast<uint32_t>(tag) << 24) | (v >> 8)));
  }
};

template <Layout L>
inline void Put(BYTE* p, uint32_t v) {
  if constexpr (L == Layout::Tagged) {
    Io<L>::Write(p, v, kSampleTagByte);
  } else {
    Io<L>::Write(p, v);
  }
}

// x times the gain, keeping the low 64 bits of the product, rounded at bit 31
// (halves up) and wrapped to 32 bits. Done on unsigned words: the product of
// a loud sample and a large gain overflows, which the model wants to wrap.
inline uint32_t ApplyGain(uint32_t x, LONGLONG gain) {
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(x)));
  const uint64_t p = wide * static_cast<uint64_t>(gain);
  return static_cast<uint32_t>(p >> 32) + static_cast<uint32_t>((p >> 31) & 1u);
}

template <Layout S, Layout D>
HRESULT CopySamples(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames) {
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d = static_cast<BYTE*>(dst);
  if constexpr (S == Layout::Tagged && D == Layout::Tagged) {
    // The four bytes as they are, tag included.
    for (ULONG n = frames; n != 0; --n, s += srcStride, d += dstStride) {
      Store32(d, Load32(s));
    }
  } else {
    for (ULONG n = frames; n != 0; --n, s += srcStride, d += dstStride) {
      Put<D>(d, Io<S>::Read(s));
    }
  }
  return S_OK;
}

template <Layout S, Layout D>
HRESULT MixSamples(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames) {
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d = static_cast<BYTE*>(dst);
  for (ULONG n = frames; n != 0; --n, s += srcStride, d += dstStride) {
    const uint32_t sum = Io<D>::Read(d) + Io<S>::Read(s);
    if constexpr (D == Layout::Tagged && (S == Layout::Int16Be || S == Layout::Int24Be)) {
      Io<D>::Write(d, sum, Io<D>::Tag(d));  // these mixes leave the tag as it was
    } else {
      Put<D>(d, sum);
    }
  }
  return S_OK;
}

template <Layout S, Layout D>
HRESULT CopySamplesWithGain(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames,
                            LONGLONG gain) {
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d = static_cast<BYTE*>(dst);
  if (gain == 0) {
    // Silence: every byte of each destination sample, the tag byte included.
    for (ULONG n = frames; n != 0; --n, d += dstStride) {
      std::memset(d, 0, Io<D>::kBytes);
    }
    return S_OK;
  }
  for (ULONG n = frames; n != 0; --n, s += srcStride, d += dstStride) {
    Put<D>(d, ApplyGain(Io<S>::Read(s), gain));
  }
  return S_OK;
}

template <Layout S, Layout D>
HRESULT MixSamplesWithGain(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames,
                           LONGLONG gain) {
  if (gain == 0) {
    return S_OK;  // adds nothing
  }
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d = static_cast<BYTE*>(dst);
  for (ULONG n = frames; n != 0; --n, s += srcStride, d += dstStride) {
    Put<D>(d, Io<D>::Read(d) + ApplyGain(Io<S>::Read(s), gain));
  }
  return S_OK;
}

template <Layout L>
void MeterSamples(const void* src, ULONG srcStride, ULONG frames, ULONG* peak) {
  const BYTE* s = static_cast<const BYTE*>(src);
  uint32_t highest = *peak;
  for (ULONG n = frames; n != 0; --n, s += srcStride) {
    const uint32_t v = Io<L>::Read(s);
    const uint32_t m = (v & 0x80000000u) != 0 ? ~v : v;
    highest = m > highest ? m : highest;
  }
  *peak = highest;
}

constexpr PeakMeterFn kMeters[kLayoutCount] = {
    &MeterSamples<Layout::Int16Le>, &MeterSamples<Layout::Int24Le>, &MeterSamples<Layout::Int32Le>,
    &MeterSamples<Layout::Int16Be>, &MeterSamples<Layout::Int24Be>, &MeterSamples<Layout::Tagged>,
};

// Selection tables, [source layout][destination layout].
template <typename Fn>
using Table = Fn[kLayoutCount][kLayoutCount];

template <template <Layout, Layout> class Make, typename Fn, std::size_t... I>
constexpr auto BuildTable(std::index_sequence<I...>) {
  struct Result {
    Fn fn[kLayoutCount][kLayoutCount];
  } r{};
  ((r.fn[I / kLayoutCount][I % kLayoutCount] =
        Make<static_cast<Layout>(I / kLayoutCount), static_cast<Layout>(I % kLayoutCount)>::kFn),
   ...);
  return r;
}

template <Layout S, Layout D>
struct MakeCopy {
  static constexpr SampleConverterFn kFn = &CopySamples<S, D>;
};
template <Layout S, Layout D>
struct MakeMix {
  static constexpr SampleConverterFn kFn = &MixSamples<S, D>;
};
template <Layout S, Layout D>
struct MakeCopyGain {
  static constexpr SampleGainConverterFn kFn = &CopySamplesWithGain<S, D>;
};
template <Layout S, Layout D>
struct MakeMixGain {
  static constexpr SampleGainConverterFn kFn = &MixSamplesWithGain<S, D>;
};

using Pairs = std::make_index_sequence<kLayoutCount * kLayoutCount>;
constexpr auto kCopy = BuildTable<MakeCopy, SampleConverterFn>(Pairs{});
constexpr auto kMix = BuildTable<MakeMix, SampleConverterFn>(Pairs{});
constexpr auto kCopyGain = BuildTable<MakeCopyGain, SampleGainConverterFn>(Pairs{});
constexpr auto kMixGain = BuildTable<MakeMixGain, SampleGainConverterFn>(Pairs{});

}  // namespace

SampleConverterFn SelectConverter(ULONG srcFormat, ULONG dstFormat, ULONG mix) {
  const int s = LayoutOf(srcFormat);
  const int d = LayoutOf(dstFormat);
  if (s < 0 || d < 0) {
    return nullptr;
  }
  return mix != 0 ? kMix.fn[s][d] : kCopy.fn[s][d];
}

SampleGainConverterFn SelectGainConverter(ULONG srcFormat, ULONG dstFormat, ULONG mix) {
  const int s = LayoutOf(srcFormat);
  const int d = LayoutOf(dstFormat);
  if (s < 0 || d < 0) {
    return nullptr;
  }
  return mix != 0 ? kMixGain.fn[s][d] : kCopyGain.fn[s][d];
}

PeakMeterFn SelectPeakMeter(ULONG format) {
  const int l = LayoutOf(format);
  return l < 0 ? nullptr : kMeters[l];
}
