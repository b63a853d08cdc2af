#include "Utilities/Graphics/ColorT.h"

#include <cmath>
#include <cstring>

namespace PX {

namespace {

// One step of a byte, as a float (not a division by 255).
constexpr float kByteStep = 0.003921569f;

float FromByte(std::uint32_t byte) { return static_cast<float>(byte & 0xff) * kByteStep; }

// Rounded half away from zero in single precision, clamped to 0..255 (NaN
// gives 0).
std::uint32_t ToByte(float c) {
  const float n = c * 255.0f;
  if (!(n > 0.0f)) {
    return 0;
  }
  if (n >= 255.0f) {
    return 255;
  }
  return static_cast<std::uint32_t>(n + 0.5f);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ColorT::ColorT(const char* hexText) { SetFromHexString(hexText); }

ColorT ColorT::FromARGB(std::uint32_t argb) {
  ColorT color;
  color.SetARGB(argb);
  return color;
}

void ColorT::SetARGB(std::uint32_t argb) {
  a = FromByte(argb >> 24);
  r = FromByte(argb >> 16);
  g = FromByte(argb >> 8);
  b = FromByte(argb);
}

std::uint32_t ColorT::GetARGB() const {
  return (ToByte(a) << 24) | (ToByte(r) << 16) | (ToByte(g) << 8) | ToByte(b);
}

void ColorT::SetFromHexString(const char* text) {
  if (text == nullptr) {
    return;
  }
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
  }
  // Only whole hex numbers of a known length count: a partly readable text
  // would otherwise set components from whatever prefix scanned.
  const std::size_t length = std::strlen(text);
  if (length != 2 && length != 6 && length != 8) {
    return;
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) {
      return;
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  switch (length) {
    case 2:
      a = FromByte(value);
      break;
    case 6:
      r = FromByte(value >> 16);
      g = FromByte(value >> 8);
      b = FromByte(value);
      break;
    default:
      SetARGB(value);
      break;
  }
}

}  // namespace PX
