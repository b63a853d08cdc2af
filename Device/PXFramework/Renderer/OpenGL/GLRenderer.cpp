// The OpenGL renderer's set-up: pixel format and rendering context, render
// contexts, frames and presentation, viewport, scissor and translation.
#include "Renderer/OpenGL/GLRenderer.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ObjectBase/Exception.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "TimeApi.h"
#include "WglExt.h"
#include "WinBase.h"
#include "WinUser.h"
#include "Windows.h"

namespace PX {

namespace {

constexpr const char* kSource = "Renderer\\OpenGL\\GLRenderer";
constexpr const char* kConstructor = "PX::LGLRenderer::LGLRenderer";

// The framework's texts of the renderer's messages.
enum class GLText {
  kCaption,
  kUpdateDriver,
  kChoosePixelFormat,
  kSetPixelFormat,
  kCreateContext,
  kGetProcAddress,
};

struct TextEntry {
  GLText id;
  const char16_t* text;
};

constexpr TextEntry kTexts[] = {
    {.id = GLText::kCaption, .text = u"OpenGL Error"},
    {.id = GLText::kUpdateDriver,
     .text = u"Updating your video card driver, with the latest driver from the manufacturer of your video card, "
             u"may solve this issue."},
    {.id = GLText::kChoosePixelFormat, .text = u"ChoosePixelFormat failed."},
    {.id = GLText::kSetPixelFormat, .text = u"SetPixelFormat failed."},
    {.id = GLText::kCreateContext, .text = u"wglCreateContext failed."},
    {.id = GLText::kGetProcAddress, .text = u"wglGetProcAddress(\"wglGetExtensionsStringARB\") failed with error %d: %s."},
};

// Looks the text up by id, so the order of the table does not matter; an id without an entry gives
// an empty string.
std::u16string Text(GLText id) {
  for (const TextEntry& entry : kTexts) {
    if (entry.id == id) return entry.text;
  }
  return std::u16string();
}

// The message box of a failure, then the runtime error (line 0: no box).
[[noreturn]] void Fail(GLText message, const char* function, int line, bool showBox = true) {
  // showBox alone decides whether the box appears; the line number is only passed on into the
  // error. Without the box the message goes unused.
  if (showBox) {
    const std::u16string text = Text(message) + Text(GLText::kUpdateDriver);
    MessageBoxW(nullptr, text.c_str(), Text(GLText::kCaption).c_str(), MB_ICONWARNING);
  }
  ThrowError<std::runtime_error>({function, kSource, line});
}

// The format text with its "%d" and "%s" replaced by number and text, each
// once and in that order; any other "%" stays as it is. At most limit
// characters of the result are kept.
std::u16string FormatTwo(const std::u16string& format, int number, const std::u16string& text, size_t limit) {
  // Inserted text is not scanned again, so a "%d" inside the system's message stays as it is. For
  // example "error %d: %s." with 127 and "gone" becomes "error 127: gone.".
  std::u16string out;
  bool numberDone = false;
  bool textDone = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size()) {
      if (format[i + 1] == u'd' && !numberDone) {
        for (char c : std::to_string(number)) out.push_back(static_cast<char16_t>(c));
        numberDone = true;
        ++i;
        continue;
      }
      if (format[i + 1] == u's' && !textDone) {
        out += text;
        textDone = true;
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  // The cut comes after both replacements, so a long inserted text costs the end of the message,
  // not its beginning.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

LGLRenderer::LGLRenderer(const RCPtr<LFontRenderer>& fontRenderer, HWND window)
    : m_fontRenderer(fontRenderer), m_window(window), m_lastPurge(timeGetTime()) {
  // The descriptor is only a wish: ChoosePixelFormat returns the nearest format, which may lack
  // double buffering or copy swap. m_doubleBuffered still has its initial value true here, so a
  // double-buffered format is asked for.
  PIXELFORMATDESCRIPTOR wanted{};
  wanted.nSize = sizeof wanted;
  wanted.nVersion = 1;
  wanted.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_SWAP_COPY | (m_doubleBuffered ? PFD_DOUBLEBUFFER : 0);
  wanted.iPixelType = PFD_TYPE_RGBA;
  wanted.cColorBits = 32;

  HDC windowDC = GetDC(window);
  m_pixelFormat = ChoosePixelFormat(windowDC, &wanted);
  if (m_pixelFormat == 0) {
    ReleaseDC(window, windowDC);
    Fail(GLText::kChoosePixelFormat, kConstructor, 144);
  }

  // Windows lets a window's pixel format be set only once. The first GL context is therefore made
  // on a throwaway window, which leaves the real one free for the format ChooseArbFormat may find.
  HWND dummy = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_BORDER | WS_SYSMENU, 0, 0, 1, 1, nullptr, nullptr,
                               nullptr, nullptr);
  if (dummy == nullptr) {
    ReleaseDC(window, windowDC);
    Fail(GLText::kCaption, kConstructor, 150, false);
  }
  HDC dummyDC = GetDC(dummy);
  // Shared by the failure paths from here on and by the normal end. The GL context is released
  // first, because it may still be current on the device context that is given back next.
  auto dropDummy = [&] {
    wglMakeCurrent(nullptr, nullptr);
    ReleaseDC(dummy, dummyDC);
    DestroyWindow(dummy);
    ReleaseDC(window, windowDC);
  };
  if (!SetPixelFormat(dummyDC, m_pixelFormat, &wanted)) {
    dropDummy();
    Fail(GLText::kSetPixelFormat, kConstructor, 161);
  }
  m_context = wglCreateContext(dummyDC);
  if (m_context == nullptr) {
    dropDummy();
    Fail(GLText::kCreateContext, kConstructor, 171);
  }
  // Each announced context is withdrawn again where it is deleted: in ChooseArbFormat, in the
  // catch block below or in the destructor.
  AnnounceGLContext(m_context);
  // The flags are read back from the chosen format, since what was asked for need not be what was
  // given. They decide later how RenderFinish presents: by a swap, by a copy to the front buffer
  // or by a flush alone.
  DescribePixelFormat(dummyDC, m_pixelFormat, sizeof m_description, &m_description);
  m_doubleBuffered = (m_description.dwFlags & PFD_DOUBLEBUFFER) != 0;
  // A format that supports desktop composition does not count as copy swap, even when it has the
  // copy flag.
  m_copySwap = (m_description.dwFlags & PFD_SWAP_COPY) != 0 && (m_description.dwFlags & PFD_SUPPORT_COMPOSITION) == 0;

  // WGL extension functions can only be looked up while a GL context is current, so this comes
  // before the queries below.
  wglMakeCurrent(dummyDC, m_context);
  try {
    // The better format is searched only when the first one lacks double buffering or copy swap;
    // otherwise the context made above is kept.
    if ((!m_doubleBuffered || !m_copySwap) && IsWglExtensionSupported(windowDC, "WGL_ARB_pixel_format") &&
        wglGetProcAddress("wglChoosePixelFormatARB") != nullptr) {
      ChooseArbFormat(windowDC);
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the GL context has to be deleted
    // here. dropDummy comes first, because it also makes the context no longer current.
    dropDummy();
    wglDeleteContext(m_context);
    WithdrawGLContext(m_context);
    throw;
  }
  dropDummy();
}

void LGLRenderer::ChooseArbFormat(HDC windowDC) {
  auto choose = reinterpret_cast<PFNWGLCHOOSEPIXELFORMATARBPROC>(wglGetProcAddress("wglChoosePixelFormatARB"));
  // Pairs of attribute and value, ended by a zero. Unlike the descriptor above these are
  // requirements: a format that misses one is not returned.
  const int attributes[] = {WGL_DRAW_TO_WINDOW_ARB, 1,
                            WGL_PIXEL_TYPE_ARB,     WGL_TYPE_RGBA_ARB,
                            WGL_DOUBLE_BUFFER_ARB,  1,
                            WGL_SWAP_METHOD_ARB,    WGL_SWAP_COPY_ARB,
                            0,                      0};
  int formats[64] = {};
  UINT count = 0;
  // Returning early anywhere before SetPixelFormat leaves the window untouched and the first
  // context, format and flags in force.
  if (choose == nullptr || !choose(windowDC, attributes, nullptr, 64, formats, &count) || count < 1) {
    return;
  }
  const int format = formats[0];
  PIXELFORMATDESCRIPTOR description{};
  DescribePixelFormat(windowDC, format, sizeof description, &description);
  // The two values differ only in bit 0x40, which is PFD_GENERIC_FORMAT. Clearing it lets format
  // 14 with exactly these flags pass the test below, which would otherwise turn it down.
  if (description.dwFlags == 0x8465 && format == 14) {
    description.dwFlags = 0x8425;
  }
  if ((description.dwFlags & PFD_GENERIC_FORMAT) != 0) {
    return;
  }
  // This is the window's one chance to get a pixel format, so the checks that can still reject the
  // candidate come before it.
  if (!SetPixelFormat(windowDC, format, &description)) {
    Fail(GLText::kSetPixelFormat, kConstructor, 247);
  }
  HGLRC context = wglCreateContext(windowDC);
  if (context == nullptr) {
    return;
  }
  // The old context goes only once its replacement exists, and the fields change together, so that
  // m_context, m_pixelFormat and the flags describe the same format. Deleting a context that is
  // current on this thread also releases it.
  wglDeleteContext(m_context);
  WithdrawGLContext(m_context);
  AnnounceGLContext(context);
  m_context = context;
  m_description = description;
  m_pixelFormat = format;
  m_doubleBuffered = (description.dwFlags & PFD_DOUBLEBUFFER) != 0;
  m_copySwap = (description.dwFlags & PFD_SWAP_COPY) != 0;
}

LGLRenderer::~LGLRenderer() {
  if (wglGetCurrentContext() == m_context) {
    wglMakeCurrent(nullptr, nullptr);
  }
  // The cached objects and the glyph atlases go with the context.
  for (ShapeCache* cache : {&m_fillPolygons, &m_polygonOutlines, &m_lineSegments, &m_polylines, &m_colorRectLists}) {
    // A mark one past the clock lies above every stamp given so far, so this empties the cache
    // instead of sparing what was used recently.
    cache->Purge(cache->GetClock() + 1);
  }
  m_textures.Purge(m_textures.GetClock() + 1);
  // The font renderer is let go before the GL context is deleted, because the glyph atlases it
  // leads to are textures of that context.
  m_fontRenderer = nullptr;
  if (m_context != nullptr) {
    wglDeleteContext(m_context);
    WithdrawGLContext(m_context);
  }
}

// The creation function is registered under the OpenGL type number; nothing is built until a
// renderer of that type is asked for.
void LGLRenderer::Register() { RegisterRendererType(kRendererOpenGL, &LGLRenderer::CreateForWindow); }

RCPtr<LRenderer> LGLRenderer::CreateForWindow(const RectT<LONG>&, HWND window) {
  RCPtr<LGlyphProcessor> glyphs(new LGLGlyphRenderer);
  RCPtr<LFontRenderer> fonts(new LFreetypeFontRenderer(glyphs, glyphs));
  return RCPtr<LRenderer>(new LGLRenderer(fonts, window));
}

bool LGLRenderer::IsWglExtensionSupported(HDC dc, const char* name) {
  // Extension names are separated by spaces, so a name containing one could match across two
  // neighbours; it is refused, like an empty name.
  if (name == nullptr || *name == '\0' || std::strchr(name, ' ') != nullptr) {
    return false;
  }
  auto getExtensions =
      reinterpret_cast<PFNWGLGETEXTENSIONSSTRINGARBPROC>(wglGetProcAddress("wglGetExtensionsStringARB"));
  if (getExtensions == nullptr) {
    // The error code is read at once, before another system call can replace it.
    const DWORD error = GetLastError();
    LPWSTR system = nullptr;
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, error, 0x400,
                   reinterpret_cast<LPWSTR>(&system), 0, nullptr);
    const std::u16string text =
        FormatTwo(Text(GLText::kGetProcAddress) + Text(GLText::kUpdateDriver), static_cast<int>(error),
                  system != nullptr ? std::u16string(system) : std::u16string(), 179);
    MessageBoxW(nullptr, text.c_str(), Text(GLText::kCaption).c_str(), MB_OK);
    // FormatMessageW allocated the buffer, so it is freed here; when it failed the pointer is
    // still null, which LocalFree accepts.
    LocalFree(system);
    return false;
  }
  const char* extensions = getExtensions(dc);
  if (extensions == nullptr) {
    return false;
  }
  const size_t length = std::strlen(name);
  // A hit counts only between spaces or the ends of the string. Looking for "WGL_ARB_pixel_format"
  // in "WGL_ARB_pixel_format_float WGL_ARB_pixel_format", the first hit is followed by "_" and is
  // passed over, and the search goes on one character later to find the second.
  for (const char* at = std::strstr(extensions, name); at != nullptr; at = std::strstr(at + 1, name)) {
    const bool starts = at == extensions || at[-1] == ' ';
    const bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) {
      return true;
    }
  }
  return false;
}

PXRESULT LGLRenderer::InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                            RCPtr<LRenderContextInfo>& out) {
  RCPtr<LGLRenderContextInfo> context(new LGLRenderContextInfo(client, window, offscreenOnly));
  out = context;
  PIXELFORMATDESCRIPTOR bare{};
  bare.nSize = sizeof bare;
  bare.nVersion = 1;
  // The index decides the format and the descriptor has no influence on it, so a bare one will do.
  // The window must have the same format as m_context, or wglMakeCurrent would refuse the pair.
  if (!SetPixelFormat(context->GetDeviceContext(), m_pixelFormat, &bare)) {
    Fail(GLText::kSetPixelFormat, "PX::LGLRenderer::InitRenderContextInfo", 334);
  }
  if (wglMakeCurrent(context->GetDeviceContext(), m_context)) {
    // The context was built before the GL context was current on it.
    context->ReadMaxViewportSize();
    SetupGLState();
  }
  return S_OK;
}

// These settings belong to the GL context, not to the window, so they hold for every render
// context that shares it. GL must be current.
void LGLRenderer::SetupGLState() {
  glClearColor(0, 0, 0, 0);
  glColor4f(1, 1, 1, 1);
  glDisable(GL_LIGHTING);
  glDisable(GL_DITHER);
  glDisable(GL_DEPTH_TEST);
  glShadeModel(GL_SMOOTH);
  glDisable(GL_CULL_FACE);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  glHint(GL_POLYGON_SMOOTH_HINT, GL_NICEST);
  // Rows of uploaded pixels follow each other without padding. With GL's default of 4, a row of
  // single bytes whose width is not a multiple of four would be read skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glEnable(GL_ALPHA_TEST);
  // Fragments that are practically transparent are dropped before blending: an alpha of 0 fails
  // the test, 2/255 passes.
  glAlphaFunc(GL_GREATER, 1.0f / 255.0f);
  // Texture pixels are multiplied by the current colour, so white shows them unchanged and another
  // colour tints them.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  glEnable(GL_POINT_SMOOTH);
  glEnable(GL_LINE_SMOOTH);
  glDisable(GL_POLYGON_SMOOTH);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glEnable(GL_SCISSOR_TEST);
}

LGLRenderContextInfo* LGLRenderer::CurrentGLContext() const {
  // The cast needs no check, because RenderStart turns away contexts of another type before they
  // can become current.
  return static_cast<LGLRenderContextInfo*>(GetCurrentContext());
}

PXRESULT LGLRenderer::SetViewport(const RectT<LONG>& viewport) {
  LRenderer::SetViewport(viewport);
  glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  // GL may clamp the size it was given, so the projection is built from the viewport actually in
  // force; one unit then stays one pixel.
  GLint effective[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, effective);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Bottom and top are swapped to make y run downwards: in an 800 by 600 viewport (0, 0) is the
  // top left corner and (800, 600) the bottom right.
  glOrtho(0, effective[2], effective[3], 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  return S_OK;
}

PXRESULT LGLRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  if (context && dynamic_cast<LGLRenderContextInfo*>(context.Get()) == nullptr) {
    return E_INVALIDARG;  // another renderer's: it has no GL surface
  }
  LRenderer::RenderStart(context);
  // Saved before this frame's own context is made current, because RenderFinish hands exactly this
  // pair back.
  m_frameStartGL.push_back({wglGetCurrentContext(), wglGetCurrentDC()});
  wglMakeCurrent(context->GetDeviceContext(), m_context);
  // GL objects whose deletion had to wait can go now that a context is current.
  DeleteDeferredGLObjects();
  SetViewport(context->GetViewport());
  // Matched by the glPopMatrix in RenderFinish; a nested frame thereby leaves the outer frame's
  // translation intact.
  glPushMatrix();
  // The frame starts from its own context's transform, not from the one of
  // a frame it is nested in; RenderFinish gives that frame its own back.
  glLoadIdentity();
  // The state the frame starts with is the device's too.
  const RenderState& state = context->GetState();
  if (state.translation.x != 0 || state.translation.y != 0) {
    glTranslatef(static_cast<float>(state.translation.x), static_cast<float>(state.translation.y), 0);
  }
  // The clip is kept in translated coordinates while the scissor box is in window pixels, so the
  // translation is added: a clip at x 10 under a translation of 5 starts at pixel 15.
  SetScissor({state.clip.x + state.translation.x, state.clip.y + state.translation.y, state.clip.width,
              state.clip.height});
  return S_OK;
}

PXRESULT LGLRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  // Null (also with no frame started), or not the current context (another
  // renderer's never is): the mismatch error, before any GL state is touched.
  if (!context || GetCurrentContext() != context.Get()) {
    return LRenderer::RenderFinish(context);  // throws
  }
  DrainGLErrors();
  glPopMatrix();
  // Taken before the base class ends this frame, while the depth still counts it.
  const bool outermost = GetContextDepth() == 1;
  if (context->IsOffscreenOnly()) {
    glFlush();
  } else {
    if (!m_doubleBuffered) {
      glFlush();
    } else if (m_copySwap) {
      static_cast<LGLRenderContextInfo*>(context.Get())->SwapBuffers();
    } else {
      // Without copy swap the back buffer's contents are undefined after a swap, so its pixels are
      // copied to the front and the back buffer stays as drawn.
      glFlush();
      CopyBackToFront();
    }
    DrainGLErrors();
  }
  // The purge runs before the context is released: its lists and textures
  // can only be deleted while it is current.
  const std::uint32_t now = timeGetTime();
  // The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFF00 to 0x100
  // it gives 512. Nested frames never purge.
  if (outermost && now - m_lastPurge > kPurgeInterval) {
    m_lastPurge = now;
    PurgeCaches();
  }
  const CurrentGL started = m_frameStartGL.back();
  m_frameStartGL.pop_back();
  LRenderer::RenderFinish(context);
  LRenderContextInfo* const outer = GetCurrentContext();
  if (outer != nullptr) {
    // This renderer's outer frame goes on on its own surface (an offscreen
    // context keeps the GL context current on its window's), with its
    // viewport and its clip.
    if (wglGetCurrentContext() != m_context || wglGetCurrentDC() != outer->GetDeviceContext()) {
      wglMakeCurrent(outer->GetDeviceContext(), m_context);
    }
    const RectT<LONG>& v = outer->GetViewport();
    SetViewport(v.ToDouble().Round());
    const RenderState& state = outer->GetState();
    SetScissor({state.clip.x + state.translation.x, state.clip.y + state.translation.y, state.clip.width,
                state.clip.height});
  }
  // Another renderer's frame this one was started inside goes on, whether
  // or not this renderer has a frame of its own around it: its context is
  // current again (unless it went meanwhile).
  const bool handedBack =
      started.context != nullptr && started.context != m_context && wglMakeCurrent(started.dc, started.context);
  // The GL context is released only when no other frame needs one; an offscreen frame leaves it
  // current.
  if (!handedBack && outer == nullptr && !context->IsOffscreenOnly()) {
    wglMakeCurrent(nullptr, nullptr);
  }
  return S_OK;
}

void LGLRenderer::CopyBackToFront() {
  // The buffer selection is read first and put back at the end, since later drawing must go to the
  // buffer it went to before.
  GLint readBuffer = 0;
  GLint drawBuffer = 0;
  glGetIntegerv(GL_READ_BUFFER, &readBuffer);
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  glReadBuffer(GL_BACK);
  glDrawBuffer(GL_FRONT);
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The usual projection has y pointing down and the model-view matrix may hold a translation.
  // Both are replaced for the copy, so that raster position (0, 0) is the bottom left pixel, where
  // glCopyPixels starts.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  gluOrtho2D(0, viewport[2], 0, viewport[3]);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // Saves the raster position and the colour buffer settings, among them the logic operation. The
  // draw buffer saved here is already the front one, so popping does not bring back the earlier
  // choice.
  glPushAttrib(GL_CURRENT_BIT | GL_COLOR_BUFFER_BIT);
  glRasterPos4d(0, 0, 0, 1);
  glLogicOp(GL_COPY);
  glCopyPixels(0, 0, viewport[2], viewport[3], GL_COLOR);
  DrainGLErrors();
  glPopAttrib();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glReadBuffer(static_cast<GLenum>(readBuffer));
  glDrawBuffer(static_cast<GLenum>(drawBuffer));
  DrainGLErrors();
}

RectT<LONG> LGLRenderer::ScissorBox(const RectT<double>& clip, LONG viewportHeight) {
  // In doubles: the unbounded clip's edges lie far outside 32 bits.
  double x = RoundHalfAway(clip.x);
  // GL counts from the bottom, so the clip's lower edge becomes the box's y: with a viewport
  // height of 600, a clip at y 20 and 50 high gives 530.
  double y = RoundHalfAway(static_cast<double>(viewportHeight) - (clip.y + clip.height));
  double w = RoundHalfAway(clip.width);
  double h = RoundHalfAway(clip.height);
  if (x < 0) {
    w += x;
    x = 0;
  }
  // Only the part inside the viewport is kept: a clip at y 580 and 50 high in a height of 600
  // gives y -30, which becomes y 0 and height 20.
  if (y < 0) {
    h += y;
    y = 0;
  }
  // Cutting can leave a negative size, which glScissor would reject while keeping the previous
  // box. Written with a negation, the test also catches a size that is not a number.
  if (!(w >= 1) || !(h >= 1)) {
    return {0, 0, 0, 0};  // no pixel at all
  }
  return {RoundToLong(x), RoundToLong(y), RoundToLong(w), RoundToLong(h)};
}

void LGLRenderer::SetScissor(const RectT<double>& clip) {
  LRenderContextInfo* context = GetCurrentContext();
  // Without a frame there is no viewport height to flip against; RenderStart sets the box from the
  // context's state later.
  if (context == nullptr) {
    return;
  }
  const RectT<LONG> box = ScissorBox(clip, context->GetViewport().height);
  glScissor(box.x, box.y, box.width, box.height);
}

void LGLRenderer::SetClipRect(const RectT<double>& clip) {
  LRenderer::SetClipRect(clip);
  if (LRenderContextInfo* context = GetCurrentContext()) {
    const PointT<double>& t = context->GetState().translation;
    SetScissor({clip.x + t.x, clip.y + t.y, clip.width, clip.height});
  }
}

void LGLRenderer::Translate(const PointT<double>& delta) {
  LRenderer::Translate(delta);
  if (GetCurrentContext() != nullptr && (delta.x != 0 || delta.y != 0)) {
    // Only the matrix moves; the scissor box is in window pixels and is not affected by it.
    glTranslatef(static_cast<float>(delta.x), static_cast<float>(delta.y), 0);
  }
}

void LGLRenderer::PurgeCaches() {
  // The mark is one past the clock: what is looked up after this purge has
  // a stamp at or above it and survives the next one; the rest does not.
  m_textures.Purge(m_textures.GetPurgeMark());
  m_textures.SetPurgeMark(m_textures.GetClock() + 1);
  for (ShapeCache* cache : {&m_fillPolygons, &m_polygonOutlines, &m_lineSegments, &m_polylines, &m_colorRectLists}) {
    cache->Purge(cache->GetPurgeMark());
    cache->SetPurgeMark(cache->GetClock() + 1);
  }
}

}  // namespace PX
