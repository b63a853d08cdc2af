// Input for headless windows, as a user would give it: each call makes the
// native event and passes it through the one translation (WindowBackend.h),
// so the messages are those the X11 backend would queue. Times come from the
// machine clock (GetTickCount), so a test on virtual time decides whether two
// presses make a double click. Coordinates are the top-level window's client
// coordinates. For tests and test drivers only.
#pragma once

#include <cstdint>

#include "WindowBackend.h"

namespace Win32Headless {

void MovePointer(HWND window, int x, int y);
// button: 1 left, 2 middle, 3 right.
void Press(HWND window, int x, int y, int button = 1);
void Release(HWND window, int x, int y, int button = 1);
void Click(HWND window, int x, int y, int button = 1);
// Positive notches turn up (or right when horizontal), one event each.
void Wheel(HWND window, int x, int y, int notches, bool horizontal = false);
// keysym: the key's symbol without modifiers ('a', Keysym::F4, ...); text:
// the UTF-8 the key gives with the modifiers held ("A" with Shift).
void KeyDown(HWND window, std::uint32_t keysym, const char* text = "");
void KeyUp(HWND window, std::uint32_t keysym);
void Type(HWND window, std::uint32_t keysym, const char* text = "");
// The user asked the window to close (its close box).
void CloseBox(HWND window);
// The display gave the window the keyboard (in) or took it away.
void Focus(HWND window, bool in);

}  // namespace Win32Headless
