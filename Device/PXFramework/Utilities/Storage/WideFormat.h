// printf-style formatting of wide (UTF-16) text with the platform's directives.
//
// The format strings of the framework and its callers are written for the
// platform's wide printf, which reads several directives differently from the
// C library here, so this is a formatter of its own rather than a wrapper:
//
//   %s  %ls %ws   a wide string (const char16_t*);   %S  %hs   a narrow UTF-8 string
//   %c  %lc %wc   a wide character (passed as int);  %C  %hc   a narrow character
//   %d %i %u %o %x %X   32-bit by default and with l or I32; 64-bit with ll or I64,
//                       pointer-sized with I, z, t or j; h and hh as in C
//   %f %F %e %E %g %G %a %A   double (L: long double)
//   %p            a pointer as 16 upper-case hexadecimal digits
//   %%            a percent sign
//
// Flags (- + blank # 0), width and precision (also *) work as in C; on a
// string the precision bounds how much of it is read as well as written, so a
// counted run needs no terminator. A null string prints "(null)". %n writes
// nothing (its argument is skipped); an unknown directive is copied as text.
//
// Thread-safe: no state. Numbers go through the C library, so the decimal
// point is that of the numeric locale, which the program leaves at "C".
#pragma once

#include <cstdarg>
#include <cstddef>

namespace PX {

// Formats into out[0 .. capacity), always terminating it when capacity > 0.
// Output beyond capacity - 1 units is cut off (never in the middle of a
// surrogate pair). Returns the number of units written before the NUL.
size_t FormatWideV(char16_t* out, size_t capacity, const char16_t* format, va_list args);
size_t FormatWide(char16_t* out, size_t capacity, const char16_t* format, ...);

}  // namespace PX
