// A colour of four floats, r, g, b, a, each nominally 0..1 (1 is full
// intensity or full opacity), and its packed form 0xAARRGGBB.
//
//   PX::ColorT frame("0xFFB4B4B4");        // from a skin: a = 1, r = g = b = 180/255
//   PX::ColorT tint;                       // transparent black
//   tint.SetARGB(0x80FF0000);              // half-opaque red
//   std::uint32_t packed = tint.GetARGB(); // 0x80FF0000 again
//
// Byte to float multiplies by the single-precision constant 0.003921569
// (not a division by 255); float to byte rounds half away from zero and
// clamps to 0..255, so every byte value survives the round trip.
//
// Hex text is "0x" or "0X" (optional) followed by exactly 2, 6 or 8 hex
// digits: 2 set only alpha, 6 set r, g and b (alpha unchanged), 8 set all
// four. Any other text, including text with a character that is not a hex
// digit, leaves the colour as it was.
#pragma once

#include <cstdint>

namespace PX {

struct ColorT {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;

  constexpr ColorT() = default;
  constexpr ColorT(float red, float green, float blue, float alpha) : r(red), g(green), b(blue), a(alpha) {}

  // All zero, then SetFromHexString: a six-digit text gives alpha 0.
  explicit ColorT(const char* hexText);

  // The colour of a packed 0xAARRGGBB value.
  static ColorT FromARGB(std::uint32_t argb);

  void SetARGB(std::uint32_t argb);
  std::uint32_t GetARGB() const;

  // Reads hex text as described above; null or unreadable text changes nothing.
  void SetFromHexString(const char* text);

  // All four floats equal.
  bool operator==(const ColorT&) const = default;
};

}  // namespace PX
