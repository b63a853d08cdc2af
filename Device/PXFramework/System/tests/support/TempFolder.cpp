/*
 * Creates a uniquely named folder on construction, reads and writes files inside it as raw bytes,
 * and removes the whole tree on destruction.
 */
#include "TempFolder.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace PX {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pxfile-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder");
  }
  m_native = pattern;
  m_path = WString(m_native.c_str());
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps file system errors from being thrown out of the destructor.
  std::filesystem::remove_all(m_native, ignored);
}

void TempFolder::WriteFile(const char* name, const std::string& bytes) const {
  std::ofstream out(Native(name), std::ios::binary);
  out << bytes;
}

std::string TempFolder::ReadFile(const char* name) const {
  std::ifstream in(Native(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool TempFolder::Exists(const char* name) const { return std::filesystem::exists(Native(name)); }

}  // namespace PX
