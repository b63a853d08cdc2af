// Damaged fonts in the fonts folder, through both renderers: a face whose
// line figures no real font has gets the same line height from the OpenGL
// and the GDI+ renderer, and a face whose em is 128 times too small measures
// and draws a 100-character text within a second of processor time (three
// under a sanitizer) and 64 MB at any size up to the largest. Every font is
// the system's DejaVu Sans with a few bytes changed when the test runs.
//
// Memory is what the process allocates while a text is measured and drawn,
// counted in every build. Without a sanitizer this suite replaces malloc and
// its kin with counting wrappers of the C library's own, and refuses any
// allocation that would hold more than 256 MB at once (so that a fault fails
// quickly instead of exhausting the machine). Under a sanitizer, whose
// allocator cannot be replaced, it counts through the allocator's hooks,
// which see every allocation and release with its size.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "GLFixture.h"
#include "GdiPlusTest.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Win32Test.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PX_SANITIZED 1
#endif

#ifdef PX_SANITIZED
#include <sanitizer/allocator_interface.h>

namespace {

// Bytes the sanitizer's allocator holds for the program, counted from when
// counting started (negative when more was released than allocated since).
std::atomic<long long> g_heldSince{0};
std::atomic<long long> g_heldPeak{0};
std::atomic<bool> g_counting{false};

// Called by the sanitizer's allocator on every thread, within malloc and free:
// it must neither allocate nor block.
void CountSanitizedAllocation(const volatile void*, size_t size) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const long long held = g_heldSince.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
  long long peak = g_heldPeak.load(std::memory_order_relaxed);
  while (held > peak && !g_heldPeak.compare_exchange_weak(peak, held)) {
  }
}
void CountSanitizedRelease(const volatile void* p) {
  if (!g_counting.load(std::memory_order_relaxed) || p == nullptr) return;
  const void* block = const_cast<const void*>(p);
  if (__sanitizer_get_ownership(block)) {
    g_heldSince.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(block)));
  }
}

}  // namespace
#else
namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
std::atomic<bool> g_ceiling{false};
constexpr long long kCeiling = 256LL << 20;

void* Taken(void* p) {
  if (p) {
    const long long live = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                           static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}
void Given(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
bool Refused(size_t n) { return g_ceiling.load(std::memory_order_relaxed) && g_live.load() + static_cast<long long>(n) > kCeiling; }

}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) { return Refused(n) ? nullptr : Taken(__libc_malloc(n)); }
void* calloc(size_t count, size_t n) {
  return count != 0 && Refused(n * count) ? nullptr : Taken(__libc_calloc(count, n));
}
void* realloc(void* p, size_t n) {
  if (Refused(n)) return nullptr;
  const long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
  void* q = __libc_realloc(p, n);
  if (q || n == 0) g_live.fetch_sub(before);
  return Taken(q);
}
void free(void* p) {
  Given(p);
  __libc_free(p);
}
void* memalign(size_t alignment, size_t n) { return Refused(n) ? nullptr : Taken(__libc_memalign(alignment, n)); }
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign(4096, n); }
void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t{4095}); }
}
#endif

namespace PX {
namespace {

using GLTesting::Image;

// Processor time of the whole process so far (all its threads: the GL's
// rasteriser threads too), in milliseconds. Unlike the time on the clock, it
// does not grow while other programs hold the cores.
double ProcessorMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The largest growth of what the process holds while `work` runs, in bytes.
template <class F>
long long PeakGrowth(F work) {
#ifdef PX_SANITIZED
  static const bool hooked =
      __sanitizer_install_malloc_and_free_hooks(&CountSanitizedAllocation, &CountSanitizedRelease) != 0;
  if (!hooked) {
    ADD_FAILURE() << "the sanitizer's allocator took no hooks: memory is not counted";
  }
  g_heldSince.store(0);
  g_heldPeak.store(0);
  g_counting.store(true);
  work();
  g_counting.store(false);
  return g_heldPeak.load();
#else
  const long long start = g_live.load();
  g_peak.store(start);
  g_ceiling.store(true);
  work();
  g_ceiling.store(false);
  return g_peak.load() - start;
#endif
}

// The bytes of DejaVu Sans, and where its tables start.
struct DejaVuSans {
  DejaVuSans() {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    const std::size_t tables = U16(4);
    for (std::size_t i = 0; i < tables; ++i) {
      const std::size_t record = 12 + 16 * i;
      const std::string tag = bytes.substr(record, 4);
      const std::size_t at = U32(record + 8);
      if (tag == "head") head = at;
      if (tag == "hhea") hhea = at;
      if (tag == "OS/2") os2 = at;
    }
  }
  std::size_t U16(std::size_t at) const {
    return static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
  }
  std::size_t U32(std::size_t at) const { return U16(at) << 16 | U16(at + 2); }
  void Put(std::size_t at, int value) {
    bytes[at] = static_cast<char>((value >> 8) & 0xFF);
    bytes[at + 1] = static_cast<char>(value & 0xFF);
  }

  std::string bytes;
  std::size_t head = 0, hhea = 0, os2 = 0;
};

// Field offsets within their tables.
constexpr std::size_t kUnitsPerEm = 18;                                // head
constexpr std::size_t kBoxXMin = 36, kBoxYMin = 38, kBoxXMax = 40, kBoxYMax = 42;  // head
constexpr std::size_t kAscender = 4, kDescender = 6, kLineGap = 8, kMaxAdvance = 10;  // hhea
constexpr std::size_t kSelection = 62, kTypoAscender = 68, kTypoDescender = 70, kTypoLineGap = 72,
                      kWinAscent = 74, kWinDescent = 76;  // OS/2

struct Edit {
  std::size_t DejaVuSans::*table;
  std::size_t field;
  int value;
};

// A fonts folder holding DejaVu Sans with its edits and the bold face as it
// is, for both renderers
// (the GL renderer's index reads it when its first renderer is built).
class DamagedFontFolder {
 public:
  explicit DamagedFontFolder(std::initializer_list<Edit> edits) {
    std::string pattern = (std::filesystem::temp_directory_path() / "px-damaged-fonts-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    folder_ = pattern;
    DejaVuSans font;
    for (const Edit& e : edits) font.Put(font.*e.table + e.field, e.value);
    std::ofstream(folder_ + "/DejaVuSans.ttf", std::ios::binary) << font.bytes;
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", folder_ + "/DejaVuSans-Bold.ttf");
    Win32Test::SetFontsFolder(std::u16string(folder_.begin(), folder_.end()));
    GdiPlusTest::SetFontFolder(folder_);
  }
  ~DamagedFontFolder() {
    LFontFileInfo::Clear();
    Win32Test::SetFontsFolder(u"");
    GdiPlusTest::SetFontFolder("");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::string folder_;
};

struct Damage {
  const char* name;
  std::initializer_list<Edit> edits;
};
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

// Line figures no real font has, in one table or in all of them.
const Damage kExtremeFigures[] = {
    {"hhea ascender and descender at their limits",
     {{&DejaVuSans::hhea, kAscender, 32767}, {&DejaVuSans::hhea, kDescender, -32768}}},
    {"hhea line gap at its limit", {{&DejaVuSans::hhea, kLineGap, 32767}}},
    {"hhea upside down", {{&DejaVuSans::hhea, kAscender, -1901}, {&DejaVuSans::hhea, kDescender, 483}}},
    {"OS/2 win figures at their limits",
     {{&DejaVuSans::os2, kWinAscent, 65535}, {&DejaVuSans::os2, kWinDescent, 65535}}},
    {"OS/2 typo figures at their limits, to be used",
     {{&DejaVuSans::os2, kSelection, 0x0040 | 0x0080},
      {&DejaVuSans::os2, kTypoAscender, 32767},
      {&DejaVuSans::os2, kTypoDescender, -32768},
      {&DejaVuSans::os2, kTypoLineGap, 32767}}},
    {"every table at its limits",
     {{&DejaVuSans::hhea, kAscender, 32767},
      {&DejaVuSans::hhea, kDescender, -32768},
      {&DejaVuSans::os2, kWinAscent, 65535},
      {&DejaVuSans::os2, kWinDescent, 65535},
      {&DejaVuSans::os2, kSelection, 0x0040 | 0x0080},
      {&DejaVuSans::os2, kTypoAscender, 32767},
      {&DejaVuSans::os2, kTypoDescender, -32768}}},
    {"every table and the box at zero",
     {{&DejaVuSans::hhea, kAscender, 0},
      {&DejaVuSans::hhea, kDescender, 0},
      {&DejaVuSans::os2, kWinAscent, 0},
      {&DejaVuSans::os2, kWinDescent, 0},
      {&DejaVuSans::os2, kTypoAscender, 0},
      {&DejaVuSans::os2, kTypoDescender, 0},
      {&DejaVuSans::head, kBoxYMin, 0},
      {&DejaVuSans::head, kBoxYMax, 0}}},
};

// The em of 16 units that the head table allows, over outlines drawn on
// 2048: every glyph 128 times its size. Alone (the two bytes), and with the
// figures that would betray it scaled down too.
const Damage kTinyEm[] = {
    {"em of 16 units", {{&DejaVuSans::head, kUnitsPerEm, 16}}},
    {"em of 16 units, box and figures to match",
     {{&DejaVuSans::head, kUnitsPerEm, 16},
      {&DejaVuSans::head, kBoxXMin, -16},
      {&DejaVuSans::head, kBoxYMin, -8},
      {&DejaVuSans::head, kBoxXMax, 29},
      {&DejaVuSans::head, kBoxYMax, 20},
      {&DejaVuSans::hhea, kAscender, 15},
      {&DejaVuSans::hhea, kDescender, -4},
      {&DejaVuSans::hhea, kMaxAdvance, 30},
      {&DejaVuSans::os2, kWinAscent, 15},
      {&DejaVuSans::os2, kWinDescent, 4},
      {&DejaVuSans::os2, kTypoAscender, 12},
      {&DejaVuSans::os2, kTypoDescender, -4}}},
};

// Both renderers on windows of a control panel's size, with the damaged
// folder in place before the first renderer reads it.
class GLGdiFonts : public GLTesting::GLRendererTest, public testing::WithParamInterface<Damage> {
 protected:
  static constexpr int kPanelWidth = 800;
  static constexpr int kPanelHeight = 600;

  void SetUp() override {
    folder_ = std::make_unique<DamagedFontFolder>(GetParam().edits);
    GLRendererTest::SetUp();
    glWindow_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kPanelWidth, kPanelHeight, nullptr, nullptr,
                                nullptr, nullptr);
    gdiWindow_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kPanelWidth, kPanelHeight, nullptr, nullptr,
                                 nullptr, nullptr);
    gdi_ = new LGDIRenderer;
  }
  void TearDown() override {
    gdi_ = nullptr;
    DestroyWindow(gdiWindow_);
    DestroyWindow(glWindow_);
    GLRendererTest::TearDown();
    folder_.reset();
  }

  // One frame of the renderer on its window, with draw in it.
  template <class F>
  void Frame(LRenderer& renderer, HWND window, F draw) {
    RCPtr<LRenderContextInfo> context;
    ASSERT_EQ(renderer.InitRenderContextInfo({0, 0, kPanelWidth, kPanelHeight}, window, false, context), S_OK);
    context->GetUpdateRegion().AddRect({0, 0, kPanelWidth, kPanelHeight});
    renderer.RenderStart(context);
    draw();
    renderer.RenderFinish(context);
  }

  std::unique_ptr<DamagedFontFolder> folder_;
  HWND glWindow_ = nullptr;
  HWND gdiWindow_ = nullptr;
  RCPtr<LGDIRenderer> gdi_;
};

class GLGdiLineFigures : public GLGdiFonts {};

// The two renderers round a font's figures to pixels each their own way
// (GDI+ to the next whole pixel, FreeType to the nearest on a whole-pixel
// em), so their line heights may differ by one pixel; from the same figures
// they never differ by more.
TEST_P(GLGdiLineFigures, GiveBothRenderersOneLineHeight) {
  for (float points : {9.0f, 12.0f, 40.0f}) {
    const RCPtr<LFont> font(new LFont(u"DejaVu Sans", points, 0));
    std::int32_t glHeight = -1, glAscent = 0, glDescent = 0;
    std::int32_t gdiHeight = -1, gdiAscent = 0, gdiDescent = 0;
    ASSERT_EQ(renderer_->GetFontMetrics(font, glHeight, glAscent, glDescent), S_OK);
    ASSERT_EQ(gdi_->GetFontMetrics(font, gdiHeight, gdiAscent, gdiDescent), S_OK);
    EXPECT_NEAR(glHeight, gdiHeight, 1) << points;
    EXPECT_NEAR(glAscent, gdiAscent, 1) << points;
    EXPECT_NEAR(glDescent, gdiDescent, 1) << points;
    // No line is more than sixteen em high, eight above and eight below.
    const float pixelsPerEm = points * 96.0f / 72.0f;
    EXPECT_GT(glHeight, 0) << points;
    EXPECT_LE(static_cast<float>(glHeight), 16 * pixelsPerEm + 2) << points;
    EXPECT_LE(static_cast<float>(gdiHeight), 16 * pixelsPerEm + 2) << points;
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, GLGdiLineFigures, testing::ValuesIn(kExtremeFigures),
                         [](const testing::TestParamInfo<Damage>& info) { return "Case" + std::to_string(info.index); });

class GLGdiTinyEm : public GLGdiFonts {};

#ifdef PX_SANITIZED
constexpr double kProcessorBoundMs = 3000.0;
#else
constexpr double kProcessorBoundMs = 1000.0;
#endif

constexpr char16_t kHundredCharacters[] =
    u"The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! 0123456789 %&@";
static_assert(std::size(kHundredCharacters) == 101);

// Measuring then drawing the text, in each renderer, at a size from small to
// the largest a font may have.
TEST_P(GLGdiTinyEm, MeasuresAndDrawsAHundredCharactersWithinItsProcessorTimeAnd64MB) {
  // The first text each renderer draws sets up what every later one uses
  // (the GL's programs for textured glyphs, the surfaces): drawn in the
  // undamaged bold face, and not counted.
  const RCPtr<LFont> small(new LFont(u"DejaVu Sans", 9.0f, FontStyleBold));
  Frame(*renderer_, glWindow_, [&] { renderer_->DrawText(u"warm", small, {0, 0}, ColorT::FromARGB(0xFFFFFFFF)); });
  Frame(*gdi_, gdiWindow_, [&] { gdi_->DrawText(u"warm", small, {0, 0}, ColorT::FromARGB(0xFFFFFFFF)); });
  for (float points : {9.0f, 150.0f, LFont::kMaxPointSize}) {
    const RCPtr<LFont> font(new LFont(u"DejaVu Sans", points, 0));
    const WString text(kHundredCharacters);
    for (LRenderer* renderer : {static_cast<LRenderer*>(renderer_.Get()), static_cast<LRenderer*>(gdi_.Get())}) {
      const bool gl = renderer == renderer_.Get();
      const HWND window = gl ? glWindow_ : gdiWindow_;
      RectT<float> box;
      double ms = 0, processorMs = 0;
      long long grown = 0;
      Frame(*renderer, window, [&] {
        const auto start = std::chrono::steady_clock::now();
        const double processorStart = ProcessorMilliseconds();
        grown = PeakGrowth([&] {
          box = renderer->MeasureText(text, font);
          renderer->DrawText(text, font, {10, 10}, ColorT::FromARGB(0xFFFFFFFF));
        });
        processorMs = ProcessorMilliseconds() - processorStart;
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      });
      const std::string what = std::string(gl ? "OpenGL" : "GDI+") + " at " + std::to_string(points) + " pt";
      std::printf("%s: %.1f ms (%.1f ms of processor time), %.1f MB\n", what.c_str(), ms, processorMs,
                  static_cast<double>(grown) / (1 << 20));
      EXPECT_GT(box.width, 0.0f) << what;
      // The OpenGL renderer rasterises what its atlas can hold: at 9 points
      // the few narrow glyphs fill it to its largest (512 x 16384), 0.15 s
      // of processor time under AddressSanitizer on the machine the figures
      // come from, and up to 1.1 s on a shared CI machine running eight
      // suites at once (the processor time of the GL's rasteriser threads
      // is counted too). Glyphs rasterised past what the atlas holds take
      // 110 s and 950 MB at 150 points under AddressSanitizer.
      EXPECT_LT(processorMs, kProcessorBoundMs) << what;
      EXPECT_LT(grown, 64LL << 20) << what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, GLGdiTinyEm, testing::ValuesIn(kTinyEm),
                         [](const testing::TestParamInfo<Damage>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace PX
