// Cursor names, and the guard that shows the wait cursor around a long
// operation.
//
// Controls never name platform cursors. They ask for one by a cursor-name
// constant below; the application turns the name into a platform cursor
// handle, and the root window shows it on its native window:
//
//   root->SetCursor(PX::GetUICursor(PX::UI_CURSOR_SIZE_WE));
//
//   {
//     PX::CAutoWaitCursor wait(u"Loading Skin...");   // wait cursor, status text shown
//     ... the long operation ...
//   }                                                 // cursor and status bar put back
//
// The names are constants of the process, built before main and destroyed
// at exit. The program's own layer of the mapping recognises some of them
// by identity (the constant, or a copy of it, which shares its text): a
// string that merely holds an equal text is not one of them. The
// framework's layer compares texts. "UI_CURSOR_ARROW" exists twice, as two
// objects with the same text: UI_CURSOR_ARROW, and UI_CURSOR_ARROW_DEFAULT,
// which the root window shows for a null cursor; both give the arrow.
//
// Threads: user-interface thread only (the constants may be read anywhere).
#pragma once

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

class LRootWindow;

extern const WString UI_CURSOR_APP_STARTING;
extern const WString UI_CURSOR_ARROW;
extern const WString UI_CURSOR_IBEAM;
extern const WString UI_CURSOR_WAIT;
extern const WString UI_CURSOR_CROSS;
extern const WString UI_CURSOR_UP_ARROW;
extern const WString UI_CURSOR_SIZE_ALL;
extern const WString UI_CURSOR_SIZE_NWSE;
extern const WString UI_CURSOR_SIZE_NESW;
extern const WString UI_CURSOR_SIZE_WE;
extern const WString UI_CURSOR_SIZE_NS;
extern const WString UI_CURSOR_HAND;
extern const WString UI_CURSOR_HELP;
extern const WString UI_CURSOR_NO_DROP;
extern const WString UI_CURSOR_DROP_MOVE;
extern const WString UI_CURSOR_DROP_COPY;
extern const WString UI_CURSOR_SPLIT_V;
extern const WString UI_CURSOR_SPLIT_H;
extern const WString UI_CURSOR_ROTATE;
extern const WString UI_CURSOR_MAG;
extern const WString UI_CURSOR_MAG_PLUS;
extern const WString UI_CURSOR_MAG_MINUS;
// The second "UI_CURSOR_ARROW": the root window's cursor for a null handle.
extern const WString UI_CURSOR_ARROW_DEFAULT;

// The application's cursor for a name (LFrameworkApp::GetCursor); null when
// the platform has none for it, or while there is no application.
HCURSOR GetUICursor(const WString& name);

// The framework's mapping: the shared system cursor whose name has the
// name's text; the arrow for any other text.
HCURSOR GetSystemCursorForName(const WString& name);

// The program's mapping, in front of the framework's: the drop-move and
// drop-copy constants give the cursor resources 102 and 103 of module; the
// split, rotate and magnifier constants give none (null); every other name
// (an equal text that is not the constant included) goes to
// GetSystemCursorForName.
HCURSOR GetProgramCursorForName(const WString& name, HINSTANCE module);

// Shows the wait cursor and a status text for one scope, on the active root
// window (else the first one; none when there is no root window), and runs
// one idle pass of notification processing so that both appear before the
// long operation starts. Destruction puts the cursor back and the status
// bar's own text. Guards do not nest.
class CAutoWaitCursor {
 public:
  explicit CAutoWaitCursor(const WString& statusText);
  ~CAutoWaitCursor();
  CAutoWaitCursor(const CAutoWaitCursor&) = delete;
  CAutoWaitCursor& operator=(const CAutoWaitCursor&) = delete;

 private:
  HCURSOR m_previous = nullptr;
  RCPtr<LRootWindow> m_rootWindow;
};

}  // namespace PX
