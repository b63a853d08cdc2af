// Native input to the platform's input messages: the one translation that
// the headless injection and the X11 backend share.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "Handles.h"
#include "HeadlessInput.h"
#include "SynchApi.h"
#include "TextEncoding.h"
#include "UserInternal.h"

namespace Win32Window {
namespace {

using namespace Win32User;

// Keys whose virtual key and scan code do not follow from the symbol's
// character. Letters, digits and the numeric pad are computed below.
struct KeyRow {
  std::uint32_t keysym;
  std::uint8_t vk;
  std::uint16_t scan;
  bool extended;
};
// Searched in order by KeyFromKeysym. Symbols are the unshifted ones: '+' has no row and gets no
// virtual key. Keys that share a scan code, such as left and right Control with 0x1D, differ in
// extended, which becomes bit 24 of lParam.
constexpr KeyRow kKeys[] = {
    {.keysym = Keysym::BackSpace, .vk = VK_BACK, .scan = 0x0E, .extended = false},
    {.keysym = Keysym::Tab, .vk = VK_TAB, .scan = 0x0F, .extended = false},
    {.keysym = 0xfe20 /* ISO_Left_Tab */, .vk = VK_TAB, .scan = 0x0F, .extended = false},
    {.keysym = Keysym::Return, .vk = VK_RETURN, .scan = 0x1C, .extended = false},
    {.keysym = Keysym::KP_Enter, .vk = VK_RETURN, .scan = 0x1C, .extended = true},
    {.keysym = 0xff13 /* Pause */, .vk = VK_PAUSE, .scan = 0x45, .extended = false},
    {.keysym = 0xff14 /* Scroll_Lock */, .vk = VK_SCROLL, .scan = 0x46, .extended = false},
    {.keysym = Keysym::Escape, .vk = VK_ESCAPE, .scan = 0x01, .extended = false},
    {.keysym = Keysym::Home, .vk = VK_HOME, .scan = 0x47, .extended = true},
    {.keysym = Keysym::Left, .vk = VK_LEFT, .scan = 0x4B, .extended = true},
    {.keysym = Keysym::Up, .vk = VK_UP, .scan = 0x48, .extended = true},
    {.keysym = Keysym::Right, .vk = VK_RIGHT, .scan = 0x4D, .extended = true},
    {.keysym = Keysym::Down, .vk = VK_DOWN, .scan = 0x50, .extended = true},
    {.keysym = Keysym::Page_Up, .vk = VK_PRIOR, .scan = 0x49, .extended = true},
    {.keysym = Keysym::Page_Down, .vk = VK_NEXT, .scan = 0x51, .extended = true},
    {.keysym = Keysym::End, .vk = VK_END, .scan = 0x4F, .extended = true},
    {.keysym = 0xff61 /* Print */, .vk = VK_SNAPSHOT, .scan = 0x37, .extended = true},
    {.keysym = Keysym::Insert, .vk = VK_INSERT, .scan = 0x52, .extended = true},
    {.keysym = 0xff67 /* Menu */, .vk = VK_APPS, .scan = 0x5D, .extended = true},
    {.keysym = 0xff7f /* Num_Lock */, .vk = VK_NUMLOCK, .scan = 0x45, .extended = true},
    {.keysym = 0xffaa /* KP_Multiply */, .vk = VK_MULTIPLY, .scan = 0x37, .extended = false},
    {.keysym = 0xffab /* KP_Add */, .vk = VK_ADD, .scan = 0x4E, .extended = false},
    {.keysym = 0xffad /* KP_Subtract */, .vk = VK_SUBTRACT, .scan = 0x4A, .extended = false},
    {.keysym = 0xffae /* KP_Decimal */, .vk = VK_DECIMAL, .scan = 0x53, .extended = false},
    {.keysym = 0xffaf /* KP_Divide */, .vk = VK_DIVIDE, .scan = 0x35, .extended = true},
    {.keysym = Keysym::Shift_L, .vk = VK_LSHIFT, .scan = 0x2A, .extended = false},
    {.keysym = Keysym::Shift_R, .vk = VK_RSHIFT, .scan = 0x36, .extended = false},
    {.keysym = Keysym::Control_L, .vk = VK_LCONTROL, .scan = 0x1D, .extended = false},
    {.keysym = Keysym::Control_R, .vk = VK_RCONTROL, .scan = 0x1D, .extended = true},
    {.keysym = Keysym::Caps_Lock, .vk = VK_CAPITAL, .scan = 0x3A, .extended = false},
    {.keysym = Keysym::Alt_L, .vk = VK_LMENU, .scan = 0x38, .extended = false},
    {.keysym = Keysym::Alt_R, .vk = VK_RMENU, .scan = 0x38, .extended = true},
    {.keysym = Keysym::Super_L, .vk = VK_LWIN, .scan = 0x5B, .extended = true},
    {.keysym = Keysym::Super_R, .vk = VK_RWIN, .scan = 0x5C, .extended = true},
    {.keysym = Keysym::Delete, .vk = VK_DELETE, .scan = 0x53, .extended = true},
    {.keysym = ' ', .vk = VK_SPACE, .scan = 0x39, .extended = false},
    {.keysym = '-', .vk = VK_OEM_MINUS, .scan = 0x0C, .extended = false},
    {.keysym = '=', .vk = VK_OEM_PLUS, .scan = 0x0D, .extended = false},
    {.keysym = '[', .vk = VK_OEM_4, .scan = 0x1A, .extended = false},
    {.keysym = ']', .vk = VK_OEM_6, .scan = 0x1B, .extended = false},
    {.keysym = ';', .vk = VK_OEM_1, .scan = 0x27, .extended = false},
    {.keysym = '\'', .vk = VK_OEM_7, .scan = 0x28, .extended = false},
    {.keysym = '`', .vk = VK_OEM_3, .scan = 0x29, .extended = false},
    {.keysym = '\\', .vk = VK_OEM_5, .scan = 0x2B, .extended = false},
    {.keysym = ',', .vk = VK_OEM_COMMA, .scan = 0x33, .extended = false},
    {.keysym = '.', .vk = VK_OEM_PERIOD, .scan = 0x34, .extended = false},
    {.keysym = '/', .vk = VK_OEM_2, .scan = 0x35, .extended = false},
    {.keysym = '<', .vk = VK_OEM_102, .scan = 0x56, .extended = false},
};

// Set-1 scan codes of the letters, from a to z, and of the digits 1-9, 0.
constexpr std::uint8_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                          0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Indexed by the digit's value, so the 0 key's 0x0B comes first.
constexpr std::uint8_t kDigitScan[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
// The numeric pad's keys 0-9 (with Num Lock), scan codes.
constexpr std::uint8_t kPadScan[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
// F1-F12, scan codes.
constexpr std::uint8_t kFunctionScan[12] = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58};

// A second press within this time and rectangle (centred on the first) is a
// double click; GetDoubleClickTime and SM_CXDOUBLECLK answer the same.
constexpr DWORD kDoubleClickTime = 500;
constexpr int kDoubleClickSize = 4;

// The generic key of a left or right one.
int Generic(int vk) {
  switch (vk) {
    case VK_LSHIFT:
    case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL:
    case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU:
    case VK_RMENU: return VK_MENU;
    default: return vk;
  }
}

// What translation remembers between events (guarded by UserLock).
struct Translation {
  // The last button press, for double clicks.
  bool havePress = false;
  int pressButton = 0;
  DWORD pressTime = 0;
  POINT pressPoint{};
  HWND pressWindow = nullptr;
};

Translation& State() {
  static auto* state = new Translation;
  return *state;
}

bool Down(int vk) { return (Input().asyncKeys[vk] & 0x80) != 0; }

bool DisabledLocked(Window* w) {
  for (; w != nullptr; w = w->IsChild() ? FindLocked(w->parent) : nullptr) {
    if (w->style & WS_DISABLED) return true;
    if (!w->IsChild()) break;
  }
  return false;
}

// Sets a key (and its generic key) down or up in the async state; records
// the changes for the thread that takes the message.
void SetKey(int vk, bool down, InputRecord* record) {
  // Bit 0x80 is down and 0x01 toggled. From 0x00 a press gives 0x81, its release 0x01, the next
  // press 0x80 and its release 0x00; a repeated press without a release leaves the toggle alone.
  std::uint8_t* keys = Input().asyncKeys;
  auto set = [&](int k, bool d) {
    std::uint8_t v = keys[k];
    if (d && !(v & 0x80)) v ^= 0x01;  // each press toggles
    v = static_cast<std::uint8_t>(d ? (v | 0x80) : (v & ~0x80));
    keys[k] = v;
    if (record->keyCount < std::size(record->keys)) {
      record->keys[record->keyCount][0] = static_cast<std::uint8_t>(k);
      record->keys[record->keyCount][1] = v;
      ++record->keyCount;
    }
  };
  set(vk, down);
  // The generic key follows both sides and is worked out after the side key is set: with both
  // Shift keys held, releasing the left one leaves VK_SHIFT down. It is recorded as a change of
  // its own.
  const int generic = Generic(vk);
  if (generic != vk) {
    const bool anySide = generic == VK_SHIFT     ? Down(VK_LSHIFT) || Down(VK_RSHIFT)
                         : generic == VK_CONTROL ? Down(VK_LCONTROL) || Down(VK_RCONTROL)
                                                 : Down(VK_LMENU) || Down(VK_RMENU);
    set(generic, anySide);
  }
}

// Called after SetKey, so a button's press carries its own flag and its release does not.
WPARAM MouseKeys() {
  WPARAM flags = 0;
  if (Down(VK_LBUTTON)) flags |= MK_LBUTTON;
  if (Down(VK_RBUTTON)) flags |= MK_RBUTTON;
  if (Down(VK_MBUTTON)) flags |= MK_MBUTTON;
  if (Down(VK_SHIFT)) flags |= MK_SHIFT;
  if (Down(VK_CONTROL)) flags |= MK_CONTROL;
  return flags;
}

void Post(Window* target, InputRecord& record, UINT message, WPARAM wParam, LPARAM lParam, DWORD time) {
  record.msg = MSG{target->handle, message, wParam, lParam, time, Input().cursor, 0};
  PostInputLocked(*target->queue, record);
}

// Turns a pointer event into at most one pointer message: wheel buttons go to the focus window,
// the rest to the capture window or the one under the pointer. e.x and e.y are relative to the
// top-level window's client area: with its origin at (100, 50), (10, 20) becomes screen (110, 70).
// The cursor position is stored before any early return.
void TranslatePointer(const NativeEvent& e, Window* top) {
  InputState& input = Input();
  const POINT origin = ClientOrigin(top);
  const POINT screen{origin.x + e.x, origin.y + e.y};
  input.cursor = screen;
  InputRecord record;

  if (e.button >= 4 && e.button <= 7) {
    if (e.kind != NativeEvent::Kind::ButtonPress) return;  // a notch is its press
    Window* target = FindLocked(input.focus);
    if (target == nullptr) target = FindLocked(input.active);
    if (target == nullptr || DisabledLocked(target)) return;
    const bool horizontal = e.button >= 6;
    // Buttons 4 and 7, up and right, give plus WHEEL_DELTA; 5 and 6 give minus. The message
    // carries screen coordinates, where the others below carry client coordinates.
    const int delta = (e.button == 4 || e.button == 7) ? WHEEL_DELTA : -WHEEL_DELTA;
    Post(target, record, horizontal ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL, MAKEWPARAM(static_cast<int>(MouseKeys()), delta),
         MAKELPARAM(screen.x, screen.y), e.time);
    return;
  }

  int vk = 0;
  UINT down = 0, up = 0, twice = 0;
  switch (e.button) {
    case 1: vk = VK_LBUTTON, down = WM_LBUTTONDOWN, up = WM_LBUTTONUP, twice = WM_LBUTTONDBLCLK; break;
    case 2: vk = VK_MBUTTON, down = WM_MBUTTONDOWN, up = WM_MBUTTONUP, twice = WM_MBUTTONDBLCLK; break;
    case 3: vk = VK_RBUTTON, down = WM_RBUTTONDOWN, up = WM_RBUTTONUP, twice = WM_RBUTTONDBLCLK; break;
    default:
      if (e.kind != NativeEvent::Kind::PointerMove) return;  // buttons beyond the wheel mean nothing here
  }
  if (e.kind == NativeEvent::Kind::ButtonPress) SetKey(vk, true, &record);
  if (e.kind == NativeEvent::Kind::ButtonRelease) SetKey(vk, false, &record);

  // The capture window takes every pointer message; else the window under the pointer.
  Window* target = FindLocked(input.capture);
  if (target == nullptr) {
    Window* over = nullptr;
    // Top-level windows are tried from the top down, and the first visible one whose client area
    // holds the point ends the search, with ChildAt choosing inside it. The right and bottom edges
    // are outside: a client width of 100 takes x from 0 to 99.
    for (HWND h : TopLevelOrder()) {
      Window* w = FindLocked(h);
      if (w == nullptr || !w->visible || w->iconic) continue;
      const POINT o = ClientOrigin(w);
      if (screen.x >= o.x && screen.x < o.x + w->ClientWidth() && screen.y >= o.y && screen.y < o.y + w->ClientHeight()) {
        over = ChildAt(w, POINT{screen.x - o.x, screen.y - o.y});
        break;
      }
    }
    target = over;
    // A move outside them all still goes to the event's own top-level window, marked forCapture; a
    // press or release there is dropped.
    if (target == nullptr && e.kind == NativeEvent::Kind::PointerMove) {
      target = top;
      record.forCapture = true;
    }
  }
  if (target == nullptr || DisabledLocked(target)) {
    // Nobody takes it, but the buttons are as the user left them.
    return;
  }
  // Relative to target, so negative while a capture window follows the pointer past its left or
  // top edge; MAKELPARAM keeps 16 bits, so -3 travels as 0xFFFD and has to be read back as signed.
  const POINT o = ClientOrigin(target);
  const LPARAM where = MAKELPARAM(screen.x - o.x, screen.y - o.y);

  if (e.kind == NativeEvent::Kind::ButtonPress) {
    Window* targetTop = TopLevelOf(target);
    // Queued ahead of the press, so on the same thread the activation is taken before the button
    // message. The activation itself is left to the thread that takes the record.
    if (input.active != targetTop->handle) {
      InputRecord activate;
      activate.kind = InputRecord::Kind::Activate;
      activate.msg.hwnd = targetTop->handle;
      activate.msg.wParam = WA_CLICKACTIVE;
      PostInputLocked(*targetTop->queue, activate);
    }
    Translation& t = State();
    UINT message = down;
    if (target->windowClass->style & CS_DBLCLKS) {
      // After a press at (100, 100) at time 1000, one at (102, 98) at 1500 is a double click; at
      // (103, 100), or at 1501, it is a new first press. Button and window must match too. The
      // unsigned subtraction stays right when the tick count wraps.
      const int reach = kDoubleClickSize / 2;  // the rectangle is centred on the first press
      if (t.havePress && t.pressButton == e.button && t.pressWindow == target->handle &&
          e.time - t.pressTime <= kDoubleClickTime && std::abs(screen.x - t.pressPoint.x) <= reach &&
          std::abs(screen.y - t.pressPoint.y) <= reach) {
        message = twice;
      }
    }
    if (message == twice) {
      t.havePress = false;  // a third press starts again
    } else {
      t = Translation{true, e.button, e.time, screen, target->handle};
    }
    Post(target, record, message, MouseKeys(), where, e.time);
  } else if (e.kind == NativeEvent::Kind::ButtonRelease) {
    Post(target, record, up, MouseKeys(), where, e.time);
  } else {
    Post(target, record, WM_MOUSEMOVE, MouseKeys(), where, e.time);
  }
}

// Appends UTF-8 text as at most two UTF-16 units.
void TakeText(const char* text, InputRecord* record) {
  // strnlen stops at the array's size, since text may fill it with no terminator. Two units hold a
  // single character even beyond U+FFFF; longer text is cut.
  const std::u16string wide = WinTypes::Utf8ToUtf16(std::string(text, strnlen(text, sizeof(NativeEvent::text))).c_str());
  record->charCount = static_cast<std::uint8_t>(std::min<size_t>(wide.size(), 2));
  std::copy_n(wide.data(), record->charCount, record->chars);
}

// Turns a key event into one key message, with the characters of a press in the record.
// infoOverride replaces the lookup by keysym, for AltGr's two keys. A symbol with no virtual key
// is still posted, with wParam 0, so its text goes along.
void TranslateKey(const NativeEvent& e, std::uint32_t keysym, std::uint8_t vkOverride, const KeyInfo* infoOverride) {
  InputState& input = Input();
  const bool press = e.kind == NativeEvent::Kind::KeyPress;
  KeyInfo info = infoOverride != nullptr ? *infoOverride : KeyFromKeysym(keysym);
  if (vkOverride != 0) info.vk = vkOverride;
  // Without a scan code from the tables, the native keycode less 8 serves: 38 gives 30, which is
  // 0x1E, the code listed for a. Below 8 the subtraction would go negative.
  if (info.scan == 0 && e.keycode >= 8) info.scan = static_cast<std::uint16_t>(e.keycode - 8);
  const int vk = info.vk;
  const int generic = Generic(vk);
  // Taken before SetKey changes it; bit 30 of lParam needs the state before this event, which is
  // how a held key's repeats show.
  const bool previous = vk != 0 && Down(vk);
  InputRecord record;
  if (vk != 0) SetKey(vk, press, &record);

  // Alt's own release counts as Alt, though SetKey has marked it up by now; so it is still a
  // system key unless Control is held.
  const bool alt = Down(VK_MENU) || (generic == VK_MENU && !press);
  const bool control = Down(VK_CONTROL);
  // Control with Alt is what AltGr sends, so it makes ordinary key messages; F10 is a system key
  // even alone.
  const bool system = (alt && !control) || generic == VK_F10;
  Window* target = FindLocked(input.focus);
  bool toActive = false;
  if (target == nullptr) {
    target = FindLocked(input.active);
    toActive = true;  // with no focus the active window gets system keys
  }
  if (target == nullptr) return;
  const bool sys = system || toActive;
  const UINT message = press ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  const bool context = sys && alt;
  // For the A key, scan code 0x1E, the first press gives 0x001E0001, a repeat 0x401E0001 and the
  // release 0xC01E0001. The low word is the repeat count, here 1.
  const LPARAM lParam = static_cast<LPARAM>(static_cast<DWORD>(
      1u | (static_cast<DWORD>(info.scan & 0xFF) << 16) | (info.extended ? 1u << 24 : 0u) | (context ? 1u << 29 : 0u) |
      ((press ? previous : true) ? 1u << 30 : 0u) | (press ? 0u : 1u << 31)));
  if (press) {
    TakeText(e.text, &record);
    // A display types the control code of a key held with Control even
    // when Alt is held too; the platform types nothing for Control+Alt but
    // what the layout gives (AltGr's characters).
    if (control && alt && record.charCount == 1 && record.chars[0] < 0x20) record.charCount = 0;
    const bool letter = vk >= 'A' && vk <= 'Z';
    // Control with a letter gives its control code whatever text came along: A is 1, C is 3, Z is
    // 26.
    if (control && !alt && letter) {
      record.charCount = 1;
      record.chars[0] = static_cast<WCHAR>(vk - 'A' + 1);
    } else if (record.charCount == 0) {
      // These four keys have a virtual key equal to their control character, Return 13 and Tab 9
      // for instance, and so type it even when the event brought no text.
      switch (vk) {
        case VK_RETURN:
        case VK_BACK:
        case VK_TAB:
        case VK_ESCAPE:
          record.charCount = 1;
          record.chars[0] = static_cast<WCHAR>(vk);
          break;
        default: break;
      }
    }
  }
  Post(target, record, message, static_cast<WPARAM>(generic), lParam, e.time);
}

}  // namespace

// Packs the pixel as alpha, red, green, blue from the top byte down: bytes 11 22 33 FF give
// 0xFF112233. Outside the image the answer is 0, fully transparent. The index is widened to size_t
// first, so a large image does not overflow int.
std::uint32_t Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  const std::uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// Letters give the same key in both cases, as 'a' minus 32 is 'A', and letter and digit keys use
// their character as virtual key. An unknown symbol gives zeros, which TranslateKey takes as
// having no virtual key.
KeyInfo KeyFromKeysym(std::uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return KeyInfo{static_cast<std::uint8_t>(keysym - 32), kLetterScan[keysym - 'a'], false};
  if (keysym >= 'A' && keysym <= 'Z') return KeyInfo{static_cast<std::uint8_t>(keysym), kLetterScan[keysym - 'A'], false};
  if (keysym >= '0' && keysym <= '9') return KeyInfo{static_cast<std::uint8_t>(keysym), kDigitScan[keysym - '0'], false};
  if (keysym >= 0xffb0 && keysym <= 0xffb9) {
    return KeyInfo{static_cast<std::uint8_t>(VK_NUMPAD0 + keysym - 0xffb0), kPadScan[keysym - 0xffb0], false};
  }
  if (keysym >= Keysym::F1 && keysym < Keysym::F1 + 24) {
    // F13 to F24 get scan code 0, which lets TranslateKey fall back on the native keycode.
    const std::uint32_t n = keysym - Keysym::F1;
    return KeyInfo{static_cast<std::uint8_t>(VK_F1 + n), static_cast<std::uint16_t>(n < 12 ? kFunctionScan[n] : 0), false};
  }
  for (const KeyRow& row : kKeys) {
    if (row.keysym == keysym) return KeyInfo{row.vk, row.scan, row.extended};
  }
  return KeyInfo{0, 0, false};
}

// Holds UserLock for the whole event, which the helpers above count on, and queues records rather
// than calling window procedures. An event for an unknown window is dropped.
void Translate(const NativeEvent& e) {
  std::lock_guard guard(UserLock());
  Window* top = FindLocked(e.window);
  if (top == nullptr) return;
  top = TopLevelOf(top);
  switch (e.kind) {
    case NativeEvent::Kind::PointerMove:
    case NativeEvent::Kind::ButtonPress:
    case NativeEvent::Kind::ButtonRelease:
      TranslatePointer(e, top);
      break;
    case NativeEvent::Kind::KeyPress:
    case NativeEvent::Kind::KeyRelease:
      if (e.keysym == Keysym::ISO_Level3_Shift) {
        // AltGr is the platform's left Control with the right Alt.
        const KeyInfo control{VK_LCONTROL, 0x1D, false};
        const KeyInfo alt{VK_RMENU, 0x38, true};
        // Control goes down first and up last, so Alt changes while Control is held and, with a
        // focus set, both make ordinary key messages. In the other order Alt alone would count as
        // a system key.
        if (e.kind == NativeEvent::Kind::KeyPress) {
          TranslateKey(e, 0, 0, &control);
          TranslateKey(e, 0, 0, &alt);
        } else {
          TranslateKey(e, 0, 0, &alt);
          TranslateKey(e, 0, 0, &control);
        }
      } else {
        TranslateKey(e, e.keysym, 0, nullptr);
      }
      break;
    case NativeEvent::Kind::CloseBox: {
      // A disabled window (the owner of a modal window) takes no input, its
      // close box included.
      if (DisabledLocked(top)) break;
      InputRecord record;
      const POINT at = Input().cursor;
      Post(top, record, WM_SYSCOMMAND, SC_CLOSE, MAKELPARAM(at.x, at.y), e.time);
      break;
    }
    case NativeEvent::Kind::FocusIn:
    case NativeEvent::Kind::FocusOut: {
      // A window that is no longer active has nothing to give up, and a late FocusOut must not
      // take the activation from the window that has it now.
      if (e.kind == NativeEvent::Kind::FocusOut && Input().active != top->handle) break;
      InputRecord record;
      record.kind = e.kind == NativeEvent::Kind::FocusIn ? InputRecord::Kind::Activate : InputRecord::Kind::Deactivate;
      record.msg.hwnd = top->handle;
      record.msg.wParam = WA_ACTIVE;
      PostInputLocked(*top->queue, record);
      break;
    }
  }
}

}  // namespace Win32Window

namespace Win32User {

// Forgets the last press, so the next one cannot become a double click. It takes no lock itself
// and leaves the key state alone.
void ResetTranslation() { Win32Window::State() = {}; }

}  // namespace Win32User

namespace Win32Headless {

using Win32Window::NativeEvent;

namespace {

// The time is read here, when the event is made; the double-click test compares these times.
NativeEvent Event(NativeEvent::Kind kind, HWND window, int x, int y, int button) {
  NativeEvent e;
  e.kind = kind;
  e.window = window;
  e.x = x;
  e.y = y;
  e.button = button;
  e.time = GetTickCount();
  return e;
}

NativeEvent KeyEvent(NativeEvent::Kind kind, HWND window, std::uint32_t keysym, const char* text) {
  NativeEvent e = Event(kind, window, 0, 0, 0);
  e.keysym = keysym;
  if (text != nullptr) std::strncpy(e.text, text, sizeof e.text - 1);
  return e;
}

}  // namespace

void MovePointer(HWND window, int x, int y) { Translate(Event(NativeEvent::Kind::PointerMove, window, x, y, 0)); }

void Press(HWND window, int x, int y, int button) {
  Translate(Event(NativeEvent::Kind::ButtonPress, window, x, y, button));
}

void Release(HWND window, int x, int y, int button) {
  Translate(Event(NativeEvent::Kind::ButtonRelease, window, x, y, button));
}

// Two calls at one spot within the double-click time make a double click if the target window's
// class has CS_DBLCLKS.
void Click(HWND window, int x, int y, int button) {
  Press(window, x, y, button);
  Release(window, x, y, button);
}

// 3 notches give three messages of WHEEL_DELTA, -2 two of minus WHEEL_DELTA, 0 none. The releases
// make no message, but complete the pair a display sends.
void Wheel(HWND window, int x, int y, int notches, bool horizontal) {
  const int button = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
  for (int i = 0; i < std::abs(notches); ++i) {
    Translate(Event(NativeEvent::Kind::ButtonPress, window, x, y, button));
    Translate(Event(NativeEvent::Kind::ButtonRelease, window, x, y, button));
  }
}

void KeyDown(HWND window, std::uint32_t keysym, const char* text) {
  Translate(KeyEvent(NativeEvent::Kind::KeyPress, window, keysym, text));
}

void KeyUp(HWND window, std::uint32_t keysym) { Translate(KeyEvent(NativeEvent::Kind::KeyRelease, window, keysym, "")); }

// Modifiers need their own calls around this: KeyDown with Control_L, Type with 'c', then KeyUp
// with Control_L types the character 3.
void Type(HWND window, std::uint32_t keysym, const char* text) {
  KeyDown(window, keysym, text);
  KeyUp(window, keysym);
}

void CloseBox(HWND window) { Translate(Event(NativeEvent::Kind::CloseBox, window, 0, 0, 0)); }

void Focus(HWND window, bool in) {
  Translate(Event(in ? NativeEvent::Kind::FocusIn : NativeEvent::Kind::FocusOut, window, 0, 0, 0));
}

}  // namespace Win32Headless
