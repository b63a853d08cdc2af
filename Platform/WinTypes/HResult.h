// HRESULT codes with the platform's values, and the tests on them.
// Add a code here when a caller needs it.
#pragma once

#include "WinTypes.h"

// The sign bit marks failure, so S_FALSE (1) counts as success; compare with S_OK where the two
// must be told apart.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Takes the code unsigned because literals from 0x80000000 up do not fit a signed 32-bit value;
// the cast makes them negative.
constexpr HRESULT HResultFromCode(ULONG code) { return static_cast<HRESULT>(code); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_PENDING = HResultFromCode(0x8000000A);
constexpr HRESULT E_NOTIMPL = HResultFromCode(0x80004001);
constexpr HRESULT E_NOINTERFACE = HResultFromCode(0x80004002);
constexpr HRESULT E_POINTER = HResultFromCode(0x80004003);
constexpr HRESULT E_ABORT = HResultFromCode(0x80004004);
constexpr HRESULT E_FAIL = HResultFromCode(0x80004005);
constexpr HRESULT E_UNEXPECTED = HResultFromCode(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = HResultFromCode(0x80070005);
constexpr HRESULT E_HANDLE = HResultFromCode(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = HResultFromCode(0x8007000E);
constexpr HRESULT E_INVALIDARG = HResultFromCode(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = HResultFromCode(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HResultFromCode(0x80040111);

// Zero, and values with the top bit already set, pass through unchanged. Others keep their low 16
// bits and gain facility 7 and the failure bit: 5 becomes 0x80070005, E_ACCESSDENIED.
constexpr HRESULT HRESULT_FROM_WIN32(ULONG error) {
  return static_cast<HRESULT>(error) <= 0 ? static_cast<HRESULT>(error)
                                          : static_cast<HRESULT>((error & 0x0000FFFF) | (7u << 16) | 0x80000000u);
}
