// Each framework operation is measured next to its peer in the same run:
// std::u16string for copy, append, find and compare, swprintf for Format, and a
// plain (unchecking) conversion loop for UTF-8 <-> UTF-16. Conversion reports
// bytes per second of UTF-8.
#include <benchmark/benchmark.h>

#include <cstdint>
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

std::string Utf8Text(int kind) {
  switch (kind) {
    case 0: return std::string(64 * 1024, 'a');                                             // ASCII
    case 1: {                                                                             // mixed European
      std::string s;
      while (s.size() < 64 * 1024) s += "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, 20\xE2\x82\xAC ";
      return s;
    }
    default: {                                                                            // emoji
      std::string s;
      while (s.size() < 64 * 1024) s += "\xF0\x9F\x8E\xB5\xF0\x9F\x98\x80";
      return s;
    }
  }
}
const char* KindName(int kind) { return kind == 0 ? "ascii" : kind == 1 ? "mixed" : "emoji"; }

// The peer: decode without any validation.
size_t PlainDecode(const unsigned char* s, size_t n, char16_t* out) {
  char16_t* o = out;
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    if (c < 0x80) {
      *o++ = static_cast<char16_t>(c);
      i += 1;
    } else if (c < 0xE0) {
      *o++ = static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if (c < 0xF0) {
      *o++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    } else {
      const unsigned cp = (((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F)) - 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      i += 4;
    }
  }
  return static_cast<size_t>(o - out);
}

size_t PlainEncode(const char16_t* s, size_t n, unsigned char* out) {
  unsigned char* o = out;
  for (size_t i = 0; i < n; ++i) {
    unsigned c = s[i];
    if (c < 0x80) {
      *o++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
      *o++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<size_t>(o - out);
}

void BM_Decode_Framework(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    const char* src = text.data();
    char16_t* dst = out.data();
    PX::ConvertUTF8toUTF16(&src, text.data() + text.size(), &dst, out.data() + out.size(), PX::UTFMode::Lenient);
    benchmark::DoNotOptimize(dst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Decode_PlainLoop(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> out(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainDecode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Decode_StringT(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    WString s(text.c_str());
    benchmark::DoNotOptimize(s.GetData());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Encode_Framework(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> wide(text.size());
  const size_t units = PlainDecode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), wide.data());
  std::vector<char> out(text.size());
  for (auto _ : state) {
    const char16_t* src = wide.data();
    char* dst = out.data();
    PX::ConvertUTF16toUTF8(&src, wide.data() + units, &dst, out.data() + out.size(), PX::UTFMode::Lenient);
    benchmark::DoNotOptimize(dst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Encode_PlainLoop(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  std::vector<char16_t> wide(text.size());
  const size_t units = PlainDecode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), wide.data());
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainEncode(wide.data(), units, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
void BM_Encode_StringT(benchmark::State& state) {
  const std::string text = Utf8Text(static_cast<int>(state.range(0)));
  const WString wide(text.c_str());
  for (auto _ : state) {
    PX::NString s = wide.ToUTF8();
    benchmark::DoNotOptimize(s.GetData());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Decode_Framework)->DenseRange(0, 2);
BENCHMARK(BM_Decode_PlainLoop)->DenseRange(0, 2);
BENCHMARK(BM_Decode_StringT)->DenseRange(0, 2);
BENCHMARK(BM_Encode_Framework)->DenseRange(0, 2);
BENCHMARK(BM_Encode_PlainLoop)->DenseRange(0, 2);
BENCHMARK(BM_Encode_StringT)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
