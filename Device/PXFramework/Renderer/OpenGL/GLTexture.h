// Pixels in GL textures: a block of pixels in memory (SGLImage) uploaded
// into the top-left corner of a texture whose sides are powers of two, and
// drawn as quads addressed in the picture's own pixels.
//
//   RCPtr<LGLTexture> texture(new LGLTexture);
//   texture->CreateFromBitmap(bitmap);             // the whole root image
//   texture->Draw({0, 0, 16, 16}, {10, 10, 26, 26});   // left, top, right, bottom
//
// Every GL call needs the renderer's GL context current; the texture is
// deleted with the object (or with the context). GL errors are drained; a
// texture whose storage could not be had draws what the GL holds.
//
// Threads: the thread on which the GL context is current.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Wgl.h"

namespace PX {

// Pixels in memory: format and type as GL names them, rows stride bytes
// apart. Moved, never copied; frees its data only when it owns it.
struct SGLImage {
  std::uint32_t format = 0;
  std::uint32_t type = 0;
  bool ownsData = false;
  unsigned char* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::int32_t bytesPerPixel = 0;

  SGLImage() = default;
  SGLImage(SGLImage&& other) noexcept { *this = static_cast<SGLImage&&>(other); }
  SGLImage& operator=(SGLImage&& other) noexcept;
  SGLImage(const SGLImage&) = delete;
  SGLImage& operator=(const SGLImage&) = delete;
  ~SGLImage() { Release(); }

  // Describes data that someone else owns.
  static SGLImage Borrow(unsigned char* data, std::int32_t stride, std::int32_t bytesPerPixel, std::int32_t width,
                         std::int32_t height, std::uint32_t format, std::uint32_t type);
  // An owned zero-filled image; stride rounded up to a multiple of 4.
  static SGLImage Allocate(std::int32_t width, std::int32_t height, std::int32_t bytesPerPixel, std::uint32_t format,
                           std::uint32_t type);
  // Frees owned data and clears every field; returns the old data address.
  unsigned char* Release();
};

// The 8-bit alpha mask of 32-bit pixels read as 0xAARRGGBB values: 0 for
// the value 0, else 255 minus the luminance (G 0.59, R 0.3, B 0.11,
// truncated), so black is opaque and white transparent.
SGLImage ToAlphaMask(const SGLImage& source);

// The smallest power of two not below size, at most kMaxTextureSize; 0 for
// a size below 1.
std::int32_t TextureSide(std::int32_t size);

// A rectangle by its edges.
struct SEdges {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

// A picture region and where it is drawn.
struct SQuad {
  SEdges source;
  SEdges destination;
};

class LGLTexture : public LRefCountedObject {
 public:
  static constexpr std::int32_t kMaxTextureSize = 16384;

  // Creation flags.
  static constexpr std::int32_t kNearest = 0x1;
  static constexpr std::int32_t kRepeat = 0x2;  // and the picture scaled to the whole texture
  static constexpr std::int32_t kMipmaps = 0x4;

  LGLTexture() = default;
  ~LGLTexture() override;

  // (Re)allocates the texture at the power-of-two size of image (halved
  // while the GL cannot hold it, the picture then scaled down) and uploads
  // image into its top-left corner. internalFormat GL_ALPHA8 or GL_ALPHA4
  // uploads the alpha mask of a 32-bit image. scale divides the picture's
  // size into its scaled size.
  void Create(SGLImage image, std::uint32_t internalFormat, std::int32_t flags, float scale);
  // Keeps bitmap and uploads the whole image at the root of its parents as
  // GL_RGBA8; nothing when its pixels cannot be locked.
  void CreateFromBitmap(const RCPtr<LBitmap>& bitmap);
  // Draws source (picture pixels, left, top, right, bottom) onto destination
  // (model-view coordinates), modulated by the current colour.
  void Draw(const SEdges& source, const SEdges& destination);
  // Draws count quads as Draw does each, with one binding.
  void Draw(const SQuad* quads, size_t count);
  // How many times the size must shrink (halving width and height) for the
  // GL to hold the texture; width and height are updated.
  float ProbeSize(std::int32_t& width, std::int32_t& height, std::uint32_t& internalFormat, std::uint32_t format,
                  std::uint32_t type);

  std::int32_t GetName() const { return m_name; }
  float GetTextureWidth() const { return m_textureWidth; }
  float GetTextureHeight() const { return m_textureHeight; }
  float GetImageWidth() const { return m_imageWidth; }
  float GetImageHeight() const { return m_imageHeight; }
  // The size of the picture given to Create, before any scaling.
  float GetSourceWidth() const { return m_sourceWidth; }
  float GetSourceHeight() const { return m_sourceHeight; }
  // True while the GL knows the texture's name.
  bool IsValid() const;
  // Textures given a GL name by Create or ProbeSize in the process so far.
  static std::uint32_t GetCreationCount();

 protected:
  // Deletes the GL texture (the context must be current); sizes go to 0.
  void DeleteTexture();

 private:
  void EnsureName();
  void ForgetName();

  std::uint32_t m_target = 0x0DE1;  // GL_TEXTURE_2D
  bool m_clampToSource = false;      // linear filtering that must not reach past the drawn region
  std::int32_t m_name = -1;
  HGLRC m_owner = nullptr;  // the context the name belongs to
  float m_textureWidth = 0;
  float m_textureHeight = 0;
  float m_imageWidth = 0;
  float m_imageHeight = 0;
  float m_scaledWidth = 0;
  float m_scaledHeight = 0;
  float m_sourceWidth = 0;
  float m_sourceHeight = 0;
  RCPtr<LBitmap> m_bitmap;
};

// Filled polygons through one GLU tessellator that every polygon of the
// process shares (user-interface thread only): crossing edges are cut and
// the odd winding rule decides what is inside.
class CGLPolygon {
 public:
  CGLPolygon();
  virtual ~CGLPolygon() = default;

  // The work of one fill is bounded: more points, or an outline crossing
  // itself more often, draws nothing.
  static constexpr std::uint32_t kMaxPoints = 4096;
  static constexpr std::uint32_t kMaxCrossings = 1024;

  // Emits the triangles of the polygon of count points in the current
  // colour; fewer than 3 points, and points that are not finite, draw
  // nothing.
  void Fill(const PointT<float>* points, std::uint32_t count);
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGLTexture, "class PX::LGLTexture");
