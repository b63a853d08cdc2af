// The languages of the user and of the system.
#include <atomic>

#include "Win32Test.h"
#include "WinNls.h"

namespace {

constexpr LANGID kEnglishUnitedStates = MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT);

// Atomic, so the getters may run in other threads while SetLanguages stores new values.
std::atomic<LANGID> userLanguage{kEnglishUnitedStates};
std::atomic<LANGID> systemLanguage{kEnglishUnitedStates};

}  // namespace

LANGID GetUserDefaultLangID() { return userLanguage.load(); }

LANGID GetSystemDefaultLangID() { return systemLanguage.load(); }

LCID GetUserDefaultLCID() { return MAKELCID(userLanguage.load(), SORT_DEFAULT); }

namespace Win32Test {

// The two stores are separate: a reader between them sees the new user language beside the old
// system one.
void SetLanguages(LANGID user, LANGID system) {
  userLanguage = user;
  systemLanguage = system;
}

}  // namespace Win32Test
