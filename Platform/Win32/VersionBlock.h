// The running program's version block as it is described: what the build
// embeds (tessaro_add_version_block in VersionBlock.cmake) and what tests put
// in its place. Not for the code under test, which reads it through WinVer.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "WinTypes.h"

namespace Win32Version {

struct Translation {
  WORD language;
  WORD codePage;
  // Name and value: "CompanyName", "ProductName", "FileVersion" ...
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct Block {
  std::vector<Translation> translations;
  // False: the block has no "\VarFileInfo\Translation" table (its strings
  // are there all the same).
  bool translationTable = true;
};

// Makes `block` the program's version block; the build's generated source
// calls it while the program starts. Returns true, for use in an initialiser.
bool SetProgramBlock(Block block);

}  // namespace Win32Version
