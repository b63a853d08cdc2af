// The program's version block, read once per question: the names and the
// version the program carries in its resources.
//
//   PX::WString company = PX::Version(AfxGetApp()->m_hInstance).GetCompanyName();
//
// The translation used is the first whose primary language is the user's,
// else the first of the system's language, else the first English one, else
// the first of the block.
//
// Errors (thrown by the constructor): a runtime error with the framework's
// "EXCEPTION_ID" text for the numbers 900 (no translation table), 901 (the
// block cannot be read), 902 (the program has no block) and 903 (the
// program's file name is not known), or the start-up text with the number
// before the framework's strings exist; "bad allocation" when the block's
// memory cannot be had.
//
// Threads: any; nothing is shared.
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

class Version {
 public:
  explicit Version(HMODULE module);

  WString GetCompanyName() const { return GetValue(u"CompanyName"); }
  WString GetProductName() const { return GetValue(u"ProductName"); }
  WString GetProductVersion() const { return GetValue(u"ProductVersion"); }

  // The value of a string of the chosen translation; empty when it has none.
  WString GetValue(const WString& name) const;
  // The chosen translation's query path of a name:
  // "\StringFileInfo\<language><code page>\<name>", both as four lower-case
  // hexadecimal digits.
  WString GetQueryPath(const WString& name) const;

  std::uint16_t GetLanguage() const { return m_language; }
  std::uint16_t GetCodePage() const { return m_codePage; }

  // The index of the translation chosen among languages (each a language id)
  // for the user's and the system's languages; 0 for an empty list too.
  static std::size_t ChooseTranslation(const std::vector<std::uint16_t>& languages, std::uint16_t userLanguage,
                                       std::uint16_t systemLanguage);

  // The text of a version error with its number.
  static WString ErrorText(std::int32_t number);

 private:
  std::vector<std::uint8_t> m_block;
  std::uint16_t m_language = 0;
  std::uint16_t m_codePage = 0;
};

}  // namespace PX
