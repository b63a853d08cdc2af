/*
 * Formats UTF-16 text from a format string and an argument list under the platform's wide printf
 * rules. FormatWideV walks the format, copies plain text to a Sink and passes what follows a '%'
 * to ParseDirective, which fills a Directive and takes any '*' values from the arguments. The
 * conversion letter then selects the helper that takes the value itself. Arguments are consumed
 * strictly in directive order, so one with the wrong type upsets those after it. The Sink bounds
 * the output, and its Finish must come last because it writes the NUL.
 */
#include "Utilities/Storage/WideFormat.h"

#include "Utilities/Storage/UTFConversion.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace PX {
namespace {

// The output window: keeps writing until one unit before the end, then drops.
class Sink {
 public:
  // A null output counts as capacity 0. Otherwise the last unit is kept for the NUL: capacity 8
  // leaves room for 7 units.
  Sink(char16_t* out, size_t capacity)
      : out_(out), capacity_(out ? capacity : 0), limit_(capacity_ ? capacity_ - 1 : 0) {}

  void Put(char16_t c) {
    if (pos_ < limit_) {
      out_[pos_++] = c;
    } else {
      // Remembered so that Finish looks for a split surrogate pair only after a real cut.
      truncated_ = true;
    }
  }
  void Put(const char16_t* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  void PutAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<char16_t>(static_cast<unsigned char>(s[i])));
  }
  // Stops once the window is full, so a width of 1000000 costs no more steps than the window has
  // units.
  void Repeat(char16_t c, size_t n) {
    for (size_t i = 0; i < n && pos_ < limit_; ++i) Put(c);
  }

  size_t Finish() {
    if (out_ == nullptr || capacity_ == 0) return 0;
    // A cut must not leave the first half of a pair without its second.
    if (truncated_ && pos_ > 0 && out_[pos_ - 1] >= 0xD800 && out_[pos_ - 1] <= 0xDBFF) --pos_;
    out_[pos_] = 0;
    return pos_;
  }

 private:
  char16_t* out_;
  size_t capacity_;
  size_t limit_;
  size_t pos_ = 0;
  bool truncated_ = false;
};

enum class Length { Default, Char, Short, Int64, Pointer, LongDouble };

struct Directive {
  // Room for the five distinct flags and a NUL. The zero fill keeps the array terminated, which
  // strchr in Has and the string append in PutNumber rely on.
  char flags[6] = {};  // C flag characters, in the order given
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, "%f" for the default
  // number.
  int width = -1;
  int precision = -1;
  Length length = Length::Default;
  bool wideModifier = false;    // l or w
  bool narrowModifier = false;  // h on a character or string
  char16_t conversion = 0;

  bool Has(char f) const { return std::strchr(flags, f) != nullptr; }
};

bool IsFlag(char16_t c) { return c == u'-' || c == u'+' || c == u' ' || c == u'#' || c == u'0'; }

// Reads a run of decimal digits, saturating far above any useful width.
int ReadNumber(const char16_t*& p) {
  int n = 0;
  while (*p >= u'0' && *p <= u'9') {
    // The check comes before the multiplication, so n stays at or below 9999999 and cannot
    // overflow. Further digits are still skipped: "12345678" gives 1234567 with p past the 8.
    if (n < 1000000) n = n * 10 + (*p - u'0');
    ++p;
  }
  return n;
}

// Parses the directive after '%'. Returns false when the text is no directive
// (then nothing past p has been taken from the arguments).
bool ParseDirective(const char16_t*& p, Directive& d, va_list& args) {
  size_t nflags = 0;
  while (IsFlag(*p)) {
    // Repeated flags are dropped, so "%---5d" stores one '-' and the array cannot overrun.
    if (nflags < sizeof(d.flags) - 1 && !d.Has(static_cast<char>(*p))) d.flags[nflags++] = static_cast<char>(*p);
    ++p;
  }
  if (*p == u'*') {
    ++p;
    // args is a reference, so taking the width here also moves the caller on to the next argument.
    d.width = va_arg(args, int);
    if (d.width < 0) {
      if (!d.Has('-') && nflags < sizeof(d.flags) - 1) d.flags[nflags++] = '-';
      // A width of -8 means left-justified in 8. INT32_MIN has no positive int counterpart and
      // gets a large fixed width instead.
      d.width = d.width == INT32_MIN ? 1000000 : -d.width;
    }
  } else if (*p >= u'0' && *p <= u'9') {
    d.width = ReadNumber(p);
  }
  if (*p == u'.') {
    ++p;
    if (*p == u'*') {
      ++p;
      d.precision = va_arg(args, int);
      if (d.precision < 0) d.precision = -1;  // as if none was given
    } else {
      // A point without digits reads as 0, so "%.f" has precision 0.
      d.precision = ReadNumber(p);
    }
  }
  if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
    d.length = Length::Int64;
    p += 3;
  } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
    // The length stays Default, which PutInteger already reads as 32 bits.
    p += 3;
  } else if (*p == u'I' || *p == u'z' || *p == u't' || *p == u'j') {
    d.length = Length::Pointer;
    ++p;
  } else if (p[0] == u'l' && p[1] == u'l') {
    d.length = Length::Int64;
    p += 2;
  } else if (*p == u'l' || *p == u'w') {
    d.wideModifier = true;  // long is 32-bit on the platform
    ++p;
  } else if (p[0] == u'h' && p[1] == u'h') {
    d.length = Length::Char;
    p += 2;
  } else if (*p == u'h') {
    d.length = Length::Short;
    d.narrowModifier = true;
    ++p;
  } else if (*p == u'L') {
    d.length = Length::LongDouble;
    ++p;
  }
  d.conversion = *p;
  // The format ended inside the directive. p stays on the NUL, so the caller's loop does not run
  // past it.
  if (d.conversion == 0) return false;
  ++p;
  return true;
}

// Pads the already-measured field of n units to the width.
void PutPadded(Sink& sink, const Directive& d, const char16_t* s, size_t n) {
  // A width of 6 with 4 units gives 2 units of padding; a field longer than the width is written
  // whole. With both '-' and '0' the '-' wins and blanks follow the text.
  const size_t width = d.width > 0 ? static_cast<size_t>(d.width) : 0;
  const size_t pad = width > n ? width - n : 0;
  if (!d.Has('-')) sink.Repeat(d.Has('0') ? u'0' : u' ', pad);
  sink.Put(s, n);
  if (d.Has('-')) sink.Repeat(u' ', pad);
}

// Builds the C library's directive for a number and formats it in ASCII.
template <typename T>
void PutNumber(Sink& sink, const Directive& d, const char* lengthModifier, char conversion, T value) {
  // Rebuilds the directive in the C library's spelling: "%-8I64d" arrives as flag '-', width 8,
  // modifier "ll" and conversion 'd', and becomes "%-8lld". The type of value must match the
  // modifier and conversion, as snprintf cannot check it.
  std::string spec = "%";
  spec += d.flags;
  if (d.width >= 0) spec += std::to_string(d.width);
  if (d.precision >= 0) {
    spec += '.';
    spec += std::to_string(d.precision);
  }
  spec += lengthModifier;
  spec += conversion;
  char small[128];
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // n leaves out the NUL, so 127 characters still fit in small. A longer result, such as from
  // "%200d", was cut there and is formatted again in a buffer of n + 1.
  if (static_cast<size_t>(n) < sizeof small) {
    sink.PutAscii(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  sink.PutAscii(big.data(), static_cast<size_t>(n));
}

void PutInteger(Sink& sink, const Directive& d, va_list& args) {
  const char c = static_cast<char>(d.conversion);
  const bool isSigned = c == 'd' || c == 'i';
  long long s = 0;
  unsigned long long u = 0;
  // Each value is taken with the width its directive names, then widened to 64 bits so that a
  // single "ll" directive prints it. Char and short arguments arrive promoted to int, and the
  // casts cut them back: 300 under "%hhd" prints 44, and -1 under "%hx" prints ffff instead of
  // ffffffff.
  switch (d.length) {
    case Length::Int64:
      if (isSigned) s = va_arg(args, long long); else u = va_arg(args, unsigned long long);
      break;
    case Length::Pointer:
      if (isSigned) s = va_arg(args, std::intptr_t); else u = va_arg(args, std::uintptr_t);
      break;
    case Length::Char:
      if (isSigned) s = static_cast<signed char>(va_arg(args, int));
      else u = static_cast<unsigned char>(va_arg(args, unsigned int));
      break;
    case Length::Short:
      if (isSigned) s = static_cast<short>(va_arg(args, int));
      else u = static_cast<unsigned short>(va_arg(args, unsigned int));
      break;
    default:
      if (isSigned) s = va_arg(args, std::int32_t); else u = va_arg(args, std::uint32_t);
      break;
  }
  if (isSigned) {
    PutNumber(sink, d, "ll", c, s);
  } else {
    PutNumber(sink, d, "ll", c, u);
  }
}

void PutFloat(Sink& sink, const Directive& d, va_list& args) {
  const char c = static_cast<char>(d.conversion);
  // long double may differ from double in size and passing, so both va_arg and the "L" modifier
  // have to follow the length.
  if (d.length == Length::LongDouble) {
    PutNumber(sink, d, "L", c, va_arg(args, long double));
  } else {
    PutNumber(sink, d, "", c, va_arg(args, double));
  }
}

void PutWideString(Sink& sink, const Directive& d, const char16_t* s) {
  if (s == nullptr) s = u"(null)";
  size_t n = 0;
  // The loop tests this bound before reading s[n], so "%.3s" never touches a fourth unit.
  const size_t max = d.precision >= 0 ? static_cast<size_t>(d.precision) : SIZE_MAX;
  while (n < max && s[n] != 0) ++n;
  PutPadded(sink, d, s, n);
}

void PutNarrowString(Sink& sink, const Directive& d, const char* s) {
  if (s == nullptr) s = "(null)";
  // Here the precision counts bytes: "%.4S" reads at most two letters of two bytes each.
  const size_t bytes = d.precision >= 0 ? strnlen(s, static_cast<size_t>(d.precision)) : std::strlen(s);
  std::u16string wide(bytes, u'\0');  // UTF-8 never yields more units than bytes
  const char* src = s;
  char16_t* dst = wide.data();
  ConvertUTF8toUTF16(&src, s + bytes, &dst, wide.data() + wide.size(), UTFMode::Lenient);
  size_t n = static_cast<size_t>(dst - wide.data());
  if (d.precision >= 0 && n > static_cast<size_t>(d.precision)) n = static_cast<size_t>(d.precision);
  PutPadded(sink, d, wide.data(), n);
}

}  // namespace

size_t FormatWideV(char16_t* out, size_t capacity, const char16_t* format, va_list args) {
  Sink sink(out, capacity);
  if (format == nullptr) return sink.Finish();
  va_list ap;
  // Works on a copy, so the caller's list stays where it was. The va_end below belongs to this
  // copy.
  va_copy(ap, args);
  const char16_t* p = format;
  while (*p != 0) {
    if (*p != u'%') {
      sink.Put(*p++);
      continue;
    }
    // Remembers the '%' so that text which proves to be no known directive can be copied
    // unchanged.
    const char16_t* const start = p++;
    if (*p == u'%') {
      sink.Put(u'%');
      ++p;
      continue;
    }
    Directive d;
    if (!ParseDirective(p, d, ap)) {
      // An unfinished directive is kept as text: "50%" prints "50%".
      sink.Put(start, static_cast<size_t>(p - start));
      break;
    }
    switch (d.conversion) {
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
        PutInteger(sink, d, ap);
        break;
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
        PutFloat(sink, d, ap);
        break;
      case u'c': case u'C': {
        // The two letters have opposite defaults: 'c' is wide unless h is given, 'C' narrow unless
        // l or w is given. 's' and 'S' below follow the same rule, which there decides the pointer
        // type taken.
        const bool narrow = d.conversion == u'C' ? !d.wideModifier : d.narrowModifier;
        const unsigned value = va_arg(ap, unsigned int);
        const char16_t ch = narrow ? static_cast<char16_t>(value & 0xFF) : static_cast<char16_t>(value);
        PutPadded(sink, d, &ch, 1);
        break;
      }
      case u's': case u'S': {
        const bool narrow = d.conversion == u'S' ? !d.wideModifier : d.narrowModifier;
        if (narrow) {
          PutNarrowString(sink, d, va_arg(ap, const char*));
        } else {
          PutWideString(sink, d, va_arg(ap, const char16_t*));
        }
        break;
      }
      case u'p': {
        // A fresh Directive, so flags and width written before the p have no effect. Two digits
        // per byte with zero fill print 0x1F as 000000000000001F.
        Directive hex;
        std::strcpy(hex.flags, "0");
        hex.width = 2 * sizeof(void*);
        PutNumber(sink, hex, "ll", 'X', static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(ap, void*))));
        break;
      }
      // The pointer still has to be taken, or the next directive would read it as its own value.
      case u'n':
        (void)va_arg(ap, void*);
        break;
      default:
        // No value is taken for an unknown letter, so the next directive reads the argument that
        // follows.
        sink.Put(start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(ap);
  return sink.Finish();
}

size_t FormatWide(char16_t* out, size_t capacity, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = FormatWideV(out, capacity, format, args);
  va_end(args);
  return n;
}

}  // namespace PX
