// Font files as the font index reads them: every name taken is non-empty,
// every subfamily lower-case, every face index inside the file's collection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Renderer/FontRenderer/FontFileNames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PX::LFontFileBytes bytes(data, size);
  std::vector<PX::SFontFaceName> names;
  PX::ReadFontFaceNames(bytes, names);
  for (const PX::SFontFaceName& name : names) {
    if (name.family.IsEmpty() || name.subfamily.IsEmpty() || name.subfamily != name.subfamily.ToLower() ||
        name.faceIndex < 0 || static_cast<std::size_t>(name.faceIndex) * 4 + 16 > size) {
      std::abort();
    }
  }
  return 0;
}
