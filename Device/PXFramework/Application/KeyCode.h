// Key codes: one keyboard event or one hot-key binding, a virtual key or a
// typed character with its modifiers, and the key texts of the string
// tables that name them.
//
//   PX::KeyCode f5 = PX::ParseKeyCode(u"Ctrl+Shift+VKEY_F5");   // code 0x23740000
//   PX::KeyCodeToString(f5.code);                               // "Ctrl+Shift+F5"
//   PX::KeyCode typed = PX::KeyCode::FromCharacter(u'x', PX::kModifierCtrl);
//
// Key texts. A text naming a virtual key holds "VKEY_" and the key's name
// (GetKeyNameTable), anything before it naming modifiers ("CTRL", "ALT",
// "SHIFT", anywhere, in any case): the code carries the press bit, so it
// matches presses (auto-repeated ones too) and never releases. Any other
// text names a character: "[n]" with its decimal number, or else the text's
// last character, with Alt the only modifier applied; Ctrl and Shift are
// part of the typed character itself (Ctrl+C is written [3]). An empty text
// and a number outside 0-65535 give the empty code.
//
// Display texts (KeyCodeToString) are English and not meant to be parsed
// back: "Ctrl+", "Alt+", "Shift+", "Cmd+", then the key's display name.
//
// Threads: any; the tables are constant.
#pragma once

#include <cstdint>

#include "Utilities/Storage/StringT.h"

namespace PX {

// Bits of the code word.
inline constexpr std::uint32_t kKeyCharacterMask = 0x0000FFFF;   // the character form
inline constexpr std::uint32_t kKeyVirtualKeyMask = 0x00FF0000;  // the virtual-key form
inline constexpr std::uint32_t kKeyCtrl = 0x01000000;
inline constexpr std::uint32_t kKeyShift = 0x02000000;
inline constexpr std::uint32_t kKeyAlt = 0x04000000;
inline constexpr std::uint32_t kKeyCmd = 0x08000000;
inline constexpr std::uint32_t kKeyFifthModifier = 0x10000000;
inline constexpr std::uint32_t kKeyPress = 0x20000000;
inline constexpr std::uint32_t kKeyEmpty = 0x80000000;

// Bits of the modifier set the native window reports held modifiers in.
enum ModifierSet : std::uint32_t {
  kModifierCtrl = 0x1,
  kModifierLeftCtrl = 0x2,
  kModifierRightCtrl = 0x4,
  kModifierShift = 0x8,
  kModifierLeftShift = 0x10,
  kModifierRightShift = 0x20,
  kModifierAlt = 0x40,
  kModifierLeftAlt = 0x80,
  kModifierRightAlt = 0x100,
  kModifierCmd = 0x200,
  kModifierLeftCmd = 0x400,
  kModifierRightCmd = 0x800,
  kModifierFifth = 0x1000,
};

// Bits of KeyCode::sides: which physical modifier keys were down.
enum KeySide : std::uint32_t {
  kSideLeftShift = 0x1,
  kSideRightShift = 0x2,
  kSideLeftCtrl = 0x4,
  kSideRightCtrl = 0x8,
  kSideLeftAlt = 0x10,
  kSideRightAlt = 0x20,
  kSideLeftWindows = 0x40,
  kSideRightWindows = 0x80,
};

struct KeyCode {
  std::uint32_t code = 0;
  std::uint32_t sides = 0;
  // Pressed virtual key: 1 when it was already down (auto-repeat); released: 1; else 0.
  std::uint8_t repeat = 0;

  // No key: code word 0x80000000.
  static KeyCode Empty() { return {kKeyEmpty, 0, 0}; }
  static KeyCode FromVirtualKey(std::uint32_t virtualKey, bool pressed, std::uint8_t repeat, std::uint32_t modifiers);
  static KeyCode FromCharacter(char16_t character, std::uint32_t modifiers);

  bool IsEmpty() const { return (code & kKeyEmpty) != 0; }
  std::uint32_t GetVirtualKey() const { return (code & kKeyVirtualKeyMask) >> 16; }

  // The hot-key matching rule: exact when either code is empty or a virtual
  // key; typed characters match whatever Ctrl and Shift were held.
  bool Matches(const KeyCode& other) const;

  bool operator==(const KeyCode&) const = default;
};

static_assert(sizeof(KeyCode) == 12, "code word, sides, repeat byte");

// The code word's modifier bits and the sides of a modifier set.
std::uint32_t ModifierBits(std::uint32_t modifiers);
std::uint32_t ModifierSides(std::uint32_t modifiers);

// Parses a key text (see above).
KeyCode ParseKeyCode(const WString& text);
// The display text of a code word.
WString KeyCodeToString(std::uint32_t code);

// One row of the key-name table: "VKEY_" names to virtual keys.
struct KeyNameRow {
  const char16_t* name;
  std::uint32_t virtualKey;
};
// One row of the display-name table.
struct KeyDisplayRow {
  std::uint32_t virtualKey;
  const char16_t* text;
};
struct KeyNameTable {
  const KeyNameRow* rows;
  std::uint32_t count;
};
struct KeyDisplayTable {
  const KeyDisplayRow* rows;
  std::uint32_t count;
};
KeyNameTable GetKeyNameTable();
KeyDisplayTable GetKeyDisplayTable();

// The virtual key of a name in upper case ("VKEY_F5"), 0 when absent.
std::uint32_t LookUpKeyName(const WString& name);
// The display name of a virtual key, empty when it has none.
WString GetKeyDisplayName(std::uint32_t virtualKey);

}  // namespace PX
