// The platform's basic types, as the driver and the user-mode code use them.
//
// Widths follow the platform, not this machine: LONG/ULONG/DWORD are 32-bit
// (long is 64-bit here), WCHAR is a UTF-16 code unit, pointers and the *_PTR
// types are 64-bit. Structures that cross between user mode and the kernel
// keep the platform's 64-bit layout; the asserts at the end hold them to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using VOID = void;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;

using CHAR = char;
using UCHAR = std::uint8_t;
using BYTE = std::uint8_t;
using PUCHAR = UCHAR*;
using PBYTE = BYTE*;
using CCHAR = char;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using LPSTR = char*;
using LPCSTR = const char*;

using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using PUSHORT = USHORT*;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using PLONG = LONG*;
using PULONG = ULONG*;
using LPDWORD = DWORD*;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using PBOOLEAN = BOOLEAN*;
using LONG64 = std::int64_t;
using ULONG64 = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using INT64 = std::int64_t;
using UINT64 = std::uint64_t;
using DWORD64 = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using PSIZE_T = SIZE_T*;
using SSIZE_T = std::ptrdiff_t;
using HANDLE = void*;
using PHANDLE = HANDLE*;

using NTSTATUS = std::int32_t;
using HRESULT = std::int32_t;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// 64-bit value readable as a whole or as its two halves (little-endian).
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

union ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
};

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;
using LPGUID = GUID*;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

// Counted UTF-16 string; lengths are in bytes and exclude any terminator.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

#define FIELD_OFFSET(type, field) (static_cast<LONG>(offsetof(type, field)))
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

constexpr ULONG MAKEFOURCC(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}

// The platform's layout, checked.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(DWORD) == 4);
static_assert(sizeof(USHORT) == 2 && sizeof(WCHAR) == 2);
static_assert(sizeof(LONGLONG) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(PVOID) == 8);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
