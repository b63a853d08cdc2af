// Screenshots of windows: from the display when a backend shows them, else
// from the pixel store; PNG files of them.
#include <png.h>

#include <cstdio>
#include <memory>

#include "UserInternal.h"

namespace Win32Window {

// False only for a null image or a dead window. When there is no backend, or its capture fails,
// the pixels come from the store, converted from premultiplied 0xAARRGGBB to straight RGBA bytes.
bool CaptureWindow(HWND window, Image* image) {
  if (image == nullptr || !IsWindow(window)) return false;
  if (Backend* backend = Win32User::Backend(); backend != nullptr && backend->Capture(window, image)) return true;
  int width = 0, height = 0;
  const std::vector<std::uint32_t> pixels = ReadPixels(window, &width, &height);
  image->width = width;
  image->height = height;
  image->rgba.resize(pixels.size() * 4);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const std::uint32_t p = pixels[i];
    const std::uint32_t a = p >> 24;
    // Divides the alpha back out, rounding to nearest: c = 64 with a = 128 gives (16320 + 64) /
    // 128 = 128. Alpha 0 would divide by zero and becomes 0; a channel larger than its alpha is
    // capped at 255.
    auto channel = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    image->rgba[i * 4 + 0] = channel((p >> 16) & 0xFF);
    image->rgba[i * 4 + 1] = channel((p >> 8) & 0xFF);
    image->rgba[i * 4 + 2] = channel(p & 0xFF);
    image->rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return true;
}

bool WritePng(const Image& image, const std::string& path) {
  // The row pointers below rely on this exact size. The cast makes the product size_t, so it is
  // not computed in int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a failure in any later png call ends in this
  // branch. The file was opened before the jump point and is closed by its owner on return.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&image.rgba[static_cast<size_t>(y) * image.width * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace Win32Window
