// The settings library, libSetstore.so ("Setstore.dll" to the programs that
// load it): settings kept in plain ini files that a person can read and
// edit (the format: IniDocument.h).
//
// Every call is cdecl and answers a status (IniDocument.h: Status): 0 for
// success, negative for failure; DoesNodeExist answers non-zero for yes.
// Texts are zero-terminated UTF-8; handles, counts, indexes and sizes are
// 32-bit. A file is opened once per handle; every Set, Remove and
// SetArrayCount is on the disk when it returns (IniFile.h), so WriteIniFile
// has nothing left to write and closing is only giving the handle back.
//
// The text getters copy the text and its NUL into the caller's buffer of
// `size` bytes and report the bytes that takes in *needed; when it does not
// fit they answer -2 (kBufferTooSmall), write nothing into the buffer and
// report the size to call again with. A null buffer with size 0 asks for the
// size only.
//
// Values read through a key that is missing: the getters with a default
// answer it with status 0; the others answer kNotFound for an index past the
// end, and a count of 0 for a node that does not exist.
//
// Threads: any thread may call; calls are serialised inside. Processes: any
// number may read and write one file (IniFile.h).
//
// The version and product given to OpenIniFile are kept with the handle;
// nothing in the file depends on them.
#pragma once

#include <cstdint>

// Exported from the library whatever the visibility it is built with.
#define SETSTORE_API __attribute__((visibility("default")))

extern "C" {

SETSTORE_API std::int32_t OpenIniFile(const char* path, const char* version, const char* product, std::int32_t* handle);
SETSTORE_API std::int32_t WriteIniFile(std::int32_t handle);
// flag: non-zero writes first (nothing is ever left to write).
SETSTORE_API std::int32_t CloseIniFile(std::int32_t handle, std::int32_t flag);
SETSTORE_API std::int32_t DoesNodeExist(std::int32_t handle, const char* key);
// kBadValue (and the default) for a value that is not a decimal 32-bit integer.
SETSTORE_API std::int32_t GetIniValueInt(std::int32_t handle, const char* key, std::int32_t defaultValue, std::int32_t* value);
SETSTORE_API std::int32_t SetIniValueInt(std::int32_t handle, const char* key, std::int32_t value);
SETSTORE_API std::int32_t GetIniValueStr(std::int32_t handle, const char* key, const char* defaultValue, char* buffer,
                            std::int32_t size, std::int32_t* needed);
SETSTORE_API std::int32_t SetIniValueStr(std::int32_t handle, const char* key, const char* value);
SETSTORE_API std::int32_t GetKeyCount(std::int32_t handle, const char* key, std::int32_t* count);
SETSTORE_API std::int32_t GetKeyNameAt(std::int32_t handle, const char* key, std::int32_t index, char* buffer, std::int32_t size,
                          std::int32_t* needed);
SETSTORE_API std::int32_t GetArrayCount(std::int32_t handle, const char* key, std::int32_t* count);
SETSTORE_API std::int32_t SetArrayCount(std::int32_t handle, const char* key, std::int32_t count);
SETSTORE_API std::int32_t GetArrayItemAt(std::int32_t handle, const char* key, std::int32_t index, char* buffer,
                            std::int32_t size, std::int32_t* needed);
SETSTORE_API std::int32_t SetArrayItemAt(std::int32_t handle, const char* key, std::int32_t index, const char* value);
SETSTORE_API std::int32_t RemoveArrayItemAt(std::int32_t handle, const char* key, std::int32_t index);

}  // extern "C"
