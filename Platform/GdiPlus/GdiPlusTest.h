// Hooks for tests: counts of what the stand-in did and failures to inject.
// Not for the code under test.
#pragma once

#include <string>

#include "GdiPlusFlat.h"

namespace GdiPlusTest {

// Images decoded from files and streams (successful or not), cached bitmaps
// created, paths created (GdipCreatePath and GdipClonePath), fonts created,
// string formats created, GdipBitmapSetPixel calls.
long Decodes();
long CachedBitmapsCreated();
long PathsCreated();
long FontsCreated();
long StringFormatsCreated();
long SetPixelCalls();
// Coverage bytes of the glyphs kept rendered; bounded between layouts.
long CachedGlyphBytes();
// Pixels of the stores taken for bitmaps the stand-in owns, all together.
long PixelsTaken();
void ResetCounts();

// Images, graphics and other objects alive now.
long LiveObjects();

// Whether GDI+ is started (a GdiplusStartup not yet matched by its
// GdiplusShutdown).
bool Running();
// Flat calls made while GDI+ was not started, before its start-up or after
// its end, and the name of the last of them (empty when none was). Such a
// call is refused with GdiplusNotInitialized, except a release (dispose,
// delete), which still frees its object.
long CallsWhileStopped();
std::string LastCallWhileStopped();

// The next `count` calls of the flat function named `call` (for example
// "GdipBitmapLockBits") fail with `status` before doing anything.
void FailNext(const std::string& call, int count = 1, GpStatus status = GenericError);
void ClearFailures();

// The folder whose TrueType files are the font families (empty: $PX_FONTS_DIR,
// else the system's DejaVu folder); the next family lookup reads it again.
void SetFontFolder(const std::string& folder);

}  // namespace GdiPlusTest

#include <cstdint>
#include <vector>

namespace GdiPlusTest {

// PNG bytes of width x height unpremultiplied ARGB pixels (rows `stride`
// bytes apart), for fixtures and for writing images a person can look at;
// empty on failure.
std::vector<std::uint8_t> EncodePng(int width, int height, const std::uint32_t* argb, int stride);

}  // namespace GdiPlusTest
