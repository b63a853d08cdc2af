// Hooks for tests of code that draws with OpenGL through the WGL stand-in:
// the pixel-format table, the extensions on offer, failures to inject, what
// was called, and the pixels and GL objects that exist. Not for the code
// under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Wgl.h"

namespace WglTest {

// The formats from now on (index 1 is the first); an empty table offers none.
void SetPixelFormats(const std::vector<PIXELFORMATDESCRIPTOR>& formats);
// The default table.
std::vector<PIXELFORMATDESCRIPTOR> DefaultPixelFormats();
// A format with dwFlags and 32 colour bits (8 each), as the table holds them.
PIXELFORMATDESCRIPTOR MakeFormat(DWORD flags);

// What wglGetExtensionsStringARB answers from now on.
void SetExtensions(const std::string& extensions);
// Whether wglGetProcAddress hands out name ("wglChoosePixelFormatARB", ...).
void SetProcAvailable(const std::string& name, bool available);
// wglGetProcAddress calls for name so far.
int ProcAddressCalls(const std::string& name);

// The next `count` calls of function (its name: "ChoosePixelFormat",
// "SetPixelFormat", "DescribePixelFormat", "wglCreateContext",
// "wglMakeCurrent", "wglSwapLayerBuffers", "wglChoosePixelFormatARB") fail;
// `skip` calls succeed first.
void FailNext(const std::string& function, int count = 1, int skip = 0);

// Back to the default table, extensions and entry points, no failures
// pending, counters at 0.
void Reset();

// Swaps presented for the window so far.
int SwapCount(HWND window);
// Contexts and window surfaces that exist now.
int LiveContexts();
int LiveSurfaces();

// The window's pixels as the GL drew them, top row first, as 0xAARRGGBB
// values (the GL's own alpha); empty for a window without a surface. The
// current context and window stay current.
std::vector<std::uint32_t> ReadWindowPixels(HWND window, int* width = nullptr, int* height = nullptr);

// Display lists and textures that exist in a context (names below 65536).
struct GLObjects {
  int lists = 0;
  int textures = 0;
};
GLObjects CountGLObjects(HGLRC context);

}  // namespace WglTest
