// The framework's resource module: the module whose resources the skin and
// string-table loader reads for "::" sources, in which a picture named
// "::Name.png" is looked up, and from which the program's cursors come.
// The application sets it from its instance handle as it starts, before
// anything is loaded; until then, and after it is set to null, it is the
// running program's module.
//
//   SetResourceModule(AfxGetApp()->m_hInstance);
//   HRSRC skins = FindResourceW(GetResourceModule(), u"APP_SKINS", u"PXXML");
//
// Threads: set on the user-interface thread while no other thread reads
// it; read from any thread.
#pragma once

#include "WinDef.h"

namespace PX {

HMODULE GetResourceModule();
void SetResourceModule(HMODULE module);

}  // namespace PX
