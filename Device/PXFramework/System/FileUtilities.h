// Helpers for folders, file names and the shell.
//
// Paths are wide text with '\' (or '/') between their parts.
#pragma once

#include <cstdint>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/StringArrayT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// 1 (S_FALSE) when `path` is a folder already, 0 when it and every missing
// folder above it were created, E_FAIL when it is a file or cannot be made.
PXRESULT EnsureDirectoryExists(const WString& path);

// Whether `path` exists and is not a folder.
bool FileExists(const WString& path);

// The long form of `path`; `path` itself when the system cannot give one.
WString GetLongPath(const WString& path);

// Fills `files` with folder + "\" + name of every file (not folder) in
// `folder` whose name matches `pattern` ("*.ttf"), in the order the system
// lists them. Returns their number (0 when none matches), E_NOTIMPL when
// `folder` is not a folder, E_FAIL when the listing fails part-way.
std::int32_t GetFilesInDirectory(const WString& folder, const WString& pattern, StringArrayT<char16_t, char>& files);

// A copy of `name` with each of \ / : * ? " < > | & ; , ^ ( ) replaced by '_'.
WString MakeValidFileName(const WString& name);

// Creates every folder along `path`. With lastIsFile the last part is a file
// name and is not created; returns whether its folder exists (true when the
// path has no separator). Otherwise the whole path is a folder; returns
// whether it exists.
bool CreateDirectoryChain(const char16_t* path, bool lastIsFile);

// Opens `target` (a document, folder or link) with the shell's "open" verb.
// S_OK when the shell accepted it, else E_FAIL.
PXRESULT OpenWithShell(const WString& target);

}  // namespace PX
