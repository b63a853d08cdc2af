/*
 * Packs keyboard events and hot-key texts into one 32-bit code word, compares such words, and
 * turns them back into display text. Events enter through the two KeyCode factories, which
 * translate the native modifier set with ModifierBits and ModifierSides. Texts enter through
 * ParseKeyCode, which finds key names with LookUpKeyName. Both roads build the same bit layout, so
 * Matches can compare a binding with an event by the code word alone. Display texts come from a
 * second table, indexed by virtual key on first use; no other state is kept between calls.
 */
#include "Application/KeyCode.h"

#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

namespace PX {

namespace {

// Names of the Windows virtual-key constants behind "VKEY_", with their
// codes; VKEY_PAGEUP and VKEY_PAGEDN name the page keys. Several names share
// a code.
constexpr KeyNameRow kKeyNames[] = {
    {.name = u"VKEY_BACK", .virtualKey = 8},
    {.name = u"VKEY_TAB", .virtualKey = 9},
    {.name = u"VKEY_CLEAR", .virtualKey = 12},
    {.name = u"VKEY_RETURN", .virtualKey = 13},
    {.name = u"VKEY_SHIFT", .virtualKey = 16},
    {.name = u"VKEY_CONTROL", .virtualKey = 17},
    {.name = u"VKEY_MENU", .virtualKey = 18},
    {.name = u"VKEY_PAUSE", .virtualKey = 19},
    {.name = u"VKEY_CAPITAL", .virtualKey = 20},
    {.name = u"VKEY_KANA", .virtualKey = 21},
    {.name = u"VKEY_HANGEUL", .virtualKey = 21},
    {.name = u"VKEY_HANGUL", .virtualKey = 21},
    {.name = u"VKEY_JUNJA", .virtualKey = 23},
    {.name = u"VKEY_FINAL", .virtualKey = 24},
    {.name = u"VKEY_HANJA", .virtualKey = 25},
    {.name = u"VKEY_KANJI", .virtualKey = 25},
    {.name = u"VKEY_ESCAPE", .virtualKey = 27},
    {.name = u"VKEY_CONVERT", .virtualKey = 28},
    {.name = u"VKEY_NONCONVERT", .virtualKey = 29},
    {.name = u"VKEY_ACCEPT", .virtualKey = 30},
    {.name = u"VKEY_MODECHANGE", .virtualKey = 31},
    {.name = u"VKEY_SPACE", .virtualKey = 32},
    {.name = u"VKEY_PAGEUP", .virtualKey = 33},
    {.name = u"VKEY_PAGEDN", .virtualKey = 34},
    {.name = u"VKEY_END", .virtualKey = 35},
    {.name = u"VKEY_HOME", .virtualKey = 36},
    {.name = u"VKEY_LEFT", .virtualKey = 37},
    {.name = u"VKEY_UP", .virtualKey = 38},
    {.name = u"VKEY_RIGHT", .virtualKey = 39},
    {.name = u"VKEY_DOWN", .virtualKey = 40},
    {.name = u"VKEY_SELECT", .virtualKey = 41},
    {.name = u"VKEY_PRINT", .virtualKey = 42},
    {.name = u"VKEY_EXECUTE", .virtualKey = 43},
    {.name = u"VKEY_SNAPSHOT", .virtualKey = 44},
    {.name = u"VKEY_INSERT", .virtualKey = 45},
    {.name = u"VKEY_DELETE", .virtualKey = 46},
    {.name = u"VKEY_HELP", .virtualKey = 47},
    {.name = u"VKEY_0", .virtualKey = 48},
    {.name = u"VKEY_1", .virtualKey = 49},
    {.name = u"VKEY_2", .virtualKey = 50},
    {.name = u"VKEY_3", .virtualKey = 51},
    {.name = u"VKEY_4", .virtualKey = 52},
    {.name = u"VKEY_5", .virtualKey = 53},
    {.name = u"VKEY_6", .virtualKey = 54},
    {.name = u"VKEY_7", .virtualKey = 55},
    {.name = u"VKEY_8", .virtualKey = 56},
    {.name = u"VKEY_9", .virtualKey = 57},
    {.name = u"VKEY_A", .virtualKey = 65},
    {.name = u"VKEY_B", .virtualKey = 66},
    {.name = u"VKEY_C", .virtualKey = 67},
    {.name = u"VKEY_D", .virtualKey = 68},
    {.name = u"VKEY_E", .virtualKey = 69},
    {.name = u"VKEY_F", .virtualKey = 70},
    {.name = u"VKEY_G", .virtualKey = 71},
    {.name = u"VKEY_H", .virtualKey = 72},
    {.name = u"VKEY_I", .virtualKey = 73},
    {.name = u"VKEY_J", .virtualKey = 74},
    {.name = u"VKEY_K", .virtualKey = 75},
    {.name = u"VKEY_L", .virtualKey = 76},
    {.name = u"VKEY_M", .virtualKey = 77},
    {.name = u"VKEY_N", .virtualKey = 78},
    {.name = u"VKEY_O", .virtualKey = 79},
    {.name = u"VKEY_P", .virtualKey = 80},
    {.name = u"VKEY_Q", .virtualKey = 81},
    {.name = u"VKEY_R", .virtualKey = 82},
    {.name = u"VKEY_S", .virtualKey = 83},
    {.name = u"VKEY_T", .virtualKey = 84},
    {.name = u"VKEY_U", .virtualKey = 85},
    {.name = u"VKEY_V", .virtualKey = 86},
    {.name = u"VKEY_W", .virtualKey = 87},
    {.name = u"VKEY_X", .virtualKey = 88},
    {.name = u"VKEY_Y", .virtualKey = 89},
    {.name = u"VKEY_Z", .virtualKey = 90},
    {.name = u"VKEY_LWIN", .virtualKey = 91},
    {.name = u"VKEY_RWIN", .virtualKey = 92},
    {.name = u"VKEY_APPS", .virtualKey = 93},
    {.name = u"VKEY_SLEEP", .virtualKey = 95},
    {.name = u"VKEY_NUMPAD0", .virtualKey = 96},
    {.name = u"VKEY_NUMPAD1", .virtualKey = 97},
    {.name = u"VKEY_NUMPAD2", .virtualKey = 98},
    {.name = u"VKEY_NUMPAD3", .virtualKey = 99},
    {.name = u"VKEY_NUMPAD4", .virtualKey = 100},
    {.name = u"VKEY_NUMPAD5", .virtualKey = 101},
    {.name = u"VKEY_NUMPAD6", .virtualKey = 102},
    {.name = u"VKEY_NUMPAD7", .virtualKey = 103},
    {.name = u"VKEY_NUMPAD8", .virtualKey = 104},
    {.name = u"VKEY_NUMPAD9", .virtualKey = 105},
    {.name = u"VKEY_MULTIPLY", .virtualKey = 106},
    {.name = u"VKEY_ADD", .virtualKey = 107},
    {.name = u"VKEY_SEPARATOR", .virtualKey = 108},
    {.name = u"VKEY_SUBTRACT", .virtualKey = 109},
    {.name = u"VKEY_DECIMAL", .virtualKey = 110},
    {.name = u"VKEY_DIVIDE", .virtualKey = 111},
    {.name = u"VKEY_F1", .virtualKey = 112},
    {.name = u"VKEY_F2", .virtualKey = 113},
    {.name = u"VKEY_F3", .virtualKey = 114},
    {.name = u"VKEY_F4", .virtualKey = 115},
    {.name = u"VKEY_F5", .virtualKey = 116},
    {.name = u"VKEY_F6", .virtualKey = 117},
    {.name = u"VKEY_F7", .virtualKey = 118},
    {.name = u"VKEY_F8", .virtualKey = 119},
    {.name = u"VKEY_F9", .virtualKey = 120},
    {.name = u"VKEY_F10", .virtualKey = 121},
    {.name = u"VKEY_F11", .virtualKey = 122},
    {.name = u"VKEY_F12", .virtualKey = 123},
    {.name = u"VKEY_F13", .virtualKey = 124},
    {.name = u"VKEY_F14", .virtualKey = 125},
    {.name = u"VKEY_F15", .virtualKey = 126},
    {.name = u"VKEY_F16", .virtualKey = 127},
    {.name = u"VKEY_F17", .virtualKey = 128},
    {.name = u"VKEY_F18", .virtualKey = 129},
    {.name = u"VKEY_F19", .virtualKey = 130},
    {.name = u"VKEY_F20", .virtualKey = 131},
    {.name = u"VKEY_F21", .virtualKey = 132},
    {.name = u"VKEY_F22", .virtualKey = 133},
    {.name = u"VKEY_F23", .virtualKey = 134},
    {.name = u"VKEY_F24", .virtualKey = 135},
    {.name = u"VKEY_NUMLOCK", .virtualKey = 144},
    {.name = u"VKEY_SCROLL", .virtualKey = 145},
    {.name = u"VKEY_OEM_NEC_EQUAL", .virtualKey = 146},
    {.name = u"VKEY_OEM_FJ_JISHO", .virtualKey = 146},
    {.name = u"VKEY_OEM_FJ_MASSHOU", .virtualKey = 147},
    {.name = u"VKEY_OEM_FJ_TOUROKU", .virtualKey = 148},
    {.name = u"VKEY_OEM_FJ_LOYA", .virtualKey = 149},
    {.name = u"VKEY_OEM_FJ_ROYA", .virtualKey = 150},
    {.name = u"VKEY_LSHIFT", .virtualKey = 160},
    {.name = u"VKEY_RSHIFT", .virtualKey = 161},
    {.name = u"VKEY_LCONTROL", .virtualKey = 162},
    {.name = u"VKEY_RCONTROL", .virtualKey = 163},
    {.name = u"VKEY_LMENU", .virtualKey = 164},
    {.name = u"VKEY_RMENU", .virtualKey = 165},
    {.name = u"VKEY_BROWSER_BACK", .virtualKey = 166},
    {.name = u"VKEY_BROWSER_FORWARD", .virtualKey = 167},
    {.name = u"VKEY_BROWSER_REFRESH", .virtualKey = 168},
    {.name = u"VKEY_BROWSER_STOP", .virtualKey = 169},
    {.name = u"VKEY_BROWSER_SEARCH", .virtualKey = 170},
    {.name = u"VKEY_BROWSER_FAVORITES", .virtualKey = 171},
    {.name = u"VKEY_BROWSER_HOME", .virtualKey = 172},
    {.name = u"VKEY_VOLUME_MUTE", .virtualKey = 173},
    {.name = u"VKEY_VOLUME_DOWN", .virtualKey = 174},
    {.name = u"VKEY_VOLUME_UP", .virtualKey = 175},
    {.name = u"VKEY_MEDIA_NEXT_TRACK", .virtualKey = 176},
    {.name = u"VKEY_MEDIA_PREV_TRACK", .virtualKey = 177},
    {.name = u"VKEY_MEDIA_STOP", .virtualKey = 178},
    {.name = u"VKEY_MEDIA_PLAY_PAUSE", .virtualKey = 179},
    {.name = u"VKEY_LAUNCH_MAIL", .virtualKey = 180},
    {.name = u"VKEY_LAUNCH_MEDIA_SELECT", .virtualKey = 181},
    {.name = u"VKEY_LAUNCH_APP1", .virtualKey = 182},
    {.name = u"VKEY_LAUNCH_APP2", .virtualKey = 183},
};
// Adding or removing a row stops the build until this count is changed with it, so an accidental
// edit to the table is noticed.
static_assert(std::size(kKeyNames) == 149);

// English display names; a code absent here (Backspace, Tab ...) has none.
constexpr KeyDisplayRow kKeyDisplayNames[] = {
    {.virtualKey = 12, .text = u"Clear"},
    {.virtualKey = 13, .text = u"Return"},
    {.virtualKey = 16, .text = u"Shift"},
    {.virtualKey = 17, .text = u"Control"},
    {.virtualKey = 18, .text = u"Menu"},
    {.virtualKey = 19, .text = u"Pause"},
    {.virtualKey = 20, .text = u"Capital"},
    {.virtualKey = 21, .text = u"Kana"},
    {.virtualKey = 23, .text = u"Junja"},
    {.virtualKey = 24, .text = u"Final"},
    {.virtualKey = 25, .text = u"Hanja"},
    {.virtualKey = 27, .text = u"Escape"},
    {.virtualKey = 28, .text = u"Convert"},
    {.virtualKey = 29, .text = u"Non-convert"},
    {.virtualKey = 30, .text = u"Accept"},
    {.virtualKey = 31, .text = u"Mode Change"},
    {.virtualKey = 32, .text = u"Space"},
    {.virtualKey = 33, .text = u"Page Up"},
    {.virtualKey = 34, .text = u"Page Down"},
    {.virtualKey = 35, .text = u"End"},
    {.virtualKey = 36, .text = u"Home"},
    {.virtualKey = 37, .text = u"Left Arrow"},
    {.virtualKey = 38, .text = u"Up Arrow"},
    {.virtualKey = 39, .text = u"Right Arrow"},
    {.virtualKey = 40, .text = u"Down Arrow"},
    {.virtualKey = 41, .text = u"Select"},
    {.virtualKey = 42, .text = u"Print"},
    {.virtualKey = 43, .text = u"Execute"},
    {.virtualKey = 44, .text = u"Snapshot"},
    {.virtualKey = 45, .text = u"Insert"},
    {.virtualKey = 46, .text = u"Del"},
    {.virtualKey = 47, .text = u"Help"},
    {.virtualKey = 48, .text = u"0"},
    {.virtualKey = 49, .text = u"1"},
    {.virtualKey = 50, .text = u"2"},
    {.virtualKey = 51, .text = u"3"},
    {.virtualKey = 52, .text = u"4"},
    {.virtualKey = 53, .text = u"5"},
    {.virtualKey = 54, .text = u"6"},
    {.virtualKey = 55, .text = u"7"},
    {.virtualKey = 56, .text = u"8"},
    {.virtualKey = 57, .text = u"9"},
    {.virtualKey = 65, .text = u"A"},
    {.virtualKey = 66, .text = u"B"},
    {.virtualKey = 67, .text = u"C"},
    {.virtualKey = 68, .text = u"D"},
    {.virtualKey = 69, .text = u"E"},
    {.virtualKey = 70, .text = u"F"},
    {.virtualKey = 71, .text = u"G"},
    {.virtualKey = 72, .text = u"H"},
    {.virtualKey = 73, .text = u"I"},
    {.virtualKey = 74, .text = u"J"},
    {.virtualKey = 75, .text = u"K"},
    {.virtualKey = 76, .text = u"L"},
    {.virtualKey = 77, .text = u"M"},
    {.virtualKey = 78, .text = u"N"},
    {.virtualKey = 79, .text = u"O"},
    {.virtualKey = 80, .text = u"P"},
    {.virtualKey = 81, .text = u"Q"},
    {.virtualKey = 82, .text = u"R"},
    {.virtualKey = 83, .text = u"S"},
    {.virtualKey = 84, .text = u"T"},
    {.virtualKey = 85, .text = u"U"},
    {.virtualKey = 86, .text = u"V"},
    {.virtualKey = 87, .text = u"W"},
    {.virtualKey = 88, .text = u"X"},
    {.virtualKey = 89, .text = u"Y"},
    {.virtualKey = 90, .text = u"Z"},
    {.virtualKey = 91, .text = u"Left Win"},
    {.virtualKey = 92, .text = u"Right Win"},
    {.virtualKey = 93, .text = u"Apps"},
    {.virtualKey = 95, .text = u"Sleep"},
    {.virtualKey = 96, .text = u"Numpad 0"},
    {.virtualKey = 97, .text = u"Numpad 1"},
    {.virtualKey = 98, .text = u"Numpad 2"},
    {.virtualKey = 99, .text = u"Numpad 3"},
    {.virtualKey = 100, .text = u"Numpad 4"},
    {.virtualKey = 101, .text = u"Numpad 5"},
    {.virtualKey = 102, .text = u"Numpad 6"},
    {.virtualKey = 103, .text = u"Numpad 7"},
    {.virtualKey = 104, .text = u"Numpad 8"},
    {.virtualKey = 105, .text = u"Numpad 9"},
    {.virtualKey = 106, .text = u"*"},
    {.virtualKey = 107, .text = u"+"},
    {.virtualKey = 108, .text = u"Separator"},
    {.virtualKey = 109, .text = u"-"},
    {.virtualKey = 110, .text = u"."},
    {.virtualKey = 111, .text = u"/"},
    {.virtualKey = 112, .text = u"F1"},
    {.virtualKey = 113, .text = u"F2"},
    {.virtualKey = 114, .text = u"F3"},
    {.virtualKey = 115, .text = u"F4"},
    {.virtualKey = 116, .text = u"F5"},
    {.virtualKey = 117, .text = u"F6"},
    {.virtualKey = 118, .text = u"F7"},
    {.virtualKey = 119, .text = u"F8"},
    {.virtualKey = 120, .text = u"F9"},
    {.virtualKey = 121, .text = u"F10"},
    {.virtualKey = 122, .text = u"F11"},
    {.virtualKey = 123, .text = u"F12"},
    {.virtualKey = 124, .text = u"F13"},
    {.virtualKey = 125, .text = u"F14"},
    {.virtualKey = 126, .text = u"F15"},
    {.virtualKey = 127, .text = u"F16"},
    {.virtualKey = 128, .text = u"F17"},
    {.virtualKey = 129, .text = u"F18"},
    {.virtualKey = 130, .text = u"F19"},
    {.virtualKey = 131, .text = u"F20"},
    {.virtualKey = 132, .text = u"F21"},
    {.virtualKey = 133, .text = u"F22"},
    {.virtualKey = 134, .text = u"F23"},
    {.virtualKey = 135, .text = u"F24"},
    {.virtualKey = 144, .text = u"Numlock"},
    {.virtualKey = 145, .text = u"Scroll"},
    {.virtualKey = 146, .text = u"NEC Equal"},
    {.virtualKey = 147, .text = u"Masshou"},
    {.virtualKey = 148, .text = u"Touroku"},
    {.virtualKey = 149, .text = u"Loya"},
    {.virtualKey = 150, .text = u"Roya"},
    {.virtualKey = 160, .text = u"Left Shift"},
    {.virtualKey = 161, .text = u"Right Shift"},
    {.virtualKey = 162, .text = u"Left Control"},
    {.virtualKey = 163, .text = u"Right Control"},
    {.virtualKey = 164, .text = u"Left Menu"},
    {.virtualKey = 165, .text = u"Right Menu"},
    {.virtualKey = 166, .text = u"Browser Back"},
    {.virtualKey = 167, .text = u"Browser Forward"},
    {.virtualKey = 168, .text = u"Browser Refresh"},
    {.virtualKey = 169, .text = u"Browser Stop"},
    {.virtualKey = 170, .text = u"Browser Search"},
    {.virtualKey = 171, .text = u"Browser Favorites"},
    {.virtualKey = 172, .text = u"Browser Home"},
    {.virtualKey = 173, .text = u"Volume Mute"},
    {.virtualKey = 174, .text = u"Volume Down"},
    {.virtualKey = 175, .text = u"Volume Up"},
    {.virtualKey = 176, .text = u"Media Next Track"},
    {.virtualKey = 177, .text = u"Media Prev Track"},
    {.virtualKey = 178, .text = u"Media Stop"},
    {.virtualKey = 179, .text = u"Media Play Pause"},
    {.virtualKey = 180, .text = u"Launch Mail"},
    {.virtualKey = 181, .text = u"Launch Media Select"},
    {.virtualKey = 182, .text = u"Launch App 1"},
    {.virtualKey = 183, .text = u"Launch App 2"},
};

// Display names by virtual key; the first row of a code wins.
const std::array<const char16_t*, 256>& DisplayNamesByKey() {
  // A function-local static is built once, on the first call, and the language makes that first
  // call wait for a concurrent one. Later calls only read it.
  static const std::array<const char16_t*, 256> table = [] {
    // The braces set all 256 entries to null, which is how a code without a display name is
    // recognised afterwards.
    std::array<const char16_t*, 256> byKey{};
    for (const KeyDisplayRow& row : kKeyDisplayNames) {
      // The index is not range-checked, so each row's code must stay below 256; the highest one
      // now is 183.
      if (byKey[row.virtualKey] == nullptr) byKey[row.virtualKey] = row.text;
    }
    return byKey;
  }();
  return table;
}

// The view borrows the string's characters and copies nothing, so the string must outlive it and
// stay unchanged while the view is used. The length is passed along, so the view does not depend
// on a terminator.
std::u16string_view View(const WString& text) {
  return {text.GetData(), static_cast<std::size_t>(text.GetLength())};
}

}  // namespace

// Moves the general modifier flags from the native window's layout to the high bits of the code
// word. Left and right flags are ignored here: Ctrl with Shift, 0x1 | 0x8, gives 0x03000000, while
// the left Ctrl flag 0x2 alone gives 0. The result leaves the low 24 bits clear, so it can be
// combined with a character or a virtual key.
std::uint32_t ModifierBits(std::uint32_t modifiers) {
  std::uint32_t bits = 0;
  if ((modifiers & kModifierShift) != 0) bits |= kKeyShift;
  if ((modifiers & kModifierCtrl) != 0) bits |= kKeyCtrl;
  if ((modifiers & kModifierAlt) != 0) bits |= kKeyAlt;
  if ((modifiers & kModifierCmd) != 0) bits |= kKeyCmd;
  if ((modifiers & kModifierFifth) != 0) bits |= kKeyFifthModifier;
  return bits;
}

// Works out which physical modifier keys were down, as KeySide bits kept apart from the code word.
// Both sides of one modifier may be reported together, and the fifth modifier has no side.
std::uint32_t ModifierSides(std::uint32_t modifiers) {
  struct SideRule {
    std::uint32_t set;
    std::uint32_t side;
  };
  // Each rule needs two flags, the general modifier and its side. A new side needs a row here and
  // a KeySide bit of its own.
  static constexpr SideRule kRules[] = {
      {.set = kModifierShift | kModifierLeftShift, .side = kSideLeftShift},
      {.set = kModifierShift | kModifierRightShift, .side = kSideRightShift},
      {.set = kModifierCtrl | kModifierLeftCtrl, .side = kSideLeftCtrl},
      {.set = kModifierCtrl | kModifierRightCtrl, .side = kSideRightCtrl},
      {.set = kModifierAlt | kModifierLeftAlt, .side = kSideLeftAlt},
      {.set = kModifierAlt | kModifierRightAlt, .side = kSideRightAlt},
      {.set = kModifierCmd | kModifierLeftCmd, .side = kSideLeftWindows},
      {.set = kModifierCmd | kModifierRightCmd, .side = kSideRightWindows},
  };
  std::uint32_t sides = 0;
  for (const SideRule& rule : kRules) {
    // Comparing with the whole set, not just testing for a nonzero result, makes both flags
    // necessary. For example 0x18, Shift with left Shift, yields side 0x1, but 0x10 alone yields
    // nothing.
    if ((modifiers & rule.set) == rule.set) sides |= rule.side;
  }
  return sides;
}

// Builds the code of a key going down or up. The virtual key sits in bits 16 to 23 and the
// character bits stay 0, which is how Matches and KeyCodeToString tell this form from a typed
// character. The repeat value is stored as given.
KeyCode KeyCode::FromVirtualKey(std::uint32_t virtualKey, bool pressed, std::uint8_t repeat, std::uint32_t modifiers) {
  // The mask keeps an oversized virtual key out of the modifier bits: 0x174 is stored as 0x74. F5
  // (116, or 0x74) pressed with Ctrl and Shift gives 0x23740000, the same word ParseKeyCode makes
  // from "Ctrl+Shift+VKEY_F5"; the release lacks the press bit and gives 0x03740000.
  return {((virtualKey & 0xFF) << 16) | (pressed ? kKeyPress : 0) | ModifierBits(modifiers), ModifierSides(modifiers),
          repeat};
}

// A typed character takes the low 16 bits and carries no press bit and no repeat. All held
// modifiers are recorded, Ctrl and Shift too, although Matches leaves those two out: 'x' with Ctrl
// gives 0x01000078.
KeyCode KeyCode::FromCharacter(char16_t character, std::uint32_t modifiers) {
  return {static_cast<std::uint32_t>(character) | ModifierBits(modifiers), ModifierSides(modifiers), 0};
}

// Only the code words are compared. Sides and repeat are left out, so a binding accepts either
// Shift key and also auto-repeated presses; use operator== when those must agree as well.
bool KeyCode::Matches(const KeyCode& other) const {
  constexpr std::uint32_t kExact = kKeyEmpty | kKeyVirtualKeyMask;
  // Typing already applies Ctrl and Shift to the character, so their bits say nothing more. Alt,
  // Cmd, the fifth modifier and the press bit still have to agree.
  constexpr std::uint32_t kIgnoreCtrlShift = ~(kKeyCtrl | kKeyShift);
  // The two words are combined first, so one virtual key or empty code on either side is enough to
  // demand full equality. A virtual key therefore can't match a character, and F5 with Shift does
  // not match plain F5.
  if (((code | other.code) & kExact) != 0) return code == other.code;
  // A binding of 0x63 ('c') matches 0x02000063, typed with Shift held, but not 0x04000063, where
  // Alt was down.
  return (code & kIgnoreCtrlShift) == (other.code & kIgnoreCtrlShift);
}

// Lends the constant table itself: the rows stay valid for the life of the program and the caller
// must not free them. Rows sharing a code are all listed, so the count is higher than the number
// of distinct keys.
KeyNameTable GetKeyNameTable() { return {kKeyNames, static_cast<std::uint32_t>(std::size(kKeyNames))}; }

// Lends the constant display rows in the same way. Keys without a display name have no row, so a
// position in this table does not correspond to one in the name table.
KeyDisplayTable GetKeyDisplayTable() {
  return {kKeyDisplayNames, static_cast<std::uint32_t>(std::size(kKeyDisplayNames))};
}

// Scans the table from the top for an exact, case-sensitive match of the whole name, prefix
// included. "VKEY_F5" gives 116, but "vkey_f5", "F5" or a name with a trailing space gives 0.
std::uint32_t LookUpKeyName(const WString& name) {
  const std::u16string_view wanted = View(name);
  for (const KeyNameRow& row : kKeyNames) {
    if (wanted == row.name) return row.virtualKey;
  }
  // 0 is free to mean "not found" because the smallest code in the table is 8.
  return 0;
}

WString GetKeyDisplayName(std::uint32_t virtualKey) {
  // Larger values would index past the 256 entries. FromVirtualKey masks its argument, but this
  // function takes the number straight from its caller and so must check it.
  if (virtualKey >= 256) return WString();
  return WString(DisplayNamesByKey()[virtualKey]);
}

// Tries three forms in a fixed order: a "VKEY_" name, a bracketed number, then the last character.
// A text holding both "VKEY_" and a bracket is therefore read as a key name. Sides and repeat are
// 0 in every result, since a text can't express them.
KeyCode ParseKeyCode(const WString& text) {
  KeyCode result{kKeyPress, 0, 0};
  // The upper-case copy makes the searches independent of case. It has to be a named variable,
  // because the view below points into it.
  const WString upper = text.ToUpper();
  const std::u16string_view view = View(upper);
  // The modifier words are searched for in the whole text, with no regard to order or separators.
  // The key's own name counts too: "VKEY_LSHIFT" sets the Shift bit by itself.
  const bool ctrl = view.find(u"CTRL") != std::u16string_view::npos;
  const bool alt = view.find(u"ALT") != std::u16string_view::npos;
  const bool shift = view.find(u"SHIFT") != std::u16string_view::npos;
  // Worked out once because all three forms use Alt; Ctrl and Shift are applied only to virtual
  // keys.
  const std::uint32_t altBit = alt ? kKeyAlt : 0;

  const std::size_t vkey = view.find(u"VKEY_");
  if (vkey != std::u16string_view::npos) {
    // Everything from "VKEY_" to the end is taken as the name, so modifiers must come before it
    // and nothing may follow it. A name missing from the table gives virtual key 0, leaving only
    // the press and modifier bits.
    const std::uint32_t virtualKey = LookUpKeyName(upper.Mid(static_cast<std::int32_t>(vkey)));
    // "Alt+VKEY_F4" finds 115 (0x73) and becomes 0x24730000. Table codes stay below 256, so the
    // shift can't reach the modifier bits.
    result.code = (virtualKey << 16) | kKeyPress | (shift ? kKeyShift : 0) | (ctrl ? kKeyCtrl : 0) | altBit;
    return result;
  }
  const std::size_t open = view.find(u'[');
  if (open != std::u16string_view::npos) {
    // The search starts after the opening bracket, so a closing one earlier in the text is passed
    // over.
    const std::size_t close = view.find(u']', open + 1);
    if (close == std::u16string_view::npos) return result;
    // Takes just the characters between the brackets: in "ALT+[65]" they are at 4 and 7, so two
    // characters are read from position 5.
    const std::int64_t number = upper.Mid(static_cast<std::int32_t>(open + 1),
                                          static_cast<std::uint32_t>(close - open - 1)).ToInt();
    // A character is 16 bits: a larger number would spill into the virtual key.
    if (number < 0 || number > 0xFFFF) return KeyCode::Empty();
    // This replaces the initial press bit, because FromCharacter sets none and Matches compares
    // that bit. "[3]" gives 0x00000003 and "Alt+[65]" gives 0x04000041.
    result.code = static_cast<std::uint32_t>(number) | altBit;
    return result;
  }
  // From here on the original text is used, not the upper-case copy, so the case of the character
  // survives: "a" gives 0x61 and "A" gives 0x41.
  const std::int32_t length = text.GetLength();
  if (length == 0) return KeyCode::Empty();
  // What stands before the last character matters only if it contains "ALT": "Alt+x" gives
  // 0x04000078, while "Ctrl+c" gives plain 0x63.
  result.code = static_cast<std::uint32_t>(text.GetData()[length - 1]) | altBit;
  return result;
}

// Builds the text from the modifier prefixes and then at most one key. The press bit and the fifth
// modifier are not shown, so a press and a release of the same key read alike.
WString KeyCodeToString(std::uint32_t code) {
  std::u16string text;
  // The prefixes follow a fixed display order, which is not the order of the bits: Alt comes
  // before Shift.
  if ((code & kKeyCtrl) != 0) text += u"Ctrl+";
  if ((code & kKeyAlt) != 0) text += u"Alt+";
  if ((code & kKeyShift) != 0) text += u"Shift+";
  if ((code & kKeyCmd) != 0) text += u"Cmd+";
  // An empty code shows no key, whatever its lower bits hold; kKeyEmpty alone gives an empty text.
  if ((code & kKeyEmpty) == 0) {
    const std::uint32_t virtualKey = (code & kKeyVirtualKeyMask) >> 16;
    const std::uint32_t character = code & kKeyCharacterMask;
    if (virtualKey != 0) {
      // The mask limits the virtual key to 255, so the index stays inside the array. A key with no
      // display name, such as 8, adds nothing and leaves just the prefixes.
      if (const char16_t* name = DisplayNamesByKey()[virtualKey]) text += name;
    } else if (character >= 1 && character <= 26) {
      // Characters 1 to 26 are the control characters typed with Ctrl and a letter, so the letter
      // is recovered by counting from 'A': 3 becomes 'A' + 2, shown as "Ctrl+C". A code parsed
      // from "[3]" has no Ctrl bit, so the prefix has to come from here.
      text += u"Ctrl+";
      text += static_cast<char16_t>(u'A' + character - 1);
    } else if (character >= 33 && character <= 126) {
      // 33 to 126 are the visible ASCII characters. Characters outside both ranges, the space
      // among them, add nothing after the prefixes.
      text += static_cast<char16_t>(character);
    }
  }
  return WString(text.c_str(), static_cast<std::int32_t>(text.size()));
}

}  // namespace PX
