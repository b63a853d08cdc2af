// Pixel formats of device contexts and OpenGL rendering contexts, as
// user-mode code sets them up: the pixel-format calls and the wgl calls, with
// the two extension entry points that wglGetProcAddress hands out.
//
// Here a window's device context draws into an off-screen OpenGL surface of
// the window's client size (a pbuffer on Mesa's surfaceless platform through
// EGL), made when the window first needs one and made again at the new size
// when the window was resized; one rendering context is one EGL context
// (compatibility profile: fixed function, display lists, GLU). The pixel
// formats come from a table that tests may replace (WglTest.h); by default
// it holds a double-buffered swap-copy format first, then swap-exchange,
// single-buffered and generic ones.
//
//   HDC dc = GetDC(window);
//   PIXELFORMATDESCRIPTOR pfd{.nSize = sizeof pfd, .nVersion = 1,
//                             .dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER,
//                             .cColorBits = 32};
//   SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
//   HGLRC gl = wglCreateContext(dc);
//   wglMakeCurrent(dc, gl);
//   ... OpenGL calls draw into the window ...
//   wglSwapLayerBuffers(dc, WGL_SWAP_MAIN_PLANE);
//   wglMakeCurrent(nullptr, nullptr);
//   wglDeleteContext(gl);
//
// A window takes one pixel format, once: setting the same again succeeds, a
// different one fails. A context draws only on windows of its own format.
// Failures set the thread's last error.
//
// Threads: a context is current on one thread at a time (the thread that
// made it current); the tables are locked, so any thread may call.
#pragma once

#include <cstdint>

#include "WinDef.h"
#include "WinTypes.h"

struct PIXELFORMATDESCRIPTOR {
  WORD nSize;
  WORD nVersion;
  DWORD dwFlags;
  BYTE iPixelType;
  BYTE cColorBits;
  BYTE cRedBits;
  BYTE cRedShift;
  BYTE cGreenBits;
  BYTE cGreenShift;
  BYTE cBlueBits;
  BYTE cBlueShift;
  BYTE cAlphaBits;
  BYTE cAlphaShift;
  BYTE cAccumBits;
  BYTE cAccumRedBits;
  BYTE cAccumGreenBits;
  BYTE cAccumBlueBits;
  BYTE cAccumAlphaBits;
  BYTE cDepthBits;
  BYTE cStencilBits;
  BYTE cAuxBuffers;
  BYTE iLayerType;
  BYTE bReserved;
  DWORD dwLayerMask;
  DWORD dwVisibleMask;
  DWORD dwDamageMask;
};
using LPPIXELFORMATDESCRIPTOR = PIXELFORMATDESCRIPTOR*;
static_assert(sizeof(PIXELFORMATDESCRIPTOR) == 40);

// dwFlags.
constexpr DWORD PFD_DOUBLEBUFFER = 0x00000001;
constexpr DWORD PFD_STEREO = 0x00000002;
constexpr DWORD PFD_DRAW_TO_WINDOW = 0x00000004;
constexpr DWORD PFD_DRAW_TO_BITMAP = 0x00000008;
constexpr DWORD PFD_SUPPORT_GDI = 0x00000010;
constexpr DWORD PFD_SUPPORT_OPENGL = 0x00000020;
constexpr DWORD PFD_GENERIC_FORMAT = 0x00000040;
constexpr DWORD PFD_SWAP_EXCHANGE = 0x00000200;
constexpr DWORD PFD_SWAP_COPY = 0x00000400;
constexpr DWORD PFD_GENERIC_ACCELERATED = 0x00001000;
constexpr DWORD PFD_SUPPORT_COMPOSITION = 0x00008000;

constexpr BYTE PFD_TYPE_RGBA = 0;
constexpr BYTE PFD_MAIN_PLANE = 0;

constexpr UINT WGL_SWAP_MAIN_PLANE = 0x00000001;

struct HGLRC__;
using HGLRC = HGLRC__*;
using PROC = void (*)();

// The index (from 1) of the first table format that has every dwFlags bit
// asked for; else the first format that supports OpenGL; 0 when there is
// none or ppfd is null.
int ChoosePixelFormat(HDC hdc, const PIXELFORMATDESCRIPTOR* ppfd);
// Gives hdc's window the format (see above); the descriptor is not read.
BOOL SetPixelFormat(HDC hdc, int format, const PIXELFORMATDESCRIPTOR* ppfd);
// The window's format, 0 when none is set.
int GetPixelFormat(HDC hdc);
// Copies format's description (at most nBytes of it) into ppfd when ppfd is
// not null; returns the number of formats, 0 for a format out of range.
int DescribePixelFormat(HDC hdc, int iPixelFormat, UINT nBytes, LPPIXELFORMATDESCRIPTOR ppfd);

// A rendering context of hdc's window's format; null when the window has
// none.
HGLRC wglCreateContext(HDC hdc);
// Deletes hglrc with its display lists and textures; released first when
// it is current on this thread.
BOOL wglDeleteContext(HGLRC hglrc);
// Makes hglrc current on this thread drawing into hdc's window; a null
// hglrc releases the current one. Fails for a context current on another
// thread and for a window whose format is not the context's.
BOOL wglMakeCurrent(HDC hdc, HGLRC hglrc);
HGLRC wglGetCurrentContext();
HDC wglGetCurrentDC();
// Presents the frame: finishes the GL's work on the window and counts it.
BOOL wglSwapLayerBuffers(HDC hdc, UINT fuPlanes);
// "wglGetExtensionsStringARB" and "wglChoosePixelFormatARB"; null
// (ERROR_PROC_NOT_FOUND) for any other name.
PROC wglGetProcAddress(LPCSTR lpszProc);
