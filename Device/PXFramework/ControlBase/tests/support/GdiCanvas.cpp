/*
 * Draws frames through the real GDI+ renderer into an offscreen back surface and hands them back
 * as plain pixels. The constructor starts GDI+, makes a window that is not shown and ties one
 * render context to it. A frame then runs Begin(), the caller's drawing through the renderer, and
 * End(), which copies the surface into m_pixels. WritePng() reads that copy and not the surface,
 * so it needs an End() before it.
 */
#include "GdiCanvas.h"

#include <filesystem>
#include <fstream>

#include "GdiPlusTest.h"
#include "Renderer/Gdi/GDIRenderContextInfo.h"
#include "Renderer/Gdi/GDIRenderer.h"

namespace PX::testing {

namespace {

// Turns one premultiplied pixel into straight alpha, rounding to nearest by adding a / 2 before
// the division. Example: 0x80402000 has alpha 128, red 64 gives (64 * 255 + 64) / 128 = 128 and
// green 32 gives 64, so the result is 0x80804000. The clamp keeps a channel larger than its alpha
// from spilling into the next byte.
std::uint32_t Unpremultiply(std::uint32_t p) {
  const std::uint32_t a = p >> 24;
  // Alpha 0 must leave here, since the division below would be by zero; opaque pixels need no
  // change.
  if (a == 0 || a == 255) return a == 0 ? 0 : p;
  auto div = [a](std::uint32_t c) { return std::min(255u, (c * 255 + a / 2) / a); };
  return (a << 24) | (div((p >> 16) & 0xff) << 16) | (div((p >> 8) & 0xff) << 8) | div(p & 0xff);
}

}  // namespace

GdiCanvas::GdiCanvas(int width, int height) : m_width(width), m_height(height) {
  GdiplusStartupInput input;
  // GDI+ has to run before the renderer and its surfaces exist; the token is kept for the
  // shutdown.
  GdiplusStartup(&m_token, &input, nullptr);
  m_window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, width, height, nullptr, nullptr, nullptr, nullptr);
  m_renderer = RCPtr<LRenderer>(new LGDIRenderer);
  m_renderer->InitRenderContextInfo({0, 0, width, height}, m_window, true, m_context);
  m_dirty.AddRect({0, 0, width, height});
}

GdiCanvas::~GdiCanvas() {
  // The order matters: context and renderer go before the window they draw for and before GDI+
  // stops. Left to the member destructors, they would be released only after GdiplusShutdown().
  m_context = nullptr;
  m_renderer = nullptr;
  DestroyWindow(m_window);
  GdiplusShutdown(m_token);
}

void GdiCanvas::Begin(std::uint32_t background) {
  m_renderer->RenderStart(m_context);
  m_renderer->FillRect({0, 0, m_width, m_height}, ColorT::FromARGB(background), false);
}

const std::vector<std::uint32_t>& GdiCanvas::End() {
  m_renderer->RenderFinish(m_context);
  // The back surface is reached through the GDI type, so the context must be the one the GDI
  // renderer made.
  auto* gdi = dynamic_cast<LGDIRenderContextInfo*>(m_context.Get());
  GpBitmap* bitmap = gdi->GetBackSurface()->GetBitmap();
  BitmapData data{};
  // Cleared before the lock, so a failed lock returns an empty picture and not the previous frame.
  // The returned reference is to the member, which the next End() overwrites.
  m_pixels.clear();
  if (GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data) == Ok) {
    for (int y = 0; y < m_height; ++y) {
      // Rows are found by byte offset with Stride, which may differ from width * 4 and may be
      // negative; y is widened first so that the product is signed.
      const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(data.Scan0) +
                                                               static_cast<std::ptrdiff_t>(y) * data.Stride);
      for (int x = 0; x < m_width; ++x) m_pixels.push_back(Unpremultiply(row[x]));
    }
    GdipBitmapUnlockBits(bitmap, &data);
  }
  return m_pixels;
}

std::string GdiCanvas::OutputDir() {
  const std::string dir = TESSARO_CONTROLBASE_OUTPUT_DIR;
  // Makes missing parent folders too, accepts a folder that exists, and throws when it cannot make
  // one.
  std::filesystem::create_directories(dir);
  return dir;
}

std::string GdiCanvas::WritePng(const std::string& name) const {
  const std::string path = OutputDir() + "/" + name + ".png";
  // m_pixels is packed without row padding, so a row is m_width * 4 bytes.
  const std::vector<std::uint8_t> png = GdiPlusTest::EncodePng(m_width, m_height, m_pixels.data(), m_width * 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return path;
}

}  // namespace PX::testing
