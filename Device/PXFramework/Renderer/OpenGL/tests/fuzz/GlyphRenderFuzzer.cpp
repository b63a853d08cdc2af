// Damaged font files measured and drawn through both renderers: the OpenGL
// renderer (FreeType and the glyph atlas) and the GDI+ renderer, each on a
// window of a control panel's size.
//
// Input: two bytes of size (1 to 1000 points), one of style, one of mode.
// Mode 0: the rest is the whole font file. Otherwise the rest is damage done
// to the system's DejaVu Sans, four bytes an edit: a selector, a 16-bit
// offset and the byte written there. The selector's low two bits choose
// where the offset counts from: 0 the whole file (the selector's other bits
// add to the offset above 16 bits), 1 the head table, 2 hhea, 3 OS/2 (the
// offset taken within the table).
//
// Every glyph drawn lies in its buffers (the sanitizers see to that), and
// libFuzzer's time and memory limits hold every input to what a damaged
// font may cost.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Clock.h"
#include "GdiPlusFlat.h"
#include "GdiPlusTest.h"
#include "Renderer/Font.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

using namespace PX;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

const std::string& Folder() {
  static const std::string* folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "px-glyph-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Win32Test::SetFontsFolder(std::u16string(pattern.begin(), pattern.end()).c_str());
    return new std::string(pattern);
  }();
  return *folder;
}

const std::string& DejaVuSans() {
  static const std::string* bytes = [] {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    return new std::string(std::istreambuf_iterator<char>(in), {});
  }();
  return *bytes;
}

// Where a table of the font starts and how long it is (0, 0 when absent).
struct Table {
  std::size_t offset = 0;
  std::size_t length = 0;
};
Table Find(const std::string& font, const char* tag) {
  auto u16 = [&](std::size_t at) {
    return std::size_t{static_cast<unsigned char>(font[at])} << 8 | static_cast<unsigned char>(font[at + 1]);
  };
  auto u32 = [&](std::size_t at) { return u16(at) << 16 | u16(at + 2); };
  const std::size_t tables = font.size() >= 12 ? u16(4) : 0;
  for (std::size_t i = 0; i < tables && 12 + 16 * i + 16 <= font.size(); ++i) {
    const std::size_t record = 12 + 16 * i;
    if (font.compare(record, 4, tag) == 0) {
      const Table t{u32(record + 8), u32(record + 12)};
      if (t.length > 0 && t.offset < font.size()) return {t.offset, std::min(t.length, font.size() - t.offset)};
    }
  }
  return {};
}

// The machine both renderers run on, made once: GDI+, virtual time, one
// window for each renderer and the GDI+ renderer with its context.
struct Machine {
  Machine() {
    Clock::UseVirtualTime();
    GdiplusStartupInput input;
    if (GdiplusStartup(&gdiplus, &input, nullptr) != Ok) std::abort();
    glWindow = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    gdiWindow = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    gdi = new LGDIRenderer;
    if (gdi->InitRenderContextInfo({0, 0, kWidth, kHeight}, gdiWindow, false, gdiContext) != S_OK) std::abort();
    LFont::SetMeasurementRendererSource(&Measurer);
  }
  static RCPtr<LMeasurementRenderer> Measurer() { return measurer; }

  ULONG_PTR gdiplus = 0;
  HWND glWindow = nullptr;
  HWND gdiWindow = nullptr;
  RCPtr<LGDIRenderer> gdi;
  RCPtr<LRenderContextInfo> gdiContext;
  static inline RCPtr<LMeasurementRenderer> measurer;
};

Machine& TheMachine() {
  static Machine* machine = new Machine;
  return *machine;
}

// Measures and draws the text in one frame of the renderer.
void MeasureAndDraw(LRenderer& renderer, const RCPtr<LRenderContextInfo>& context, const RCPtr<LFont>& font) {
  static const WString text(u"Hg \u00d6\u20ac\U0001d11e\ufffd fi|j");
  std::int32_t height = 0, ascent = 0, descent = 0;
  renderer.GetFontMetrics(font, height, ascent, descent);
  renderer.MeasureText(text, font);
  context->GetUpdateRegion().AddRect({0, 0, kWidth, kHeight});
  if (renderer.RenderStart(context) != S_OK) return;
  renderer.DrawText(text, font, {10, 10}, ColorT::FromARGB(0xFFFFFFFF));
  renderer.RenderFinish(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Machine& machine = TheMachine();
  const float points = 1.0f + static_cast<float>((data[0] << 8 | data[1]) % 1000);
  const std::int32_t style = data[2] % 16;
  std::string font;
  if (data[3] == 0) {
    font.assign(reinterpret_cast<const char*>(data + 4), size - 4);
  } else {
    font = DejaVuSans();
    const Table tables[] = {{0, font.size()}, Find(font, "head"), Find(font, "hhea"), Find(font, "OS/2")};
    for (std::size_t i = 4; i + 4 <= size && !font.empty(); i += 4) {
      const std::size_t offset = std::size_t{data[i + 1]} << 8 | data[i + 2];
      const Table& t = tables[data[i] % 4];
      if (t.length == 0) continue;
      const std::size_t at = data[i] % 4 == 0 ? ((std::size_t{data[i]} >> 2) << 16 | offset) % t.length
                                               : t.offset + offset % t.length;
      font[at] = static_cast<char>(data[i + 3]);
    }
  }
  const std::string file = Folder() + "/Fuzzed.ttf";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(font.data(), static_cast<std::streamsize>(font.size()));
  // Both renderers read the folder afresh: GDI+ at its next family lookup,
  // the GL renderer's index when its renderer is the first (its FreeType
  // state and index go with it).
  GdiPlusTest::SetFontFolder(Folder());
  {
    RCPtr<LGlyphProcessor> glyphs(new LGLGlyphRenderer);
    RCPtr<LFontRenderer> text(new LFreetypeFontRenderer(glyphs, glyphs));
    RCPtr<LGLRenderer> gl(new LGLRenderer(text, machine.glWindow));
    Machine::measurer = gl;
    RCPtr<LRenderContextInfo> glContext;
    if (gl->InitRenderContextInfo({0, 0, kWidth, kHeight}, machine.glWindow, false, glContext) != S_OK) std::abort();
    for (std::uint32_t i = 0; i < LFontFileInfo::GetCount(); ++i) {
      // Fresh font objects, so that every input learns its metrics anew.
      const RCPtr<LFont> face(new LFont(LFontFileInfo::GetAt(i)->GetFamily(), points, style));
      try {
        MeasureAndDraw(*gl, glContext, face);
      } catch (const std::exception&) {
        // A face FreeType refuses, with no system font to fall back on.
      }
      MeasureAndDraw(*machine.gdi, machine.gdiContext, face);
    }
    Machine::measurer = nullptr;
  }
  return 0;
}
