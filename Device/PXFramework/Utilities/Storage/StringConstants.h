// The framework's constant strings, built before the program's entry point
// and released at exit.
//
//   key->GetValue(PX::kDisplayVersion, version);   // the installed version
//
// Built by static initialisers: code that runs in another global's
// constructor must not rely on them, as the order of initialisers between
// source files is the linker's. An empty string made anywhere, at any time,
// is valid: it reaches the shared empty buffer through a function-local
// static (StringT.h).
#pragma once

#include "Utilities/Storage/StringT.h"

namespace PX {

// "DisplayVersion": the registry value that holds the installed version.
extern const WString kDisplayVersion;
// " ": a single blank.
extern const WString kBlank;
// "\n": the line separator of text layout.
extern const WString kLineSeparator;

// Global copies of the shared empty strings; they share the one empty buffer
// of their form.
extern const WString kEmptyString;
extern const NString kEmptyNarrowString;

}  // namespace PX
