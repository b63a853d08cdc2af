// Feeds arbitrary text (from skins) to the colour's hex reader. A text of
// exactly 2, 6 or 8 hex digits after an optional "0x" sets alpha, the colour
// or all four to what the digits say; every other text leaves the colour as
// it was.
#include "Utilities/Graphics/ColorT.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint32_t before = 0x5A6B7C8D;
  PX::ColorT color = PX::ColorT::FromARGB(before);
  color.SetFromHexString(text.c_str());  // reads up to the first zero, as from a C string

  std::string digits = text.substr(0, text.find('\0'));
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.erase(0, 2);
  }
  bool valid = digits.size() == 2 || digits.size() == 6 || digits.size() == 8;
  for (char c : digits) {
    valid = valid && IsHex(c);
  }
  if (!valid) {
    Check(color.GetARGB() == before);
    return 0;
  }
  const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  switch (digits.size()) {
    case 2:
      Check(color.GetARGB() == ((value << 24) | (before & 0x00FFFFFF)));
      break;
    case 6:
      Check(color.GetARGB() == ((before & 0xFF000000) | value));
      break;
    default:
      Check(color.GetARGB() == value);
      break;
  }
  return 0;
}
