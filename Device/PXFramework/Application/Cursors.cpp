/*
 * Turns cursor names into Win32 cursor handles and shows a wait cursor for the lifetime of a scope
 * object. Lookup by name has two layers: the program's table is tried first, by identity of the
 * text buffer, and a name it lacks falls through to the system table, compared by text, which ends
 * in the arrow. The scope object goes through the global application object instead; without one,
 * GetUICursor gives null and the constructor does nothing.
 */
#include "Application/Cursors.h"

#include <iterator>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"

namespace PX {

const WString UI_CURSOR_APP_STARTING(u"UI_CURSOR_APP_STARTING");
const WString UI_CURSOR_ARROW(u"UI_CURSOR_ARROW");
const WString UI_CURSOR_IBEAM(u"UI_CURSOR_IBEAM");
const WString UI_CURSOR_WAIT(u"UI_CURSOR_WAIT");
const WString UI_CURSOR_CROSS(u"UI_CURSOR_CROSS");
const WString UI_CURSOR_UP_ARROW(u"UI_CURSOR_UP_ARROW");
const WString UI_CURSOR_SIZE_ALL(u"UI_CURSOR_SIZE_ALL");
const WString UI_CURSOR_SIZE_NWSE(u"UI_CURSOR_SIZE_NWSE");
const WString UI_CURSOR_SIZE_NESW(u"UI_CURSOR_SIZE_NESW");
const WString UI_CURSOR_SIZE_WE(u"UI_CURSOR_SIZE_WE");
const WString UI_CURSOR_SIZE_NS(u"UI_CURSOR_SIZE_NS");
const WString UI_CURSOR_HAND(u"UI_CURSOR_HAND");
const WString UI_CURSOR_HELP(u"UI_CURSOR_HELP");
const WString UI_CURSOR_NO_DROP(u"UI_CURSOR_NO_DROP");
const WString UI_CURSOR_DROP_MOVE(u"UI_CURSOR_DROP_MOVE");
const WString UI_CURSOR_DROP_COPY(u"UI_CURSOR_DROP_COPY");
const WString UI_CURSOR_SPLIT_V(u"UI_CURSOR_SPLIT_V");
const WString UI_CURSOR_SPLIT_H(u"UI_CURSOR_SPLIT_H");
const WString UI_CURSOR_ROTATE(u"UI_CURSOR_ROTATE");
const WString UI_CURSOR_MAG(u"UI_CURSOR_MAG");
const WString UI_CURSOR_MAG_PLUS(u"UI_CURSOR_MAG_PLUS");
const WString UI_CURSOR_MAG_MINUS(u"UI_CURSOR_MAG_MINUS");
// Carries the same text as UI_CURSOR_ARROW, so the lookup by text gives the arrow for both.
const WString UI_CURSOR_ARROW_DEFAULT(u"UI_CURSOR_ARROW");

namespace {

// The framework's layer, tested in this order; a name of another text is
// the arrow.
struct SystemCursorEntry {
  const WString* name;
  const LPCWSTR* cursor;  // an IDC_ value
};

const SystemCursorEntry kSystemCursors[] = {
    {.name = &UI_CURSOR_ARROW, .cursor = &IDC_ARROW},
    {.name = &UI_CURSOR_IBEAM, .cursor = &IDC_IBEAM},
    {.name = &UI_CURSOR_WAIT, .cursor = &IDC_WAIT},
    {.name = &UI_CURSOR_CROSS, .cursor = &IDC_CROSS},
    {.name = &UI_CURSOR_UP_ARROW, .cursor = &IDC_UPARROW},
    {.name = &UI_CURSOR_SIZE_ALL, .cursor = &IDC_SIZEALL},
    {.name = &UI_CURSOR_SIZE_NWSE, .cursor = &IDC_SIZENWSE},
    {.name = &UI_CURSOR_SIZE_NESW, .cursor = &IDC_SIZENESW},
    {.name = &UI_CURSOR_SIZE_WE, .cursor = &IDC_SIZEWE},
    {.name = &UI_CURSOR_SIZE_NS, .cursor = &IDC_SIZENS},
    {.name = &UI_CURSOR_NO_DROP, .cursor = &IDC_NO},
    {.name = &UI_CURSOR_HAND, .cursor = &IDC_HAND},
    {.name = &UI_CURSOR_APP_STARTING, .cursor = &IDC_APPSTARTING},
    {.name = &UI_CURSOR_HELP, .cursor = &IDC_HELP},
};

// The program's layer, by identity of the constant's text.
struct ProgramCursorEntry {
  const WString* name;
  WORD resource;  // a cursor resource of the program; 0: no cursor
};

const ProgramCursorEntry kProgramCursors[] = {
    {.name = &UI_CURSOR_DROP_MOVE, .resource = 102},
    {.name = &UI_CURSOR_DROP_COPY, .resource = 103},
    {.name = &UI_CURSOR_SPLIT_V, .resource = 0},
    {.name = &UI_CURSOR_SPLIT_H, .resource = 0},
    {.name = &UI_CURSOR_ROTATE, .resource = 0},
    {.name = &UI_CURSOR_MAG, .resource = 0},
    {.name = &UI_CURSOR_MAG_PLUS, .resource = 0},
    {.name = &UI_CURSOR_MAG_MINUS, .resource = 0},
};

// The constant itself, or a copy sharing its text.
bool IsConstant(const WString& name, const WString& constant) { return name.GetData() == constant.GetData(); }

}  // namespace

HCURSOR GetUICursor(const WString& name) {
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetCursor(name) : nullptr;
}

// The handles are shared system cursors, loaded with a null module, so callers must not destroy
// them.
HCURSOR GetSystemCursorForName(const WString& name) {
  for (const SystemCursorEntry& entry : kSystemCursors) {
    if (name == *entry.name) {
      return ::LoadCursorW(nullptr, *entry.cursor);
    }
  }
  return ::LoadCursorW(nullptr, IDC_ARROW);
}

// A row with resource 0 answers null at once and does not reach the system layer.
// UI_CURSOR_DROP_MOVE loads resource 102 from the module, UI_CURSOR_ROTATE gives null, and
// UI_CURSOR_HAND, which has no row, goes on to IDC_HAND. A string built separately with the text
// of UI_CURSOR_ROTATE, sharing no buffer with it, misses this table and ends as the arrow.
HCURSOR GetProgramCursorForName(const WString& name, HINSTANCE module) {
  for (const ProgramCursorEntry& entry : kProgramCursors) {
    if (IsConstant(name, *entry.name)) {
      return entry.resource != 0 ? ::LoadCursorW(module, MAKEINTRESOURCEW(entry.resource)) : nullptr;
    }
  }
  return GetSystemCursorForName(name);
}

CAutoWaitCursor::CAutoWaitCursor(const WString& statusText) {
  if (TheFrameworkApp == nullptr) {
    return;
  }
  m_rootWindow = TheFrameworkApp->GetActiveRootWindow();
  // With no active root window the first one is used; if that is missing too, the cursor step is
  // skipped but the status text is still set.
  if (m_rootWindow == nullptr) {
    m_rootWindow = TheFrameworkApp->GetRootWindow(0);
  }
  if (m_rootWindow != nullptr) {
    // The cursor replaced here is kept for the destructor to put back.
    m_previous = m_rootWindow->SetCursor(GetUICursor(UI_CURSOR_WAIT));
  }
  TheFrameworkApp->SetStatusText(statusText, true);
  TheFrameworkApp->ProcessNotifications(true);
}

CAutoWaitCursor::~CAutoWaitCursor() {
  // Restores the cursor on the window chosen at construction, even if another has become active
  // since.
  if (m_rootWindow != nullptr) {
    m_rootWindow->SetCursor(m_previous);
  }
  // The global is read afresh, so the status text is left alone if the application object has gone
  // since construction.
  if (TheFrameworkApp != nullptr) {
    TheFrameworkApp->ResetStatusText(true);
  }
  m_rootWindow = nullptr;
}

}  // namespace PX
