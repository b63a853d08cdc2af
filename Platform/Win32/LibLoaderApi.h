// Loading libraries at run time, as user-mode code does it.
//
// A library is a shared object of this machine, found by its path (a
// platform path: '\' separates folders, as everywhere in this stand-in). Its
// exports are its C symbols. A module handle is counted: each LoadLibrary
// takes one count, FreeLibrary gives one back, and the library is unloaded
// when the last count goes.
//
//   HMODULE library = LoadLibraryW(u"\\opt\\tessaro\\libParlink.so");
//   if (library != nullptr) {
//     auto find = reinterpret_cast<FindProc>(GetProcAddress(library, "PLNK_FindDevices"));
//     ...
//     FreeLibrary(library);
//   }
//
// A bare name without a folder ("avrt.dll") is looked for in the machine's
// system folder first, where the platform's own libraries are, then where
// the system's loader looks. A name "<name>.dll" that no file has stands
// for this machine's shared object "lib<name>.so" in the same folder
// ("Setstore.dll" loads libSetstore.so).
//
// Tests may put a module of their own in place of a file (Win32Test.h).
//
// Resources: the program's module has the resources that tests or start-up
// code add (Win32Resources::Add): named byte blocks of a named type, found
// by name and type without regard to case, as on the platform. A test may
// give another module (a library it loaded) resources of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinDef.h"
#include "WinTypes.h"

// The generic function pointer, from which callers cast to the export's type
// (void () here, so that the compiler accepts the cast without a warning).
using FARPROC = void (*)();

// Null on failure: ERROR_MOD_NOT_FOUND when there is no loadable library at
// the path, ERROR_INVALID_PARAMETER for a null or empty path.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);

// Null (ERROR_PROC_NOT_FOUND) when the library has no such export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// FALSE (ERROR_INVALID_HANDLE) for a handle that is not loaded.
BOOL FreeLibrary(HMODULE hModule);

// The path of a loaded module, or of the running program's executable when
// hModule is null, as a platform path. Writes at most nSize units with the
// NUL and returns the length without it; when the path does not fit it is
// cut to nSize - 1 units, ERROR_INSUFFICIENT_BUFFER is set and nSize is
// returned. 0 on failure.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// The program's module for a null name; null (ERROR_MOD_NOT_FOUND) for others.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// Null (ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_RESOURCE_TYPE_NOT_FOUND) when
// there is no such resource.
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
// The first byte of the loaded resource; valid while the module is loaded.
LPVOID LockResource(HGLOBAL hResData);
BOOL FreeResource(HGLOBAL hResData);

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The program's resources, for start-up code and tests.
namespace Win32Resources {

// Adds or replaces the resource `name` of type `type` of the program's module.
void Add(const std::u16string& name, const std::u16string& type, std::vector<std::uint8_t> bytes);
// The same for `module` (null: the program's); FindResourceW finds a module
// other than the program's once it has a resource.
void Add(HMODULE module, const std::u16string& name, const std::u16string& type, std::vector<std::uint8_t> bytes);
// Removes the resources of every module.
void RemoveAll();
// LoadResource calls so far.
long Loads();

}  // namespace Win32Resources
