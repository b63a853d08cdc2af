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
#include <numeric>
#include <utility>

#include "SampleFormat.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

inline uint32_t ApplyGain(uint32_t x, LONGLONG gain) { return ScaleSample(x, gain); }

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

// The magnitude of a left-justified sample: v, or its complement when negative.
inline uint32_t Magnitude(uint32_t v) { return v ^ static_cast<uint32_t>(static_cast<int32_t>(v) >> 31); }

// The peak meter over whole frames of N 32-bit samples, channel c into
// peaks[c]: one pass over the frames instead of one per channel.
template <ULONG N>
void MeterFrames32(const void* src, ULONG frames, ULONG* peaks) {
  const BYTE* s = static_cast<const BYTE*>(src);
  uint32_t highest[N];
  for (ULONG c = 0; c < N; ++c) highest[c] = peaks[c];
  for (ULONG k = 0; k < frames; ++k, s += N * 4) {
    for (ULONG c = 0; c < N; ++c) {
      const uint32_t m = Magnitude(Load32(s + 4 * c));
      highest[c] = m > highest[c] ? m : highest[c];
    }
  }
  for (ULONG c = 0; c < N; ++c) peaks[c] = highest[c];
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

// Frame converters ------------------------------------------------------
//
// Four frames at a time in SSE2 registers (eight when the client's samples
// are 16-bit), or twice that in AVX2 registers on processors that have them;
// the remaining frames through the per-sample model above. The frame mixer
// exists in AVX2 only: without it the mix converters do the work.
namespace {

template <ULONG N, Layout S, Layout D>
void DeinterleaveTail(const BYTE* src, BYTE* const* planes, ULONG from, ULONG frames) {
  for (ULONG k = from; k < frames; ++k) {
    for (ULONG c = 0; c < N; ++c) {
      Put<D>(planes[c] + static_cast<SIZE_T>(k) * Io<D>::kBytes, Io<S>::Read(src + (static_cast<SIZE_T>(k) * N + c) * Io<S>::kBytes));
    }
  }
}

template <ULONG N, Layout S, Layout D>
void InterleaveTail(const BYTE* const* planes, BYTE* dst, ULONG from, ULONG frames) {
  for (ULONG k = from; k < frames; ++k) {
    for (ULONG c = 0; c < N; ++c) {
      Put<D>(dst + (static_cast<SIZE_T>(k) * N + c) * Io<D>::kBytes, Io<S>::Read(planes[c] + static_cast<SIZE_T>(k) * Io<S>::kBytes));
    }
  }
}

#if defined(__x86_64__)

#define TESSARO_SHUFFLE32(a, b, imm) \
  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), (imm)))

// Rows (one frame of four channels each) to columns (four frames of one
// channel each), and back: the transpose is its own inverse.
inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// Four interleaved frames of N 32-bit samples at p to N columns.
template <ULONG N>
inline void LoadColumns(const BYTE* p, __m128i (&col)[N]) {
  const __m128i* v = reinterpret_cast<const __m128i*>(p);
  if constexpr (N == 4) {
    for (ULONG i = 0; i < 4; ++i) col[i] = _mm_loadu_si128(v + i);
    Transpose4(col[0], col[1], col[2], col[3]);
  } else {
    static_assert(N == 6);
    // v0 = a0 b0 c0 d0 | v1 = e0 f0 a1 b1 | v2 = c1 d1 e1 f1, and again for
    // frames 2 and 3.
    const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1), v2 = _mm_loadu_si128(v + 2);
    const __m128i v3 = _mm_loadu_si128(v + 3), v4 = _mm_loadu_si128(v + 4), v5 = _mm_loadu_si128(v + 5);
    col[0] = v0;
    col[1] = TESSARO_SHUFFLE32(v1, v2, _MM_SHUFFLE(1, 0, 3, 2));  // a1 b1 c1 d1
    col[2] = v3;
    col[3] = TESSARO_SHUFFLE32(v4, v5, _MM_SHUFFLE(1, 0, 3, 2));  // a3 b3 c3 d3
    const __m128i ef01 = TESSARO_SHUFFLE32(v1, v2, _MM_SHUFFLE(3, 2, 1, 0));  // e0 f0 e1 f1
    const __m128i ef23 = TESSARO_SHUFFLE32(v4, v5, _MM_SHUFFLE(3, 2, 1, 0));  // e2 f2 e3 f3
    Transpose4(col[0], col[1], col[2], col[3]);
    col[4] = TESSARO_SHUFFLE32(ef01, ef23, _MM_SHUFFLE(2, 0, 2, 0));
    col[5] = TESSARO_SHUFFLE32(ef01, ef23, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// N columns of four 32-bit samples to four interleaved frames at p.
template <ULONG N>
inline void StoreFrames(BYTE* p, __m128i (&col)[N]) {
  __m128i* v = reinterpret_cast<__m128i*>(p);
  Transpose4(col[0], col[1], col[2], col[3]);
  if constexpr (N == 4) {
    for (ULONG i = 0; i < 4; ++i) _mm_storeu_si128(v + i, col[i]);
  } else {
    static_assert(N == 6);
    const __m128i ef01 = _mm_unpacklo_epi32(col[4], col[5]);  // e0 f0 e1 f1
    const __m128i ef23 = _mm_unpackhi_epi32(col[4], col[5]);  // e2 f2 e3 f3
    _mm_storeu_si128(v, col[0]);
    _mm_storeu_si128(v + 1, TESSARO_SHUFFLE32(ef01, col[1], _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_si128(v + 2, TESSARO_SHUFFLE32(col[1], ef01, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_si128(v + 3, col[2]);
    _mm_storeu_si128(v + 4, TESSARO_SHUFFLE32(ef23, col[3], _MM_SHUFFLE(1, 0, 1, 0)));
    _mm_storeu_si128(v + 5, TESSARO_SHUFFLE32(col[3], ef23, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

template <ULONG N, Layout D>
void Deinterleave32(const void* src, void* const* planes, ULONG frames) {
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<BYTE*>(planes[c]);
  ULONG k = 0;
  if constexpr (D == Layout::Int32Le) {
    for (; k + 4 <= frames; k += 4) {
      __m128i col[N];
      LoadColumns<N>(s + static_cast<SIZE_T>(k) * N * 4, col);
      for (ULONG c = 0; c < N; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(p[c] + k * 4), col[c]);
    }
  } else {
    static_assert(D == Layout::Int16Le);
    // The top 16 bits of each sample: shifted down arithmetically, they fit,
    // so the saturating pack changes nothing.
    for (; k + 8 <= frames; k += 8) {
      __m128i lo[N], hi[N];
      LoadColumns<N>(s + static_cast<SIZE_T>(k) * N * 4, lo);
      LoadColumns<N>(s + static_cast<SIZE_T>(k + 4) * N * 4, hi);
      for (ULONG c = 0; c < N; ++c) {
        const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(lo[c], 16), _mm_srai_epi32(hi[c], 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p[c] + k * 2), packed);
      }
    }
  }
  DeinterleaveTail<N, Layout::Int32Le, D>(s, p, k, frames);
}

template <ULONG N, Layout S>
void Interleave32(const void* const* planes, void* dst, ULONG frames) {
  const BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<const BYTE*>(planes[c]);
  BYTE* d = static_cast<BYTE*>(dst);
  ULONG k = 0;
  if constexpr (S == Layout::Int32Le) {
    for (; k + 4 <= frames; k += 4) {
      __m128i col[N];
      for (ULONG c = 0; c < N; ++c) col[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[c] + k * 4));
      StoreFrames<N>(d + static_cast<SIZE_T>(k) * N * 4, col);
    }
  } else {
    static_assert(S == Layout::Int16Le);
    // Widening: each 16-bit sample becomes the top half of a 32-bit one.
    const __m128i zero = _mm_setzero_si128();
    for (; k + 8 <= frames; k += 8) {
      __m128i lo[N], hi[N];
      for (ULONG c = 0; c < N; ++c) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[c] + k * 2));
        lo[c] = _mm_unpacklo_epi16(zero, x);
        hi[c] = _mm_unpackhi_epi16(zero, x);
      }
      StoreFrames<N>(d + static_cast<SIZE_T>(k) * N * 4, lo);
      StoreFrames<N>(d + static_cast<SIZE_T>(k + 4) * N * 4, hi);
    }
  }
  InterleaveTail<N, S, Layout::Int32Le>(p, d, k, frames);
}

// The same, eight frames at a time in AVX2 registers, on processors that have
// them: each 128-bit lane does what the SSE2 code does, the low lane for the
// first four frames and the high lane for the next four. Chosen at selection
// time.
#define TESSARO_AVX2 __attribute__((target("avx2")))
#define TESSARO_SHUFFLE32X2(a, b, imm) \
  _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), (imm)))

TESSARO_AVX2 inline void Transpose4x2(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
  const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
  const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
  const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
  r0 = _mm256_unpacklo_epi64(t0, t1);
  r1 = _mm256_unpackhi_epi64(t0, t1);
  r2 = _mm256_unpacklo_epi64(t2, t3);
  r3 = _mm256_unpackhi_epi64(t2, t3);
}

TESSARO_AVX2 inline __m256i LoadLanes(const BYTE* low, const BYTE* high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Four frames of six 32-bit units per lane (v[i] holds units 4i..4i+3 of
// each lane's frames) to six columns of four units per lane.
TESSARO_AVX2 inline void RowsToColumns6x2(const __m256i (&v)[6], __m256i (&col)[6]) {
  col[0] = v[0];
  col[1] = TESSARO_SHUFFLE32X2(v[1], v[2], _MM_SHUFFLE(1, 0, 3, 2));
  col[2] = v[3];
  col[3] = TESSARO_SHUFFLE32X2(v[4], v[5], _MM_SHUFFLE(1, 0, 3, 2));
  const __m256i ef01 = TESSARO_SHUFFLE32X2(v[1], v[2], _MM_SHUFFLE(3, 2, 1, 0));
  const __m256i ef23 = TESSARO_SHUFFLE32X2(v[4], v[5], _MM_SHUFFLE(3, 2, 1, 0));
  Transpose4x2(col[0], col[1], col[2], col[3]);
  col[4] = TESSARO_SHUFFLE32X2(ef01, ef23, _MM_SHUFFLE(2, 0, 2, 0));
  col[5] = TESSARO_SHUFFLE32X2(ef01, ef23, _MM_SHUFFLE(3, 1, 3, 1));
}

// Frames k..k+3 (low lanes) and `high` (four frames, high lanes) to columns.
template <ULONG N>
TESSARO_AVX2 inline void LoadColumnsX2(const BYTE* low, const BYTE* high, __m256i (&col)[N]) {
  if constexpr (N == 4) {
    for (ULONG i = 0; i < 4; ++i) col[i] = LoadLanes(low + 16 * i, high + 16 * i);
    Transpose4x2(col[0], col[1], col[2], col[3]);
  } else {
    static_assert(N == 6);
    __m256i v[6];
    for (ULONG i = 0; i < 6; ++i) v[i] = LoadLanes(low + 16 * i, high + 16 * i);
    RowsToColumns6x2(v, col);
  }
}

// Two 256-bit rows from the low lanes of a and b, and from their high lanes.
TESSARO_AVX2 inline void StorePairs(BYTE* low, BYTE* high, __m256i a, __m256i b) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(low), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(high), _mm256_permute2x128_si256(a, b, 0x31));
}

// Columns to four frames at `low` (low lanes) and four at `high`.
template <ULONG N>
TESSARO_AVX2 inline void StoreFramesX2(BYTE* low, BYTE* high, __m256i (&col)[N]) {
  Transpose4x2(col[0], col[1], col[2], col[3]);
  if constexpr (N == 4) {
    StorePairs(low, high, col[0], col[1]);
    StorePairs(low + 32, high + 32, col[2], col[3]);
  } else {
    static_assert(N == 6);
    const __m256i ef01 = _mm256_unpacklo_epi32(col[4], col[5]);
    const __m256i ef23 = _mm256_unpackhi_epi32(col[4], col[5]);
    StorePairs(low, high, col[0], TESSARO_SHUFFLE32X2(ef01, col[1], _MM_SHUFFLE(1, 0, 1, 0)));
    StorePairs(low + 32, high + 32, TESSARO_SHUFFLE32X2(col[1], ef01, _MM_SHUFFLE(3, 2, 3, 2)), col[2]);
    StorePairs(low + 64, high + 64, TESSARO_SHUFFLE32X2(ef23, col[3], _MM_SHUFFLE(1, 0, 1, 0)),
               TESSARO_SHUFFLE32X2(col[3], ef23, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

template <ULONG N, Layout D>
TESSARO_AVX2 void Deinterleave32Avx2(const void* src, void* const* planes, ULONG frames) {
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<BYTE*>(planes[c]);
  constexpr SIZE_T kFrameBytes = N * 4;
  ULONG k = 0;
  if constexpr (D == Layout::Int32Le) {
    for (; k + 8 <= frames; k += 8) {
      __m256i col[N];
      LoadColumnsX2<N>(s + k * kFrameBytes, s + (k + 4) * kFrameBytes, col);
      for (ULONG c = 0; c < N; ++c) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p[c] + k * 4), col[c]);
    }
  } else if constexpr (N == 6) {
    static_assert(D == Layout::Int16Le);
    // Narrowed before they are transposed, so that the shuffles move half
    // the bytes. Sixteen frames are twelve registers v0..v11 of eight
    // samples; sample s of v(i+3) is 24 samples (four frames) after sample s
    // of v(i), in the same channel. One 32-bit unit takes the top 16 bits of
    // both: frame f in its low half, frame f + 4 in its high half. Units of
    // frames 0-3 go to the low lanes, of frames 8-11 to the high lanes, and
    // are transposed as six channels of 32-bit samples; a byte shuffle then
    // puts each lane's eight samples in frame order.
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    for (; k + 16 <= frames; k += 16) {
      const BYTE* f = s + k * kFrameBytes;
      __m256i units[6];
      for (ULONG h = 0; h < 2; ++h) {
        const BYTE* half = f + h * 8 * kFrameBytes;
        for (ULONG i = 0; i < 3; ++i) {
          const __m256i early = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half + 32 * i));
          const __m256i late = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half + 32 * (i + 3)));
          units[3 * h + i] = _mm256_blend_epi16(_mm256_srli_epi32(early, 16), late, 0xAA);
        }
      }
      __m256i rows[6], col[6];
      for (ULONG i = 0; i < 3; ++i) {
        rows[2 * i] = _mm256_permute2x128_si256(units[i], units[3 + i], 0x20);
        rows[2 * i + 1] = _mm256_permute2x128_si256(units[i], units[3 + i], 0x31);
      }
      RowsToColumns6x2(rows, col);
      for (ULONG c = 0; c < N; ++c) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p[c] + k * 2), _mm256_shuffle_epi8(col[c], order));
      }
    }
  } else {
    static_assert(D == Layout::Int16Le);
    // Lanes chosen so that the in-lane pack leaves the 16 samples in order:
    // a holds frames 0-3 and 8-11, b frames 4-7 and 12-15.
    for (; k + 16 <= frames; k += 16) {
      __m256i a[N], b[N];
      LoadColumnsX2<N>(s + k * kFrameBytes, s + (k + 8) * kFrameBytes, a);
      LoadColumnsX2<N>(s + (k + 4) * kFrameBytes, s + (k + 12) * kFrameBytes, b);
      for (ULONG c = 0; c < N; ++c) {
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(a[c], 16), _mm256_srai_epi32(b[c], 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p[c] + k * 2), packed);
      }
    }
  }
  DeinterleaveTail<N, Layout::Int32Le, D>(s, p, k, frames);
}

template <ULONG N, Layout S>
TESSARO_AVX2 void Interleave32Avx2(const void* const* planes, void* dst, ULONG frames) {
  const BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<const BYTE*>(planes[c]);
  BYTE* d = static_cast<BYTE*>(dst);
  constexpr SIZE_T kFrameBytes = N * 4;
  ULONG k = 0;
  if constexpr (S == Layout::Int32Le) {
    for (; k + 8 <= frames; k += 8) {
      __m256i col[N];
      for (ULONG c = 0; c < N; ++c) col[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[c] + k * 4));
      StoreFramesX2<N>(d + k * kFrameBytes, d + (k + 4) * kFrameBytes, col);
    }
  } else if constexpr (N == 4) {
    static_assert(S == Layout::Int16Le);
    // Interleaved while still 16-bit, then widened: after the two unpacks a
    // lane holds two whole frames (low lanes frames 2i and 2i + 1, high lanes
    // frames 2i + 8 and 2i + 9), and each widening unpack gives one frame
    // per lane.
    const __m256i zero = _mm256_setzero_si256();
    for (; k + 16 <= frames; k += 16) {
      __m256i x[N];
      for (ULONG c = 0; c < N; ++c) x[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[c] + k * 2));
      const __m256i abLow = _mm256_unpacklo_epi16(x[0], x[1]);
      const __m256i abHigh = _mm256_unpackhi_epi16(x[0], x[1]);
      const __m256i cdLow = _mm256_unpacklo_epi16(x[2], x[3]);
      const __m256i cdHigh = _mm256_unpackhi_epi16(x[2], x[3]);
      const __m256i pairs[4] = {_mm256_unpacklo_epi32(abLow, cdLow), _mm256_unpackhi_epi32(abLow, cdLow),
                                _mm256_unpacklo_epi32(abHigh, cdHigh), _mm256_unpackhi_epi32(abHigh, cdHigh)};
      for (ULONG i = 0; i < 4; ++i) {
        const __m256i first = _mm256_unpacklo_epi16(zero, pairs[i]);
        const __m256i second = _mm256_unpackhi_epi16(zero, pairs[i]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + (k + 2 * i) * kFrameBytes),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + (k + 2 * i + 8) * kFrameBytes),
                            _mm256_permute2x128_si256(first, second, 0x31));
      }
    }
  } else {
    static_assert(S == Layout::Int16Le);
    // Widening in lanes: lo holds frames 0-3 and 8-11, hi frames 4-7 and 12-15.
    const __m256i zero = _mm256_setzero_si256();
    for (; k + 16 <= frames; k += 16) {
      __m256i lo[N], hi[N];
      for (ULONG c = 0; c < N; ++c) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[c] + k * 2));
        lo[c] = _mm256_unpacklo_epi16(zero, x);
        hi[c] = _mm256_unpackhi_epi16(zero, x);
      }
      StoreFramesX2<N>(d + k * kFrameBytes, d + (k + 8) * kFrameBytes, lo);
      StoreFramesX2<N>(d + (k + 4) * kFrameBytes, d + (k + 12) * kFrameBytes, hi);
    }
  }
  InterleaveTail<N, S, Layout::Int32Le>(p, d, k, frames);
}


// The frame mixer, two frames at a time (one per 128-bit lane), on AVX2.
//
// A term x * g is computed as x * gh' + ((x * gl + 2^31) >> 32) modulo 2^32,
// with gl the low 32 bits of g taken as signed and gh' the high 32 bits plus
// gl's sign bit: the same value as the rounded, wrapped 64-bit product, since
// g = gh' * 2^32 + gl. The first product needs only its low 32 bits; the
// second is an exact signed 32 x 32 multiply.
// One term of the frame mixer for source channel I of both frames.
template <std::size_t I>
TESSARO_AVX2 inline __m256i MixTerm(__m256i acc, const __m256i* in, const __m256i* gainLow, const __m256i* gainLowOdd,
                                    const __m256i* gainHigh) {
  const __m256i half = _mm256_set1_epi64x(0x80000000LL);
  const __m256i x = _mm256_shuffle_epi32(in[I / 4], static_cast<int>((I % 4) * 0x55));
  const __m256i even = _mm256_add_epi64(_mm256_mul_epi32(x, gainLow[I]), half);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epi32(x, gainLowOdd[I]), half);
  const __m256i rounded = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_mullo_epi32(x, gainHigh[I]), rounded));
}

template <std::size_t... I>
TESSARO_AVX2 inline __m256i MixTerms(__m256i acc, const __m256i* in, const __m256i* gainLow,
                                     const __m256i* gainLowOdd, const __m256i* gainHigh, std::index_sequence<I...>) {
  ((acc = MixTerm<I>(acc, in, gainLow, gainLowOdd, gainHigh)), ...);
  return acc;
}

template <ULONG S>
TESSARO_AVX2 void MixFrames32Avx2(ULONG frames, const LONGLONG* const* rows, ULONG firstColumn, const void* src,
                                  ULONG srcStride, void* dst, ULONG dstStride) {
  constexpr ULONG D = 4;
  __m256i gainLow[S], gainLowOdd[S], gainHigh[S];
  for (ULONG i = 0; i < S; ++i) {
    alignas(32) int32_t low[8];
    alignas(32) int32_t high[8];
    for (ULONG j = 0; j < D; ++j) {
      const uint64_t g = static_cast<uint64_t>(rows[i][firstColumn + j]);
      low[j] = low[j + 4] = static_cast<int32_t>(static_cast<uint32_t>(g));
      high[j] = high[j + 4] = static_cast<int32_t>(static_cast<uint32_t>(g >> 32) + static_cast<uint32_t>((g >> 31) & 1u));
    }
    gainLow[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(low));
    gainLowOdd[i] = _mm256_srli_epi64(gainLow[i], 32);
    gainHigh[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(high));
  }
  const BYTE* s = static_cast<const BYTE*>(src);
  BYTE* d = static_cast<BYTE*>(dst);

  // Each pair of frames reads (S > 4 ? 32 : 16) bytes from the start of both
  // source frames; only while that stays within the last frame's samples.
  constexpr SIZE_T kRead = S > 4 ? 32 : 16;
  const SIZE_T end = static_cast<SIZE_T>(frames - 1) * srcStride + S * 4;
  ULONG k = 0;
  for (; k + 2 <= frames && static_cast<SIZE_T>(k + 1) * srcStride + kRead <= end; k += 2) {
    const BYTE* s0 = s + static_cast<SIZE_T>(k) * srcStride;
    const BYTE* s1 = s0 + srcStride;
    __m256i in[2];
    in[0] = LoadLanes(s0, s1);
    in[1] = in[0];
    if constexpr (S > 4) {
      in[1] = LoadLanes(s0 + 16, s1 + 16);
    }
    BYTE* d0 = d + static_cast<SIZE_T>(k) * dstStride;
    BYTE* d1 = d0 + dstStride;
    __m256i acc = LoadLanes(d0, d1);
    acc = MixTerms(acc, in, gainLow, gainLowOdd, gainHigh, std::make_index_sequence<S>{});
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d0), _mm256_castsi256_si128(acc));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d1), _mm256_extracti128_si256(acc, 1));
  }
  for (; k < frames; ++k) {
    const BYTE* sk = s + static_cast<SIZE_T>(k) * srcStride;
    BYTE* dk = d + static_cast<SIZE_T>(k) * dstStride;
    for (ULONG j = 0; j < D; ++j) {
      uint32_t sum = Load32(dk + 4 * j);
      for (ULONG i = 0; i < S; ++i) {
        sum += ScaleSample(Load32(sk + 4 * i), rows[i][firstColumn + j]);
      }
      Store32(dk + 4 * j, sum);
    }
  }
}

// The frame meter in AVX2: every step reads whole frames in whole vectors
// (lcm(N, 8) samples), so that lane w of vector v always holds channel
// (8 v + w) mod N; the lanes fold into the channels' peaks at the end.
template <ULONG N>
TESSARO_AVX2 void MeterFrames32Avx2(const void* src, ULONG frames, ULONG* peaks) {
  constexpr ULONG kWords = std::lcm(N, ULONG{8});
  constexpr ULONG kVectors = kWords / 8;
  constexpr ULONG kFrames = kWords / N;
  const BYTE* s = static_cast<const BYTE*>(src);
  __m256i highest[kVectors];
  for (ULONG v = 0; v < kVectors; ++v) highest[v] = _mm256_setzero_si256();
  ULONG k = 0;
  for (; k + kFrames <= frames; k += kFrames) {
    const BYTE* step = s + static_cast<SIZE_T>(k) * N * 4;
    for (ULONG v = 0; v < kVectors; ++v) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(step + 32 * v));
      highest[v] = _mm256_max_epu32(highest[v], _mm256_xor_si256(x, _mm256_srai_epi32(x, 31)));
    }
  }
  alignas(32) uint32_t lanes[kWords];
  for (ULONG v = 0; v < kVectors; ++v) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8 * v), highest[v]);
  for (ULONG w = 0; w < kWords; ++w) {
    peaks[w % N] = lanes[w] > peaks[w % N] ? lanes[w] : peaks[w % N];
  }
  MeterFrames32<N>(s + static_cast<SIZE_T>(k) * N * 4, frames - k, peaks);
}

#undef TESSARO_SHUFFLE32X2
#undef TESSARO_AVX2

bool HasAvx2() { return __builtin_cpu_supports("avx2"); }

#undef TESSARO_SHUFFLE32

#else  // not x86-64: the per-sample model, frame by frame

template <ULONG N, Layout D>
void Deinterleave32(const void* src, void* const* planes, ULONG frames) {
  BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<BYTE*>(planes[c]);
  DeinterleaveTail<N, Layout::Int32Le, D>(static_cast<const BYTE*>(src), p, 0, frames);
}

template <ULONG N, Layout S>
void Interleave32(const void* const* planes, void* dst, ULONG frames) {
  const BYTE* p[N];
  for (ULONG c = 0; c < N; ++c) p[c] = static_cast<const BYTE*>(planes[c]);
  InterleaveTail<N, S, Layout::Int32Le>(p, static_cast<BYTE*>(dst), 0, frames);
}


#endif

}  // namespace

FrameMixFn SelectFrameMixer(ULONG srcFormat, ULONG dstFormat, ULONG srcChannels, ULONG dstChannels) {
  if (srcFormat != SAMPLE_INT32_LE || dstFormat != SAMPLE_INT32_LE || dstChannels != 4) {
    return nullptr;
  }
#if defined(__x86_64__)
  if (HasAvx2()) {
    switch (srcChannels) {
      case 1: return &MixFrames32Avx2<1>;
      case 2: return &MixFrames32Avx2<2>;
      case 3: return &MixFrames32Avx2<3>;
      case 4: return &MixFrames32Avx2<4>;
      case 5: return &MixFrames32Avx2<5>;
      case 6: return &MixFrames32Avx2<6>;
      case 7: return &MixFrames32Avx2<7>;
      case 8: return &MixFrames32Avx2<8>;
      default: return nullptr;
    }
  }
#endif
  return nullptr;
}

FrameMeterFn SelectFrameMeter(ULONG format, ULONG channels) {
  if (format != SAMPLE_INT32_LE) {
    return nullptr;
  }
#if defined(__x86_64__)
  if (HasAvx2()) {
    switch (channels) {
      case 1: return &MeterFrames32Avx2<1>;
      case 2: return &MeterFrames32Avx2<2>;
      case 3: return &MeterFrames32Avx2<3>;
      case 4: return &MeterFrames32Avx2<4>;
      case 5: return &MeterFrames32Avx2<5>;
      case 6: return &MeterFrames32Avx2<6>;
      case 7: return &MeterFrames32Avx2<7>;
      case 8: return &MeterFrames32Avx2<8>;
      default: return nullptr;
    }
  }
#endif
  switch (channels) {
    case 1: return &MeterFrames32<1>;
    case 2: return &MeterFrames32<2>;
    case 3: return &MeterFrames32<3>;
    case 4: return &MeterFrames32<4>;
    case 5: return &MeterFrames32<5>;
    case 6: return &MeterFrames32<6>;
    case 7: return &MeterFrames32<7>;
    case 8: return &MeterFrames32<8>;
    default: return nullptr;
  }
}

DeinterleaveFn SelectDeinterleaver(ULONG srcFormat, ULONG dstFormat, ULONG channels, SimdLevel level) {
  UNREFERENCED_PARAMETER(level);  // on processors without a faster level
  if (srcFormat != SAMPLE_INT32_LE) {
    return nullptr;
  }
  const bool to16 = dstFormat == SAMPLE_INT16_LE;
  if (!to16 && dstFormat != SAMPLE_INT32_LE) {
    return nullptr;
  }
#if defined(__x86_64__)
  if (level == SimdLevel::Best && HasAvx2()) {
    switch (channels) {
      case 4: return to16 ? &Deinterleave32Avx2<4, Layout::Int16Le> : &Deinterleave32Avx2<4, Layout::Int32Le>;
      case 6: return to16 ? &Deinterleave32Avx2<6, Layout::Int16Le> : &Deinterleave32Avx2<6, Layout::Int32Le>;
      default: return nullptr;
    }
  }
#endif
  switch (channels) {
    case 4: return to16 ? &Deinterleave32<4, Layout::Int16Le> : &Deinterleave32<4, Layout::Int32Le>;
    case 6: return to16 ? &Deinterleave32<6, Layout::Int16Le> : &Deinterleave32<6, Layout::Int32Le>;
    default: return nullptr;
  }
}

InterleaveFn SelectInterleaver(ULONG srcFormat, ULONG dstFormat, ULONG channels, SimdLevel level) {
  UNREFERENCED_PARAMETER(level);  // on processors without a faster level
  if (dstFormat != SAMPLE_INT32_LE) {
    return nullptr;
  }
  const bool from16 = srcFormat == SAMPLE_INT16_LE;
  if (!from16 && srcFormat != SAMPLE_INT32_LE) {
    return nullptr;
  }
#if defined(__x86_64__)
  if (level == SimdLevel::Best && HasAvx2()) {
    switch (channels) {
      case 4: return from16 ? &Interleave32Avx2<4, Layout::Int16Le> : &Interleave32Avx2<4, Layout::Int32Le>;
      case 6: return from16 ? &Interleave32Avx2<6, Layout::Int16Le> : &Interleave32Avx2<6, Layout::Int32Le>;
      default: return nullptr;
    }
  }
#endif
  switch (channels) {
    case 4: return from16 ? &Interleave32<4, Layout::Int16Le> : &Interleave32<4, Layout::Int32Le>;
    case 6: return from16 ? &Interleave32<6, Layout::Int16Le> : &Interleave32<6, Layout::Int32Le>;
    default: return nullptr;
  }
}
