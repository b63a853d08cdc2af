// Each framework operation is measured next to its peer in the same run:
// std::u16string for copy, append, find and compare, swprintf for Format, and
// glibc's iconv for UTF-8 <-> UTF-16 (ASCII, mixed Latin/Greek/CJK and emoji
// text of 1 KB and 1 MB). Conversion reports bytes per second of UTF-8, and
// the framework's conversions their throughput as a multiple of iconv's
// ("x_iconv", with the encoding goal of 1.5 in the label).
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "Utilities/Storage/StringT.h"
#include "Utilities/Storage/UTFConversion.h"

namespace {

using PX::WString;

std::u16string Repeat(const std::u16string& piece, size_t units) {
  std::u16string s;
  while (s.size() < units) s += piece;
  s.resize(units);
  return s;
}

const std::u16string kShort = u"Tessaro Out 1-2";
const std::u16string kLong = Repeat(u"Corvane Tessaro Stereo In ", 1000);

// ---------------------------------------------------------------------------
// Copy

void BM_Copy_StringT(benchmark::State& state) {
  const WString source(state.range(0) ? kLong.c_str() : kShort.c_str());
  for (auto _ : state) {
    WString copy(source);
    benchmark::DoNotOptimize(copy.GetData());
  }
}
void BM_Copy_U16String(benchmark::State& state) {
  const std::u16string source = state.range(0) ? kLong : kShort;
  for (auto _ : state) {
    std::u16string copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Copy_StringT)->Arg(0)->Arg(1);
BENCHMARK(BM_Copy_U16String)->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// Append: 100 short pieces onto an empty string

void BM_Append_StringT(benchmark::State& state) {
  const WString piece(u"In 1, ");
  for (auto _ : state) {
    WString s;
    for (int i = 0; i < 100; ++i) s.Append(piece);
    benchmark::DoNotOptimize(s.GetData());
  }
}
void BM_Append_StringTLocked(benchmark::State& state) {
  const WString piece(u"In 1, ");
  for (auto _ : state) {
    WString s;
    s.Lock(1024);
    for (int i = 0; i < 100; ++i) s.Append(piece);
    s.Unlock();
    benchmark::DoNotOptimize(s.GetData());
  }
}
void BM_Append_U16String(benchmark::State& state) {
  const std::u16string piece(u"In 1, ");
  for (auto _ : state) {
    std::u16string s;
    for (int i = 0; i < 100; ++i) s += piece;
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Append_StringT);
BENCHMARK(BM_Append_StringTLocked);
BENCHMARK(BM_Append_U16String);

// ---------------------------------------------------------------------------
// Find: a needle near the end of a long text

const std::u16string kNeedle = u"Stereo Out";

void BM_Find_StringT(benchmark::State& state) {
  const WString text((kLong + kNeedle).c_str());
  const WString needle(kNeedle.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(text.Find(needle));
}
void BM_Find_U16String(benchmark::State& state) {
  const std::u16string text = kLong + kNeedle;
  for (auto _ : state) benchmark::DoNotOptimize(text.find(kNeedle));
}
BENCHMARK(BM_Find_StringT);
BENCHMARK(BM_Find_U16String);

// ---------------------------------------------------------------------------
// Compare: equal texts in different buffers, and an ordering that decides late

void BM_Compare_StringT(benchmark::State& state) {
  const WString a(kLong.c_str()), b(kLong.c_str());
  const WString c((kLong + u"a").c_str()), d((kLong + u"b").c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(c < d);
  }
}
void BM_Compare_U16String(benchmark::State& state) {
  const std::u16string a(kLong), b(kLong), c(kLong + u"a"), d(kLong + u"b");
  for (auto _ : state) {
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(c < d);
  }
}
BENCHMARK(BM_Compare_StringT);
BENCHMARK(BM_Compare_U16String);

// ---------------------------------------------------------------------------
// Format

void BM_Format_StringT(benchmark::State& state) {
  for (auto _ : state) {
    WString s = WString::Format(u"%s %s Stereo Out %d-%d (%I64d)", u"Corvane", u"Tessaro", 3, 4, std::int64_t{1} << 40);
    benchmark::DoNotOptimize(s.GetData());
  }
}
void BM_Format_Swprintf(benchmark::State& state) {
  wchar_t out[16384];
  for (auto _ : state) {
    const int n = std::swprintf(out, 16384, L"%ls %ls Stereo Out %d-%d (%lld)", L"Corvane", L"Tessaro", 3, 4, 1ll << 40);
    std::wstring s(out, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_Format_StringT);
BENCHMARK(BM_Format_Swprintf);

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16

// The texts: ASCII, mixed Latin, Greek and CJK, and emoji (surrogate pairs
// in UTF-16), cut at a character to the size in UTF-8 bytes.
std::string Utf8Text(int kind, size_t bytes) {
  const char* piece = kind == 0   ? "Corvane Tessaro Stereo In 1-2, 44100 Hz. "
                      : kind == 1 ? "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, "
                                    "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC, "
                                    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE9\x9F\xB3 "
                                  : "\xF0\x9F\x8E\xB5\xF0\x9F\x98\x80";
  std::string s;
  while (s.size() < bytes) s += piece;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}
const char* KindName(int kind) { return kind == 0 ? "ascii" : kind == 1 ? "latin/greek/cjk" : "emoji"; }

// Arguments of the conversion benchmarks: text kind, then size in UTF-8 bytes.
void TextArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"text", "bytes"});
  for (int kind = 0; kind < 3; ++kind) {
    for (int bytes : {1024, 1024 * 1024}) b->Args({kind, bytes});
  }
}

std::string TextOf(const benchmark::State& state) {
  return Utf8Text(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
}

std::u16string Utf16Of(const std::string& text) {
  std::u16string wide(text.size(), u'\0');
  const char* src = text.data();
  char16_t* dst = wide.data();
  PX::ConvertUTF8toUTF16(&src, text.data() + text.size(), &dst, wide.data() + wide.size(), PX::UTFMode::Strict);
  wide.resize(static_cast<size_t>(dst - wide.data()));
  return wide;
}

// The peer: glibc's iconv, UTF-16LE to UTF-8 or back, on the same text.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  size_t Convert(const void* in, size_t inBytes, void* out, size_t outBytes) {
    char* src = const_cast<char*>(static_cast<const char*>(in));
    char* dst = static_cast<char*>(out);
    iconv(cd_, &src, &inBytes, &dst, &outBytes);
    return static_cast<size_t>(dst - static_cast<char*>(out));
  }

 private:
  iconv_t cd_;
};

// Seconds that `convert` takes `times` times.
template <class F>
double Seconds(benchmark::IterationCount times, F convert) {
  const auto start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount i = 0; i < times; ++i) benchmark::DoNotOptimize(convert());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `convert` as the benchmark's loop over `bytes` of UTF-8, then `peer`
// (iconv) as many times right after, and reports the throughput as a
// multiple of iconv's; with a goal, printed beside it.
template <class Convert, class Peer>
void RunAgainstIconv(benchmark::State& state, size_t bytes, Convert convert, Peer peer, double goal) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double iconvSeconds = Seconds(state.iterations(), peer);
  const double ratio = seconds > 0 ? iconvSeconds / seconds : 0;
  state.counters["x_iconv"] = ratio;
  char label[96];
  if (goal > 0) {
    std::snprintf(label, sizeof label, "%s, %.2fx iconv, goal >= %.1fx: %s", KindName(static_cast<int>(state.range(0))),
                  ratio, goal, ratio >= goal ? "met" : "MISSED");
  } else {
    std::snprintf(label, sizeof label, "%s, %.2fx iconv", KindName(static_cast<int>(state.range(0))), ratio);
  }
  state.SetLabel(label);
}

void BM_Decode_Framework(benchmark::State& state) {
  const std::string text = TextOf(state);
  std::vector<char16_t> out(text.size());
  const auto convert = [&] {
    const char* src = text.data();
    char16_t* dst = out.data();
    PX::ConvertUTF8toUTF16(&src, text.data() + text.size(), &dst, out.data() + out.size(), PX::UTFMode::Lenient);
    return dst;
  };
  Iconv cd("UTF-16LE", "UTF-8");
  RunAgainstIconv(
      state, text.size(), convert, [&] { return cd.Convert(text.data(), text.size(), out.data(), out.size() * 2); },
      0);
}
void BM_Decode_Iconv(benchmark::State& state) {
  const std::string text = TextOf(state);
  std::vector<char16_t> out(text.size());
  Iconv cd("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    benchmark::DoNotOptimize(cd.Convert(text.data(), text.size(), out.data(), out.size() * 2));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Decode_StringT(benchmark::State& state) {
  const std::string text = TextOf(state);
  for (auto _ : state) {
    WString s(text.c_str());
    benchmark::DoNotOptimize(s.GetData());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

// Encoding, the goal: at least 1.5 times iconv's throughput on every text,
// by the raw conversion and through the string class.
void BM_Encode_Framework(benchmark::State& state) {
  const std::string text = TextOf(state);
  const std::u16string wide = Utf16Of(text);
  std::vector<char> out(text.size());
  const auto convert = [&] {
    const char16_t* src = wide.data();
    char* dst = out.data();
    PX::ConvertUTF16toUTF8(&src, wide.data() + wide.size(), &dst, out.data() + out.size(), PX::UTFMode::Lenient);
    return dst;
  };
  Iconv cd("UTF-8", "UTF-16LE");
  RunAgainstIconv(
      state, text.size(), convert, [&] { return cd.Convert(wide.data(), wide.size() * 2, out.data(), out.size()); },
      1.5);
}
void BM_Encode_Iconv(benchmark::State& state) {
  const std::string text = TextOf(state);
  const std::u16string wide = Utf16Of(text);
  std::vector<char> out(text.size());
  Iconv cd("UTF-8", "UTF-16LE");
  for (auto _ : state) {
    benchmark::DoNotOptimize(cd.Convert(wide.data(), wide.size() * 2, out.data(), out.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
// Through the string class: the measuring, the allocation of the narrow
// string and the conversion, against iconv into a ready buffer.
void BM_Encode_StringT(benchmark::State& state) {
  const std::string text = TextOf(state);
  const WString wide(text.c_str());
  const std::u16string units = Utf16Of(text);
  std::vector<char> out(text.size());
  const auto convert = [&] {
    PX::NString s = wide.ToUTF8();
    return s.GetLength();
  };
  Iconv cd("UTF-8", "UTF-16LE");
  RunAgainstIconv(
      state, text.size(), convert, [&] { return cd.Convert(units.data(), units.size() * 2, out.data(), out.size()); },
      1.5);
}
BENCHMARK(BM_Decode_Framework)->Apply(TextArgs);
BENCHMARK(BM_Decode_Iconv)->Apply(TextArgs);
BENCHMARK(BM_Decode_StringT)->Apply(TextArgs);
BENCHMARK(BM_Encode_Framework)->Apply(TextArgs);
BENCHMARK(BM_Encode_Iconv)->Apply(TextArgs);
BENCHMARK(BM_Encode_StringT)->Apply(TextArgs);

}  // namespace

BENCHMARK_MAIN();
