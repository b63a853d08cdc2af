// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends.
#pragma once

#include <string>

#include "Utilities/Storage/StringT.h"

namespace PX {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, as the framework writes paths.
  const WString& Path() const { return m_path; }
  // `name` inside the folder ("\" between them).
  WString operator/(const char16_t* name) const { return m_path + WString(u"\\") + WString(name); }

  // This machine's path of `name` inside the folder, for checks with the
  // C library.
  std::string Native(const char* name) const { return m_native + "/" + name; }
  void WriteFile(const char* name, const std::string& bytes) const;
  std::string ReadFile(const char* name) const;
  bool Exists(const char* name) const;

 private:
  std::string m_native;
  WString m_path;
};

}  // namespace PX
