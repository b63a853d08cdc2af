/*
 * Loads a module's version resource into m_block, picks one of its translations and answers string
 * queries from that block. The constructor does the work that can fail and sets the language and
 * code page; GetValue then only builds a path from those two and looks it up. Constructor failures
 * other than lack of memory go through ThrowVersionError, which takes its wording from ErrorText.
 */
#include "Version.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "Application/FrameworkApp.h"
#include "ObjectBase/Exception.h"
#include "SystemLanguage.h"
#include "WinVer.h"

namespace PX {

namespace {

// The low ten bits of a language id are the primary language: 0x0407 and 0x0c07 both give 7, so
// regional variants match each other.
constexpr std::uint16_t kPrimaryLanguageMask = 0x3FF;
constexpr std::uint16_t kEnglish = 9;

[[noreturn]] void ThrowVersionError(std::int32_t number, int line) {
  const std::string text = WString(Version::ErrorText(number)).ToUTF8().GetData();
  ThrowError<std::runtime_error>({"PX::Version::Version", "application\\Version", line}, text.c_str());
}

}  // namespace

WString Version::ErrorText(std::int32_t number) {
  WString format;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetFrameworkStrings() != nullptr &&
      TheFrameworkApp->GetFrameworkStrings()->GetString(u"EXCEPTION_ID", format)) {
    // The table's text has one number in it; anything else is not trusted
    // as a format.
    const std::string narrow = format.ToUTF8().GetData();
    const std::size_t at = narrow.find("%d");
    // The number is spliced in as text, never through printf, and only when "%d" is the sole
    // percent sign. "Error ID %d." with 902 becomes "Error ID 902."; a text with "%s" or a second
    // percent sign is returned unchanged.
    if (at != std::string::npos && narrow.find('%', at + 2) == std::string::npos &&
        narrow.find('%') == at) {
      return WString(NString((narrow.substr(0, at) + std::to_string(number) + narrow.substr(at + 2)).c_str()));
    }
    return format;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "The application encountered problems during startup and will now close.  (Error code = %d)",
                static_cast<int>(number));
  return WString(NString(text));
}

std::size_t Version::ChooseTranslation(const std::vector<std::uint16_t>& languages, std::uint16_t userLanguage,
                                       std::uint16_t systemLanguage) {
  auto first = [&](std::uint16_t primary, std::size_t& index) {
    for (std::size_t i = 0; i < languages.size(); ++i) {
      if ((languages[i] & kPrimaryLanguageMask) == primary) {
        index = i;
        return true;
      }
    }
    return false;
  };
  std::size_t index = 0;
  if (first(userLanguage & kPrimaryLanguageMask, index)) return index;
  if (first(systemLanguage & kPrimaryLanguageMask, index)) return index;
  if (first(kEnglish, index)) return index;
  return 0;
}

Version::Version(HMODULE module) {
  char16_t path[520] = {};
  if (GetModuleFileNameW(module, path, 520) == 0) ThrowVersionError(903, 148);
  // The whole path: a bare name would be looked for along the library path,
  // where a file of the same name could answer with another block.
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) ThrowVersionError(902, 143);
  try {
    m_block.resize(size);
  } catch (const std::bad_alloc&) {
    throw Exception<std::bad_alloc>();
  }
  if (!GetFileVersionInfoW(path, 0, size, m_block.data())) ThrowVersionError(901, 133);
  const std::uint16_t* translations = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(m_block.data(), u"\\VarFileInfo\\Translation",
                      reinterpret_cast<LPVOID*>(const_cast<std::uint16_t**>(&translations)), &bytes) ||
      translations == nullptr) {
    ThrowVersionError(900, 128);
  }
  // An entry is two 16-bit words, language then code page, so 8 bytes make two entries.
  const std::size_t count = bytes / 4;
  std::vector<std::uint16_t> languages;
  for (std::size_t i = 0; i < count; ++i) languages.push_back(translations[2 * i]);
  // ChooseTranslation returns 0 for an empty list as well, so without this test entry 0 would be
  // read from an empty table.
  if (count != 0) {
    const std::size_t chosen = ChooseTranslation(languages, GetUserLanguage(), GetSystemLanguage());
    m_language = translations[2 * chosen];
    m_codePage = translations[2 * chosen + 1];
  }
}

WString Version::GetQueryPath(const WString& name) const {
  char hex[16];
  // Zero padding matters, since the key is eight digits: language 0 with code page 0x04b0 gives
  // "000004b0".
  std::snprintf(hex, sizeof hex, "%04x%04x", m_language, m_codePage);
  return WString(u"\\StringFileInfo\\") + WString(NString(hex)) + WString(u"\\") + name;
}

WString Version::GetValue(const WString& name) const {
  const WString path = GetQueryPath(name);
  char16_t* value = nullptr;
  UINT units = 0;
  // A missing string is an ordinary answer here, not an error as in the constructor. On success
  // value points into m_block.
  if (!VerQueryValueW(m_block.data(), path.GetData(), reinterpret_cast<LPVOID*>(&value), &units) || value == nullptr) {
    return WString();
  }
  return WString(value);
}

}  // namespace PX
