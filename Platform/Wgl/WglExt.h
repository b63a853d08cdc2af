// The WGL extensions that wglGetProcAddress hands out: the extension string
// and the choice of pixel formats by attributes.
#pragma once

#include "Wgl.h"

using FLOAT = float;

// Blank-separated extension names.
using PFNWGLGETEXTENSIONSSTRINGARBPROC = const char* (*)(HDC hdc);

// Formats matching integer attribute pairs (ending with a 0 name) into
// piFormats, at most nMaxFormats, the count into *nNumFormats; the float
// attributes are not read. Unknown attribute names fail
// (ERROR_INVALID_PARAMETER).
using PFNWGLCHOOSEPIXELFORMATARBPROC = BOOL (*)(HDC hdc, const int* piAttribIList, const FLOAT* pfAttribFList,
                                                UINT nMaxFormats, int* piFormats, UINT* nNumFormats);

constexpr int WGL_DRAW_TO_WINDOW_ARB = 0x2001;
constexpr int WGL_SWAP_METHOD_ARB = 0x2007;
constexpr int WGL_SUPPORT_OPENGL_ARB = 0x2010;
constexpr int WGL_DOUBLE_BUFFER_ARB = 0x2011;
constexpr int WGL_PIXEL_TYPE_ARB = 0x2013;
constexpr int WGL_SWAP_EXCHANGE_ARB = 0x2028;
constexpr int WGL_SWAP_COPY_ARB = 0x2029;
constexpr int WGL_TYPE_RGBA_ARB = 0x202B;
