// The X11 window backend: each top-level window of the Win32 stand-in is an
// X window of its own.
//
// What it does:
//   - A window's X window has WM_CLASS and the property _TESSARO_WINDOW_CLASS
//     set to its window-class name (UTF-8), so that a test finds the panel by
//     class; the title goes to WM_NAME and _NET_WM_NAME.
//   - Frames are zero: with no window manager the X window is the client
//     area. Showing a window maps it and, when it is the active window, gives
//     it the keyboard (XSetInputFocus), since no window manager will; FocusIn
//     and FocusOut then activate and deactivate it.
//   - Pixels: the window's pixel store is copied to the screen after each
//     drawing (only the rectangle that changed; MIT-SHM for large ones when
//     the server has it). A copy of what was sent is kept, so an Expose is
//     repaired from it without asking the program to draw, and nothing that
//     did not change is sent.
//   - Input: key, button, motion, close (WM_DELETE_WINDOW), focus and
//     configure events become native events for the one translation
//     (WindowBackend.h). Auto-repeat is detectable (XKB): a held key repeats
//     its press with no release between.
//   - GetMessageW and the other waits poll the X connection with their own
//     wake-up and the next timer.
//   - A lost display (the server ended, a logout, an ssh link dropped) ends
//     the program as a desktop program ends, from whichever thread meets
//     it, drawing, pumping or idle: the reason on the standard error stream,
//     exit status 1, the exit handlers run; no Xlib call is made after.
//
// Threads: any thread may draw and pump; every Xlib call is made under one
// lock of the backend.
//
// Example (a program's start):
//   if (Win32X11::OpenIfWanted()) { ... windows now appear on $DISPLAY ... }
//   ...
//   Win32X11::Close();   // after the last window is gone
#pragma once

#include <string>

namespace Win32X11 {

// Opens the display (null: $DISPLAY) and makes it the backend of windows;
// sets the screen size and work area from it. False when it cannot be opened.
bool Open(const char* display = nullptr);
// Opens $DISPLAY when one is set and TESSARO_HEADLESS is not "1"; else the
// windows stay headless. True when the X11 backend is in use.
bool OpenIfWanted();
// Goes back to headless and closes the display.
void Close();
bool IsOpen();

// The X window of a top-level window (0 when there is none), for tests.
unsigned long XWindowOf(void* hwnd);
// The requests made of the server so far, for tests and benchmarks of the
// traffic (a frame that changed nothing sends none).
unsigned long RequestsMade();
// Whether large rectangles still go to the server through shared memory,
// for tests.
bool SharesMemory();
// For tests: just before the next shared-memory attach, a request the
// server refuses is sent (not waited for), so that its error is on its way
// while the attach is made.
void RefuseARequestBeforeTheNextAttach();

}  // namespace Win32X11
