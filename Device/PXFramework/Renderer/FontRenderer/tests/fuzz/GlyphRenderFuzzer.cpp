// Damaged font files drawn through the FreeType font renderer. The first
// two bytes choose the size (1 to 64 points) and the style; then either a
// 0 and the whole file, or the damage done to the system's DejaVu Sans:
// four bytes each, a 24-bit offset and the byte written there. Every glyph
// handed to the glyph processor has a bitmap whose rows lie inside its
// buffer, read in full, and a box whose edges are in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Renderer/Font.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Win32Test.h"

namespace {

using namespace PX;

// Asks for every glyph and reads every coverage byte it is given.
class ReadingProcessor : public LGlyphProcessor {
 public:
  void BeginText(const ConstRCPtr<LFont>&, std::int32_t) override {}
  void EndText() override {}
  std::int32_t LookupGlyph(SGlyphRecord&) override { return 0x1 | kNeedBox | kNeedBitmap; }
  void AddGlyph(SGlyphRecord& record) override {
    const LPixelBuffer<unsigned char>* bitmap = record.bitmap.Get();
    if (!bitmap) return;
    const std::int32_t width = bitmap->GetWidth(), height = bitmap->GetHeight();
    if (width < 0 || height < 0 || bitmap->GetStride() < width || record.box.right < record.box.left ||
        record.box.bottom < record.box.top) {
      std::abort();
    }
    for (std::int32_t y = 0; y < height; ++y) {
      const unsigned char* row = bitmap->GetPixelAddress(0, y);
      if (!row) std::abort();
      for (std::int32_t x = 0; x < width; ++x) sum += row[x];
    }
  }
  SGlyphBounds GetBounds() override { return {}; }
  unsigned sum = 0;
};

const std::string& Folder() {
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "px-glyph-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Win32Test::SetFontsFolder(std::u16string(pattern.begin(), pattern.end()).c_str());
    return new std::string(pattern);
  }();
  return *folder;
}

}  // namespace

const std::string& DejaVuSans() {
  static const std::string* bytes = [] {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    return new std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return *bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string font;
  if (data[2] == 0) {
    font.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  } else {
    font = DejaVuSans();
    for (std::size_t i = 3; i + 4 <= size && !font.empty(); i += 4) {
      const std::size_t at = (std::size_t{data[i]} << 16 | std::size_t{data[i + 1]} << 8 | data[i + 2]) % font.size();
      font[at] = static_cast<char>(data[i + 3]);
    }
  }
  const std::string file = Folder() + "/Fuzzed.ttf";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(font.data(), static_cast<std::streamsize>(font.size()));
  RCPtr<ReadingProcessor> processor(new ReadingProcessor);
  {
    // The renderer reads the folder when it is the first; its index and its
    // FreeType state go with it, so every input starts afresh.
    RCPtr<LFreetypeFontRenderer> renderer(new LFreetypeFontRenderer(processor, nullptr));
    // Every family the folder's scan found in the file.
    for (std::uint32_t i = 0; i < LFontFileInfo::GetCount(); ++i) {
      RCPtr<LFont> font = LFont::Create(LFontFileInfo::GetAt(i)->GetFamily(), 1.0f + data[0] % 64, data[1] % 4);
      std::int32_t height = 0, ascent = 0, descent = 0;
      renderer->GetFontMetrics(font, height, ascent, descent);
      try {
        renderer->RenderText(u"Hg \u00d6\u20ac\U0001d11e\ufffd", font, processor, 0, 0,
                             LGlyphProcessor::kDrawFlags);
      } catch (const std::exception&) {
        // A face FreeType refuses, with no system font to fall back on.
      }
    }
  }
  return 0;
}
