/*
 * Sets up a temporary fonts folder and points the Win32 test layer at it. The constructor creates
 * and registers the folder, the copy and write methods fill it, and the destructor empties the
 * index before unregistering and deleting. The native path serves file access here, while the wide
 * path is what the system reports.
 */
#include "FontFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Win32Test.h"

namespace PX::FontTest {

namespace {
constexpr char kSystemDejaVu[] = "/usr/share/fonts/truetype/dejavu/";
}

std::string ReadDejaVu(const char* name) {
  std::ifstream in(std::string(kSystemDejaVu) + name, std::ios::binary);
  if (!in) {
    throw std::runtime_error(std::string("missing system font ") + name + " (install fonts-dejavu-core)");
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FontFolder::FontFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "px-fonts-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  m_native = pattern;
  m_path = WString(std::u16string(m_native.begin(), m_native.end()).c_str());
  Win32Test::SetFontsFolder(m_path.GetData());
}

FontFolder::~FontFolder() {
  LFontFileInfo::Clear();
  Win32Test::SetFontsFolder(u"");
  // With an error code, remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_native, ignored);
}

void FontFolder::CopyDejaVu() const {
  for (const char* name : kDejaVuCore) {
    std::filesystem::copy_file(std::string(kSystemDejaVu) + name, m_native + "/" + name);
  }
}

void FontFolder::Write(const char* name, const std::string& bytes) const {
  std::ofstream(m_native + "/" + name, std::ios::binary) << bytes;
}

WString FontFolder::PathOf(const char* name) const {
  const std::string text(name);
  return m_path + WString(u"\\") + WString(std::u16string(text.begin(), text.end()).c_str());
}

}  // namespace PX::FontTest
