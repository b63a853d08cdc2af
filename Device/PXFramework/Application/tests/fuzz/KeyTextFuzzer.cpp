// Key texts: parse, show, parse again. No read outside the text, and the
// round trip settles (a display text parses to a code whose display text
// parses to the same code) within three rounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Application/KeyCode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as UTF-16 units, copied to a block of exactly its length.
  std::vector<char16_t> units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  const PX::WString text(units.data(), static_cast<std::int32_t>(units.size()));
  PX::KeyCode code = PX::ParseKeyCode(text);
  for (int round = 0; round < 3; ++round) code = PX::ParseKeyCode(PX::KeyCodeToString(code.code));
  if (PX::ParseKeyCode(PX::KeyCodeToString(code.code)) != code) std::abort();
  // What a key text gives is always a key of 16-bit character or 8-bit virtual key.
  const PX::KeyCode first = PX::ParseKeyCode(text);
  if (!first.IsEmpty() && first.GetVirtualKey() != 0 && (first.code & PX::kKeyCharacterMask) != 0) std::abort();
  return 0;
}
