// The installer's values of the driver's key, as tests write them.
#pragma once

#include <string>

// A text value under the driver's key (HKEY_LOCAL_MACHINE, 32-bit view).
void SetDriverValue(const char16_t* name, const std::u16string& text);
