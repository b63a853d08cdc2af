/*
 * Turns pixel buffers into OpenGL textures, draws regions of them as quads, and fills polygons
 * through the GLU tessellator. A bitmap is premultiplied into an SGLImage, which Create fits to a
 * power-of-two texture size the GL accepts, rescales or converts to an alpha mask where needed,
 * and uploads. Draw then takes source edges in texture pixels and divides them by the texture
 * size. Texture names belong to the GL context that was current when they were made, so that
 * context must be current for creating and drawing. Polygon filling is separate: it shares one
 * tessellator and its vertex buffers across the process, and its callbacks issue GL vertices
 * directly, so a fill can be recorded in a display list.
 */
#include "Renderer/OpenGL/GLTexture.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "Renderer/OpenGL/GLDisplayList.h"

namespace PX {

namespace {

// Counts the texture names EnsureName generates across all textures; uploading again under a name
// that is still valid adds nothing.
std::atomic<std::uint32_t> g_textureCreations{0};

// The smallest power of two above stride modulo the pixel size: the unpack
// alignment of rows that are not whole pixels apart (1 when they are).
GLint RowAlignment(const SGLImage& image) {
  // For 3-byte pixels and a stride of 10, rest is 1 and the alignment 2: the row length is 3
  // pixels, 9 bytes, which the GL rounds up to 10.
  const std::int32_t rest = image.bytesPerPixel > 0 ? image.stride % image.bytesPerPixel : 0;
  GLint alignment = 1;
  while (alignment <= rest) {
    alignment *= 2;
  }
  return alignment;
}

void SetUnpackLayout(const SGLImage& image) {
  // The GL counts the row length in pixels, not bytes, and takes 0 to mean the width of the
  // upload. Both settings are global GL state that outlives this call, so users of this function
  // reset the row length afterwards.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.bytesPerPixel > 0 ? image.stride / image.bytesPerPixel : 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, RowAlignment(image));
}

// image scaled to width x height (the source is released).
SGLImage Rescale(SGLImage& source, std::int32_t width, std::int32_t height) {
  SGLImage scaled = SGLImage::Allocate(width, height, source.bytesPerPixel, source.format, source.type);
  SetUnpackLayout(source);
  // gluScaleImage writes by the pack settings; 4 matches the row padding that SGLImage::Allocate
  // gives the target.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gluScaleImage(source.format, source.width, source.height, source.type, source.data, width, height, scaled.type,
                scaled.data);
  DrainGLErrors();
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  source.Release();
  return scaled;
}

}  // namespace

SGLImage& SGLImage::operator=(SGLImage&& other) noexcept {
  if (this != &other) {
    // The old buffer goes first, which is why assigning an image to itself has to be excluded
    // above.
    Release();
    format = other.format;
    type = other.type;
    ownsData = other.ownsData;
    data = other.data;
    width = other.width;
    height = other.height;
    stride = other.stride;
    bytesPerPixel = other.bytesPerPixel;
    // Ownership is given up before Release, which would otherwise delete the buffer just taken
    // over; Release then only zeroes the other image's fields.
    other.ownsData = false;
    other.Release();
  }
  return *this;
}

// Stores the caller's pointer without copying the pixels, so the buffer must outlive the image.
SGLImage SGLImage::Borrow(unsigned char* data, std::int32_t stride, std::int32_t bytesPerPixel, std::int32_t width,
                          std::int32_t height, std::uint32_t format, std::uint32_t type) {
  SGLImage image;
  image.data = data;
  image.stride = stride;
  image.bytesPerPixel = bytesPerPixel;
  image.width = width;
  image.height = height;
  image.format = format;
  image.type = type;
  return image;
}

// Makes a zero-filled image that owns its buffer. Negative sizes count as 0, and data is non-null
// even for an empty image.
SGLImage SGLImage::Allocate(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel,
                            std::uint32_t format, std::uint32_t type) {
  SGLImage image;
  image.format = format;
  image.type = type;
  image.width = std::max(width, 0);
  image.height = std::max(height, 0);
  image.bytesPerPixel = bytesPerPixel;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 15 bytes and get a stride
  // of 16.
  image.stride = (image.width * bytesPerPixel + 3) / 4 * 4;
  const size_t bytes = static_cast<size_t>(image.stride) * image.height;
  image.data = new unsigned char[bytes > 0 ? bytes : 1]();
  image.ownsData = true;
  return image;
}

// Leaves an empty image. The returned pointer may be followed only if the pixels were borrowed; an
// owned buffer has already been deleted.
unsigned char* SGLImage::Release() {
  unsigned char* old = data;
  if (ownsData) {
    delete[] data;
  }
  format = type = 0;
  ownsData = false;
  data = nullptr;
  width = height = stride = bytesPerPixel = 0;
  return old;
}

// Makes dark pixels opaque and light ones transparent: the mask is 255 minus the luminance. Pure
// red has luminance 76 (76.5 cut off) and gives 179. The source's alpha does not enter the result,
// except that a pixel of value 0 is taken as empty.
SGLImage ToAlphaMask(const SGLImage& source) {
  SGLImage mask = SGLImage::Allocate(source.width, source.height, 1, GL_ALPHA, GL_UNSIGNED_BYTE);
  if (source.data == nullptr || source.bytesPerPixel != 4) {
    return mask;  // only 32-bit pixels can be read as values
  }
  for (std::int32_t y = 0; y < source.height; ++y) {
    const unsigned char* row = source.data + static_cast<size_t>(y) * source.stride;
    unsigned char* out = mask.data + static_cast<size_t>(y) * mask.stride;
    for (std::int32_t x = 0; x < source.width; ++x) {
      std::uint32_t v = 0;
      std::memcpy(&v, row + 4 * x, 4);
      // Without this case a fully transparent black pixel would have luminance 0 and come out as
      // 255, opaque.
      if (v == 0) {
        out[x] = 0;
        continue;
      }
      const double r = (v >> 16) & 0xFF;
      const double g = (v >> 8) & 0xFF;
      const double b = v & 0xFF;
      const auto luminance = static_cast<std::int32_t>(g * 0.59 + r * 0.3 + b * 0.11);
      out[x] = static_cast<unsigned char>(~luminance & 0xFF);
    }
  }
  return mask;
}

// Rounds up to a power of two: 100 gives 128, 64 stays 64, and anything below 1 gives 0. Doubling
// stops once kMaxTextureSize is reached, so the result can be smaller than size; Create then
// scales the picture down.
std::int32_t TextureSide(std::int32_t size) {
  if (size < 1) {
    return 0;
  }
  std::int32_t side = 1;
  while (side < size && side < LGLTexture::kMaxTextureSize) {
    side *= 2;
  }
  return side;
}

LGLTexture::~LGLTexture() { DeleteTexture(); }

// Gives the name up together with the context it was made in, since a name means nothing in
// another one. -1 marks that there is no name, so a second call does nothing.
void LGLTexture::ForgetName() {
  if (m_name != -1) {
    DeleteGLObject(m_owner, GLObjectKind::kTexture, static_cast<std::uint32_t>(m_name), 1);
    m_name = -1;
    m_owner = nullptr;
  }
}

// The zeroed texture size is what makes Draw return early afterwards.
void LGLTexture::DeleteTexture() {
  ForgetName();
  m_textureWidth = m_textureHeight = m_imageWidth = m_imageHeight = m_scaledWidth = m_scaledHeight = 0;
  m_sourceWidth = m_sourceHeight = 0;
  m_bitmap = nullptr;
}

bool LGLTexture::IsValid() const {
  // The owner is compared first because glIsTexture asks the current context, where the same
  // number could be a different texture.
  return m_name != -1 && m_owner == wglGetCurrentContext() && glIsTexture(static_cast<GLuint>(m_name));
}

std::uint32_t LGLTexture::GetCreationCount() { return g_textureCreations; }

// Makes sure there is a name valid in the current context and leaves it bound to m_target, which
// the glTex calls in Create rely on. A valid name is kept, so creating again replaces the contents
// under the same name.
void LGLTexture::EnsureName() {
  if (!IsValid()) {
    ForgetName();
    GLuint name = 0;
    glGenTextures(1, &name);
    m_name = static_cast<std::int32_t>(name);
    m_owner = wglGetCurrentContext();
    ++g_textureCreations;
  }
  glBindTexture(m_target, static_cast<GLuint>(m_name));
}

// Takes the image over and uploads it. Three sizes result: the texture's (powers of two), the
// image's (the part of the texture it fills) and the source's (before any rescaling).
// LGLRenderer::DrawTexturedQuad uses the ratio of the last two to convert bitmap pixels to texture
// pixels.
void LGLTexture::Create(SGLImage image, std::uint32_t internalFormat, std::int32_t flags, float scale) {
  EnsureName();
  const bool alphaUpload = internalFormat == GL_ALPHA8 || internalFormat == GL_ALPHA4;
  const GLenum format = alphaUpload ? GL_ALPHA : image.format;
  const GLenum type = alphaUpload ? GL_UNSIGNED_BYTE : image.type;

  m_imageWidth = static_cast<float>(image.width);
  m_imageHeight = static_cast<float>(image.height);
  m_sourceWidth = m_imageWidth;
  m_sourceHeight = m_imageHeight;
  m_scaledWidth = m_imageWidth / scale;
  m_scaledHeight = m_imageHeight / scale;
  std::int32_t width = TextureSide(image.width);
  std::int32_t height = TextureSide(image.height);

  const bool nearest = (flags & kNearest) != 0;
  const bool mipmaps = (flags & kMipmaps) != 0;
  glTexParameteri(m_target, GL_TEXTURE_MIN_FILTER,
                  nearest ? (mipmaps ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST)
                          : (mipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR));
  glTexParameteri(m_target, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
  // Clamped edges repeat the picture's own border: GL_CLAMP would blend in
  // the border colour.
  const GLint wrap = (flags & kRepeat) != 0 ? GL_REPEAT : GL_CLAMP_TO_EDGE;
  // Only linear filtering mixes in neighbouring texels, and a repeating texture wants them at its
  // edges; in the remaining case Draw keeps its samples inside the source region.
  m_clampToSource = !nearest && (flags & kRepeat) == 0;
  glTexParameteri(m_target, GL_TEXTURE_WRAP_S, wrap);
  glTexParameteri(m_target, GL_TEXTURE_WRAP_T, wrap);
  DrainGLErrors();

  // May halve width and height, so the texture size is recorded only after it.
  const float factor = ProbeSize(width, height, internalFormat, format, type);
  m_textureWidth = static_cast<float>(width);
  m_textureHeight = static_cast<float>(height);
  // Reserves the storage without pixels; a picture smaller than the texture later fills just the
  // corner at texel (0, 0).
  glTexImage2D(m_target, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type, nullptr);
  DrainGLErrors();
  if (width < 1 || height < 1 || image.data == nullptr) {
    return;
  }

  // A picture larger than the largest texture is scaled down into it too,
  // rather than failing to upload.
  const bool tooLarge = image.width > width || image.height > height;
  // A 100 x 60 picture that fits keeps its size in a 128 x 64 texture. With kRepeat it is
  // stretched to 128 x 64, because the GL wraps at the texture's edge and would otherwise show the
  // unfilled rest. If the probe halved the size once, it is scaled to 64 x 32. The source size
  // stays 100 x 60 throughout.
  if ((factor > 1 || (flags & kRepeat) != 0 || tooLarge) && (width != image.width || height != image.height)) {
    image = Rescale(image, width, height);
    m_imageWidth = static_cast<float>(width);
    m_imageHeight = static_cast<float>(height);
  }
  // Comes after the rescaling, which works on the original pixel format; the mask's own format and
  // stride then apply to the upload.
  if (alphaUpload) {
    SGLImage mask = ToAlphaMask(image);
    image = static_cast<SGLImage&&>(mask);
  }

  SetUnpackLayout(image);
  if (mipmaps) {
    gluBuild2DMipmaps(m_target, static_cast<GLint>(internalFormat), image.width, image.height, image.format,
                      image.type, image.data);
  } else {
    glTexSubImage2D(m_target, 0, 0, 0, image.width, image.height, image.format, image.type, image.data);
  }
  // Later uploads would otherwise read their rows with this image's layout.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  DrainGLErrors();
}

// Reduces width and height in place until the GL accepts them and returns the divisor: 2048 x 512
// refused once becomes 1024 x 256 with factor 2.
float LGLTexture::ProbeSize(std::int32_t& width, std::int32_t& height, std::uint32_t& internalFormat,
                            std::uint32_t format, std::uint32_t type) {
  EnsureName();
  // Errors left from earlier calls would be taken for a refusal of the first probe.
  DrainGLErrors();
  float factor = 1;
  // A proxy that the GL cannot hold does not raise an error: it reports a
  // width of 0. Halve until it fits.
  while (width > 1 && height > 1) {
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, static_cast<GLint>(internalFormat), width, height, 0, format, type,
                 nullptr);
    GLint proxyWidth = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxyWidth);
    const bool failed = glGetError() != GL_NO_ERROR;
    if (proxyWidth != 0 && !failed) {
      break;
    }
    width /= 2;
    height /= 2;
    factor *= 2;
  }
  DrainGLErrors();
  return factor;
}

// Uploads the whole root picture even when given a part of it, so source edges passed to Draw are
// in the root's pixels. The bitmap stays referenced until DeleteTexture or the next call.
void LGLTexture::CreateFromBitmap(const RCPtr<LBitmap>& bitmap) {
  m_bitmap = bitmap;
  RCPtr<LBitmap> root = bitmap;
  while (root && root->GetParent()) {
    root = root->GetParent();
  }
  if (!root) {
    return;
  }
  RCPtr<LBitmapData> pixels = root->GetBitmapData();
  auto* first = reinterpret_cast<unsigned char*>(pixels ? pixels->GetPixelAddress(0, 0) : nullptr);
  if (first == nullptr) {
    return;
  }
  // Uploaded with premultiplied colour, so that linear filtering weighs a
  // texel's colour by its coverage: a nearly transparent texel then lends
  // its neighbours almost nothing of its colour. Drawn with (1, 1 - alpha)
  // blending.
  const std::int32_t width = pixels->GetWidth();
  const std::int32_t height = pixels->GetHeight();
  SGLImage premultiplied = SGLImage::Allocate(width, height, 4, GL_BGRA, GL_UNSIGNED_BYTE);
  for (std::int32_t y = 0; y < height; ++y) {
    const unsigned char* in = first + static_cast<std::ptrdiff_t>(y) * pixels->GetStride();
    unsigned char* out = premultiplied.data + static_cast<std::ptrdiff_t>(y) * premultiplied.stride;
    for (std::int32_t x = 0; x < width; ++x, in += 4, out += 4) {
      const unsigned alpha = in[3];
      // Adding 127 rounds to the nearest value: 201 at alpha 128 is 100.9 and gives 101. Alpha 255
      // leaves the colour unchanged and alpha 0 makes it 0.
      for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>((in[c] * alpha + 127) / 255);
      out[3] = in[3];
    }
  }
  // Flags 0 mean linear filtering, clamped edges and no mipmaps, so Draw cuts these textures into
  // bands.
  Create(static_cast<SGLImage&&>(premultiplied), GL_RGBA8, 0, 1.0f);
}

namespace {

// One axis of a stretched draw cut into three bands: the middle band maps
// the destination onto the source's texel centres, the outer bands (half a
// source texel wide, scaled) hold the edge texel's centre. Linear filtering
// then never reads a texel outside the source, as a whole texture clamped to
// its edge would not, for a region cut from a larger picture.
struct Bands {
  float position[4];
  float coordinate[4];
};

// Source 10 to 20 drawn onto 0 to 40 has scale 4: positions 0, 2, 38, 40 with coordinates 10.5,
// 10.5, 19.5, 19.5. The source must have a positive length, as it is divided by; Draw checks that
// first.
Bands Cut(float from, float to, float sourceFrom, float sourceTo) {
  // A source of one texel or less is halved instead, so the two insets meet in its middle and the
  // middle band becomes empty.
  const float inset = std::min(0.5f, (sourceTo - sourceFrom) / 2);
  const float scale = (to - from) / (sourceTo - sourceFrom);
  return {{from, from + inset * scale, to - inset * scale, to},
          {sourceFrom + inset, sourceFrom + inset, sourceTo - inset, sourceTo - inset}};
}

}  // namespace

void LGLTexture::Draw(const SEdges& source, const SEdges& destination) {
  const SQuad quad{source, destination};
  Draw(&quad, 1);
}

// Draws all quads in one glBegin/glEnd pair. The name is not checked here, so callers make sure of
// IsValid first, as LGLRenderer::DrawBitmap does; colour and blending are also the caller's.
void LGLTexture::Draw(const SQuad* quads, size_t count) {
  if (m_textureWidth <= 0 || m_textureHeight <= 0 || count == 0) {
    return;
  }
  glEnable(m_target);
  glBindTexture(m_target, static_cast<GLuint>(m_name));
  glBegin(GL_QUADS);
  for (size_t i = 0; i < count; ++i) {
    const SEdges& source = quads[i].source;
    const SEdges& destination = quads[i].destination;
    // The plain mapping also serves mirrored or empty sources, for which Cut would get a length of
    // zero or less.
    if (!m_clampToSource || source.right <= source.left || source.bottom <= source.top) {
      const float s0 = source.left / m_textureWidth;
      const float s1 = source.right / m_textureWidth;
      const float t0 = source.top / m_textureHeight;
      const float t1 = source.bottom / m_textureHeight;
      glTexCoord2f(s0, t0);
      glVertex2f(destination.left, destination.top);
      glTexCoord2f(s0, t1);
      glVertex2f(destination.left, destination.bottom);
      glTexCoord2f(s1, t1);
      glVertex2f(destination.right, destination.bottom);
      glTexCoord2f(s1, t0);
      glVertex2f(destination.right, destination.top);
      continue;
    }
    const Bands x = Cut(destination.left, destination.right, source.left, source.right);
    const Bands y = Cut(destination.top, destination.bottom, source.top, source.bottom);
    // Up to nine quads: four corners of constant colour, four sides that vary along one axis only,
    // and the centre. Neighbours share exact positions, so no gaps open between them.
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Skips bands without area, such as the middle one of a source one texel wide.
        if (x.position[column] == x.position[column + 1] || y.position[row] == y.position[row + 1]) continue;
        const float s0 = x.coordinate[column] / m_textureWidth;
        const float s1 = x.coordinate[column + 1] / m_textureWidth;
        const float t0 = y.coordinate[row] / m_textureHeight;
        const float t1 = y.coordinate[row + 1] / m_textureHeight;
        glTexCoord2f(s0, t0);
        glVertex2f(x.position[column], y.position[row]);
        glTexCoord2f(s0, t1);
        glVertex2f(x.position[column], y.position[row + 1]);
        glTexCoord2f(s1, t1);
        glVertex2f(x.position[column + 1], y.position[row + 1]);
        glTexCoord2f(s1, t0);
        glVertex2f(x.position[column + 1], y.position[row]);
      }
    }
  }
  glEnd();
  glDisable(m_target);
}

namespace {

// The process's one tessellator, the vertices of the polygon being filled
// and the vertices the tessellator makes where edges cross; used by one
// polygon at a time.
struct Tessellation {
  GLUtesselator* tessellator = nullptr;
  // Three doubles per point. The tessellator keeps pointers into this buffer until the polygon
  // ends, so it must not grow in between.
  std::vector<GLdouble> vertices;
  // Each vertex has its own allocation, so its address holds when this vector grows.
  std::vector<std::unique_ptr<GLdouble[]>> made;
};

Tessellation& Tess() {
  static Tessellation tessellation;
  return tessellation;
}

// GLU callbacks: called by the tessellator inside gluTessEndPolygon.
void GLAPIENTRY OnBegin(GLenum mode) { glBegin(mode); }
void GLAPIENTRY OnEnd() { glEnd(); }
void GLAPIENTRY OnVertex(void* vertex) { glVertex3dv(static_cast<const GLdouble*>(vertex)); }
// Called where edges cross or points merge. GLU has no vertex there and cannot finish such a
// polygon unless it is given one, and the vertex must live until gluTessEndPolygon returns.
void GLAPIENTRY OnCombine(GLdouble coords[3], void*[4], GLfloat[4], void** out) {
  auto vertex = std::make_unique<GLdouble[]>(3);
  vertex[0] = coords[0];
  vertex[1] = coords[1];
  vertex[2] = coords[2];
  *out = vertex.get();
  Tess().made.push_back(std::move(vertex));
}
void GLAPIENTRY OnError(GLenum) {}

using TessCallback = void(GLAPIENTRY*)();

}  // namespace

// Sets up the shared tessellator on first use; later objects find it ready. If gluNewTess fails
// the pointer stays null, Fill draws nothing, and the next object tries again.
CGLPolygon::CGLPolygon() {
  Tessellation& tess = Tess();
  if (tess.tessellator != nullptr) {
    return;
  }
  tess.tessellator = gluNewTess();
  if (tess.tessellator == nullptr) {
    return;
  }
  // Points lie in the plane z = 0, so giving the normal saves GLU from working it out.
  gluTessNormal(tess.tessellator, 0, 0, 1);
  gluTessProperty(tess.tessellator, GLU_TESS_TOLERANCE, 1);
  gluTessCallback(tess.tessellator, GLU_TESS_VERTEX, reinterpret_cast<TessCallback>(&OnVertex));
  gluTessCallback(tess.tessellator, GLU_TESS_BEGIN, reinterpret_cast<TessCallback>(&OnBegin));
  gluTessCallback(tess.tessellator, GLU_TESS_END, reinterpret_cast<TessCallback>(&OnEnd));
  gluTessCallback(tess.tessellator, GLU_TESS_COMBINE, reinterpret_cast<TessCallback>(&OnCombine));
  gluTessCallback(tess.tessellator, GLU_TESS_ERROR, reinterpret_cast<TessCallback>(&OnError));
}

namespace {

// Whether segments ab and cd cross at a point inside both.
bool Cross(const PointT<float>& a, const PointT<float>& b, const PointT<float>& c, const PointT<float>& d) {
  // The sign of the cross product tells on which side of line pq the point r lies, 0 meaning on
  // it. Segments cross when each has the other's ends on opposite sides; mere touching gives a
  // product of 0 and does not count.
  auto side = [](const PointT<float>& p, const PointT<float>& q, const PointT<float>& r) {
    const double v = (double{q.x} - p.x) * (double{r.y} - p.y) - (double{q.y} - p.y) * (double{r.x} - p.x);
    return (v > 0) - (v < 0);
  };
  return side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0;
}

// Whether the closed outline crosses itself more than `limit` times.
bool CrossesMoreThan(const PointT<float>* points, std::uint32_t count, std::uint32_t limit) {
  std::uint32_t crossings = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const PointT<float>& a = points[i];
    const PointT<float>& b = points[(i + 1) % count];
    // Starting at i + 2 leaves out the next edge, which shares a point with this one. With four
    // points only the two pairs of opposite edges are compared.
    for (std::uint32_t j = i + 2; j < count; ++j) {
      if (i == 0 && j == count - 1) continue;  // neighbours through the closing edge
      if (Cross(a, b, points[j], points[(j + 1) % count]) && ++crossings > limit) return true;
    }
  }
  return false;
}

}  // namespace

// Tessellates the outline, closed from last point to first, and draws it at once through the
// callbacks. Outlines that cannot be filled draw nothing and report nothing.
void CGLPolygon::Fill(const PointT<float>* points, std::uint32_t count) {
  Tessellation& tess = Tess();
  if (tess.tessellator == nullptr || count < 3 || count > kMaxPoints) {
    return;
  }
  // Must precede the crossing test: comparisons with NaN are false, so such points would count as
  // no crossing and reach the tessellator.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) {
      return;
    }
  }
  // The tessellator's work grows with the square of the crossings: an
  // outline that crosses itself that often is no shape anyone draws.
  if (CrossesMoreThan(points, count, kMaxCrossings)) {
    return;
  }
  // Grows before the first vertex is handed over and is never shrunk here, so later polygons reuse
  // the space.
  if (tess.vertices.size() < 3 * static_cast<size_t>(count)) {
    tess.vertices.resize(3 * static_cast<size_t>(count), 0.0);
  }
  gluTessProperty(tess.tessellator, GLU_TESS_BOUNDARY_ONLY, GL_FALSE);
  gluTessBeginPolygon(tess.tessellator, tess.vertices.data());
  gluTessBeginContour(tess.tessellator);
  for (std::uint32_t i = 0; i < count; ++i) {
    GLdouble* vertex = &tess.vertices[3 * static_cast<size_t>(i)];
    vertex[0] = points[i].x;
    vertex[1] = points[i].y;
    vertex[2] = 0;
    // The first pointer gives the position, the second is the value GLU hands back to OnVertex.
    gluTessVertex(tess.tessellator, vertex, vertex);
  }
  gluTessEndContour(tess.tessellator);
  gluTessEndPolygon(tess.tessellator);
  // Only now, since gluTessEndPolygon is what passes the made vertices to OnVertex.
  tess.made.clear();
}

}  // namespace PX
