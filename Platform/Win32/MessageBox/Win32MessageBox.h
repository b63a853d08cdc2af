// Message boxes as windows: what MessageBoxW shows on a display.
//
// A box is a top-level window of the class kClassName, owned by the window
// the caller names (its top-level window; the owner is disabled while the
// box is up), centred on the owner or, without one, on the work area. It
// shows the caption on a title strip, the text wrapped to at most kTextWidth
// pixels (at blanks, within a word only when the word alone is wider; line
// breaks kept) and the buttons of the box's type at the bottom right, the
// default one marked. Its modal loop runs on the caller's thread until the
// box is answered:
//   - a click on a button (pressed and released on it) answers with it;
//   - Enter or Space answers with the marked button; Tab, Shift+Tab, Left
//     and Right move the mark;
//   - Escape and the close box answer IDCANCEL when the box has a Cancel
//     button, IDOK when OK is its only button, and do nothing otherwise;
//   - a quit message ends the box as Escape would (IDCANCEL, IDOK, or else
//     the default button) and is posted again for the caller's loop.
// Drawing uses the GDI+ stand-in (DejaVu Sans, or $PX_FONTS_DIR).
//
// Example (a program's start):
//   if (Win32X11::OpenIfWanted()) Win32MessageBox::Install();
//   ...
//   MessageBoxW(mainWindow, u"Text", u"Caption", MB_OKCANCEL);  // the user answers
#pragma once

#include <string>

#include "WindowBackend.h"
#include "WinUser.h"

namespace Win32MessageBox {

inline constexpr char16_t kClassName[] = u"#32770";
inline constexpr int kTextWidth = 360;

// Makes MessageBoxW show its boxes as windows whenever a window backend is
// set (Win32Window::SetMessageBoxPresenter).
void Install();
// Shows a box and runs its modal loop; the answer (IDOK ...). The
// presenter that Install sets.
int Show(HWND owner, const char16_t* text, const char16_t* caption, UINT type);

// Where the parts of a box lie, in its client coordinates.
struct Layout {
  int width = 0;
  int height = 0;
  int buttonCount = 0;
  int answers[3] = {};
  RECT buttons[3] = {};
  RECT text{};  // the wrapped text's lines
};
Layout Measure(const std::u16string& text, const std::u16string& caption, UINT type);
// The box as it is drawn, in a window of its own that is never shown; false
// when it cannot be drawn.
bool Render(const std::u16string& text, const std::u16string& caption, UINT type, Win32Window::Image* image);

}  // namespace Win32MessageBox
