// Counted UTF-16 strings and the safe string functions, as drivers use them.
//
// Lengths in UNICODE_STRING are in bytes, without a terminator. The safe
// functions never write past the destination; on truncation they leave a
// terminated, truncated result and return STATUS_BUFFER_OVERFLOW.
//
// The printf family follows the kernel's conventions for wide formats: %s,
// %ws and %ls take a wide string, %S and %hs a narrow one, %c a wide
// character, %wZ a PUNICODE_STRING; %d %i %u %x %X %o take 32-bit values
// (also with l, as LONG is 32-bit), ll and I64 64-bit ones, z and I size_t;
// %p a pointer; width, precision, '*', '-' and '0' as in C.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "NtStatus.h"
#include "WinTypes.h"

constexpr size_t NTSTRSAFE_MAX_CCH = 2147483647;
constexpr USHORT UNICODE_STRING_MAX_BYTES = 65534;

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitEmptyUnicodeString(PUNICODE_STRING DestinationString, PWCHAR Buffer, USHORT BufferSize);
// Copies as much as fits in the destination's MaximumLength.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, and nothing appended, when the result does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// Frees a buffer that an Rtl call allocated from pool.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
// STATUS_INVALID_PARAMETER when no terminator is found within the maximum.
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);

// A UNICODE_STRING over a string literal: RTL_CONSTANT_STRING(u"Name").
#define RTL_CONSTANT_STRING(s) \
  UNICODE_STRING { static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s) }
