// A fonts folder for one test: a fresh temporary folder that the system
// reports as its fonts folder while the object lives, with the system's
// DejaVu files copied in and synthetic fonts written on request. The index is
// emptied and the folder removed at the end.
#pragma once

#include <string>

#include "Utilities/Storage/StringT.h"

namespace PX::FontTest {

// The DejaVu files every machine of the project has (fonts-dejavu-core).
inline constexpr const char* kDejaVuCore[] = {
    "DejaVuSans.ttf",      "DejaVuSans-Bold.ttf",  "DejaVuSansMono.ttf",
    "DejaVuSansMono-Bold.ttf", "DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf",
};

// The bytes of a file of the system's DejaVu folder.
std::string ReadDejaVu(const char* name);

class FontFolder {
 public:
  FontFolder();
  ~FontFolder();
  FontFolder(const FontFolder&) = delete;
  FontFolder& operator=(const FontFolder&) = delete;

  // Copies the files of kDejaVuCore in.
  void CopyDejaVu() const;
  void Write(const char* name, const std::string& bytes) const;

  // The folder as the system reports it, and a file in it as the index
  // records it (folder + "\" + name).
  const WString& Path() const { return m_path; }
  WString PathOf(const char* name) const;
  // A file in it as this machine names it, for opening it apart.
  std::string NativePathOf(const char* name) const { return m_native + "/" + name; }

 private:
  std::string m_native;
  WString m_path;
};

}  // namespace PX::FontTest
