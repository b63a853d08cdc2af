// Feeds arbitrary bytes to both conversions, as UTF-8 and as UTF-16 units.
// Valid input must survive a round trip unchanged; any input must leave the
// positions inside their ranges and never read or write past them (the
// sanitizers catch that, since every range is its own exact-size block).
#include "Utilities/Storage/StringT.h"
#include "Utilities/Storage/UTFConversion.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void FuzzUtf8(const std::uint8_t* data, size_t size, size_t room) {
  auto source = std::make_unique<char[]>(size);
  std::memcpy(source.get(), data, size);
  auto target = std::make_unique<char16_t[]>(room);
  for (PX::UTFMode mode : {PX::UTFMode::Strict, PX::UTFMode::Lenient}) {
    const char* src = source.get();
    char16_t* dst = target.get();
    const PX::UTFResult r = PX::ConvertUTF8toUTF16(&src, source.get() + size, &dst, target.get() + room, mode);
    Check(src >= source.get() && src <= source.get() + size);
    Check(dst >= target.get() && dst <= target.get() + room);
    Check((r == PX::UTFResult::Ok) == (src == source.get() + size));
    if (r != PX::UTFResult::Ok) continue;

    // Decoded without complaint: encoding gives back the same bytes.
    const size_t units = static_cast<size_t>(dst - target.get());
    auto back = std::make_unique<char[]>(size);
    const char16_t* again = target.get();
    char* out = back.get();
    Check(PX::ConvertUTF16toUTF8(&again, target.get() + units, &out, back.get() + size, PX::UTFMode::Strict) ==
          PX::UTFResult::Ok);
    Check(static_cast<size_t>(out - back.get()) == size);
    Check(std::memcmp(back.get(), data, size) == 0);
  }
}

void FuzzUtf16(const std::uint8_t* data, size_t size, size_t room) {
  const size_t units = size / 2;
  auto source = std::make_unique<char16_t[]>(units);
  std::memcpy(source.get(), data, units * 2);
  auto target = std::make_unique<char[]>(room);
  for (PX::UTFMode mode : {PX::UTFMode::Strict, PX::UTFMode::Lenient}) {
    const char16_t* src = source.get();
    char* dst = target.get();
    const PX::UTFResult r = PX::ConvertUTF16toUTF8(&src, source.get() + units, &dst, target.get() + room, mode);
    Check(src >= source.get() && src <= source.get() + units);
    Check(dst >= target.get() && dst <= target.get() + room);
    Check((r == PX::UTFResult::Ok) == (src == source.get() + units));
    if (r != PX::UTFResult::Ok || mode != PX::UTFMode::Strict) continue;

    // Well-formed UTF-16 comes back unchanged through UTF-8.
    const size_t bytes = static_cast<size_t>(dst - target.get());
    auto back = std::make_unique<char16_t[]>(units);
    const char* again = target.get();
    char16_t* out = back.get();
    Check(PX::ConvertUTF8toUTF16(&again, target.get() + bytes, &out, back.get() + units, PX::UTFMode::Strict) ==
          PX::UTFResult::Ok);
    Check(static_cast<size_t>(out - back.get()) == units);
    Check(std::memcmp(back.get(), source.get(), units * 2) == 0);
  }
}

// The string-level conversions over a counted run: the result buffer always
// holds its text and exactly one terminating NUL.
void FuzzBuffers(const std::uint8_t* data, size_t size) {
  const auto length = static_cast<std::int32_t>(size);
  auto bytes = std::make_unique<char[]>(size + 1);
  std::memcpy(bytes.get(), data, size);
  bytes[size] = 0;
  PX::RCPtr<PX::LIBuffer> wide;
  const PX::PXRESULT r = PX::ConvertFromUTF8(wide, bytes.get(), size ? length : -1);
  Check(r == S_OK || r == E_FAIL);
  const auto* units = static_cast<const char16_t*>(wide->GetData());
  Check(wide->GetSize() % 2 == 0 && wide->GetSize() >= 2);
  Check(std::char_traits<char16_t>::length(units) + 1 == wide->GetSize() / 2);

  PX::RCPtr<PX::LIBuffer> narrow;
  const PX::PXRESULT back = PX::ConvertToUTF8(narrow, units, -1);
  Check(back == S_OK || back == E_FAIL);
  Check(std::strlen(static_cast<const char*>(narrow->GetData())) + 1 == narrow->GetSize());

  const PX::WString text(bytes.get());
  const PX::NString again = text.ToUTF8();
  Check(again.GetLength() + 1 == static_cast<std::int32_t>(again.GetBuffer()->GetSize()));
  // Valid UTF-8 without NULs comes back byte for byte.
  if (r == S_OK && std::strlen(bytes.get()) == size) {
    Check(again.GetLength() == length && std::memcmp(again.GetData(), data, size) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how much room the target has: enough for
  // everything, or a few units so that the target runs out mid-text.
  const std::uint8_t tight = data[0];
  ++data;
  --size;
  const size_t room8 = (tight & 0x80) ? (tight & 0x7F) : size + 1;
  const size_t room16 = (tight & 0x80) ? (tight & 0x7F) : size / 2 * 3 + 1;
  FuzzUtf8(data, size, room8);
  FuzzUtf16(data, size, room16);
  FuzzBuffers(data, size);
  return 0;
}
