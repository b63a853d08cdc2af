// Draws the control panel's artwork: the pictures that Skins.xml cuts its
// parts from, the two drag cursors and the program icon. The build runs it;
// its output is never edited by hand.
//
//   ArtworkGenerator <output folder>
//
// The colours are few, flat and far apart, so that a probe of one pixel of
// a rendered panel tells the states apart. Every strip holds one cell per
// look, left to right, in the look list's index order.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb Hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

// The palette; Skins.xml uses the same values for its colour parts.
constexpr Rgb kView = Hex(0x203040);     // the view's background
constexpr Rgb kBand = Hex(0x101820);     // the title band
constexpr Rgb kPanel = Hex(0x304860);    // the properties panel
constexpr Rgb kFace = Hex(0x5070A0);     // a control at rest
constexpr Rgb kHover = Hex(0x70A0E0);    // under the pointer
constexpr Rgb kPressed = Hex(0x102040);  // held down
constexpr Rgb kOn = Hex(0xFF8000);       // switched on, selected
constexpr Rgb kOnHover = Hex(0xFFB040);
constexpr Rgb kOnPressed = Hex(0xA04000);
constexpr Rgb kDisabled = Hex(0x505860);
constexpr Rgb kDisabledOn = Hex(0x807060);
constexpr Rgb kFocus = Hex(0xFFE000);  // the keyboard-focus frame
constexpr Rgb kInk = Hex(0xFFFFFF);
constexpr Rgb kDark = Hex(0x000000);
constexpr Rgb kTrack = Hex(0x080C10);

void Fill(cairo_t* cr, Rgb c, double x, double y, double w, double h) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

void Frame(cairo_t* cr, Rgb c, double x, double y, double w, double h) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1.0, h - 1.0);
  cairo_stroke(cr);
}

bool Write(cairo_surface_t* surface, const std::string& path) {
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

// The face of the 14-look button family, by look index: state (normal,
// hover, pressed) + 3 with the focus + 7 when on; 6 and 13 disabled.
void ButtonCell(cairo_t* cr, int index, double x, double w, double h) {
  const bool on = index >= 7;
  const int i = index % 7;
  Rgb face = on ? kOn : kFace;
  if (i == 6) {
    face = on ? kDisabledOn : kDisabled;
  } else if (i % 3 == 1) {
    face = on ? kOnHover : kHover;
  } else if (i % 3 == 2) {
    face = on ? kOnPressed : kPressed;
  }
  Fill(cr, face, x, 0, w, h);
  Frame(cr, (i >= 3 && i <= 5) ? kFocus : kDark, x, 0, w, h);
}

// A strip of 14 button cells of w x h.
bool ButtonStrip(const std::string& path, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 14 * w, h);
  cairo_t* cr = cairo_create(s);
  for (int i = 0; i < 14; ++i) ButtonCell(cr, i, i * w, w, h);
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// Four strips of 14 arrow buttons, pointing up, down, left and right (rows
// 0 to 3), each cell size x size, for the scroll bars' "dec" and "inc".
bool ArrowStrips(const std::string& path, int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 14 * size, 4 * size);
  cairo_t* cr = cairo_create(s);
  for (int row = 0; row < 4; ++row) {
    for (int i = 0; i < 14; ++i) {
      cairo_save(cr);
      cairo_translate(cr, 0, row * size);
      ButtonCell(cr, i, i * size, size, size);
      cairo_restore(cr);
      // The triangle drawn pointing up, turned for the other rows.
      static const double kTurn[4] = {0.0, M_PI, -M_PI / 2, M_PI / 2};
      cairo_save(cr);
      cairo_translate(cr, i * size + size / 2.0, row * size + size / 2.0);
      cairo_rotate(cr, kTurn[row]);
      cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
      cairo_move_to(cr, 0, -size * 0.2);
      cairo_line_to(cr, size * 0.3, size * 0.2);
      cairo_line_to(cr, -size * 0.3, size * 0.2);
      cairo_restore(cr);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
  }
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The slider's thumb: 14 cells of 13 x 12, an upright bar in the button
// family's colours.
bool ThumbStrip(const std::string& path) {
  const int w = 13;
  const int h = 12;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 14 * w, h);
  cairo_t* cr = cairo_create(s);
  for (int i = 0; i < 14; ++i) {
    ButtonCell(cr, i, i * w + 3, 7, h);
  }
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The slider's track: 3 cells of 16 x 12 (normal, focused, disabled), a
// dark groove across the middle.
bool TrackStrip(const std::string& path) {
  const int w = 16;
  const int h = 12;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3 * w, h);
  cairo_t* cr = cairo_create(s);
  const Rgb groove[3] = {kTrack, kFocus, kDisabled};
  for (int i = 0; i < 3; ++i) Fill(cr, groove[i], i * w, 4, w, 4);
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The drop-down arrow of the combo boxes: 7 cells of 13 x 20 by the combo
// box's look index (closed: plain, focus, hover, hover and focus; open:
// plain, hover; disabled).
bool ComboStrip(const std::string& path) {
  const int w = 13;
  const int h = 20;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 7 * w, h);
  cairo_t* cr = cairo_create(s);
  const Rgb faces[7] = {kFace, kFace, kHover, kHover, kOn, kOnHover, kDisabled};
  for (int i = 0; i < 7; ++i) {
    const double x = i * w;
    Fill(cr, faces[i], x, 0, w, h);
    Frame(cr, (i == 1 || i == 3) ? kFocus : kDark, x, 0, w, h);
    cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
    const bool open = i == 4 || i == 5;
    cairo_move_to(cr, x + 3, open ? 12 : 8);
    cairo_line_to(cr, x + 10, open ? 12 : 8);
    cairo_line_to(cr, x + 6.5, open ? 8 : 12);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The list rows: 14 cells of 8 x 14 by the row's look index (Part of the
// list box item): unselected 0-2, alternate 3-5, disabled 6, selected 7-9,
// selected alternate 10-12, blank or disabled selected 13.
bool RowStrip(const std::string& path) {
  const int w = 8;
  const int h = 14;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 14 * w, h);
  cairo_t* cr = cairo_create(s);
  const Rgb faces[14] = {kPanel, kHover,   kPressed,   kView, kHover,   kPressed,   kDisabled,
                         kOn,    kOnHover, kOnPressed, kOn,   kOnHover, kOnPressed, kDisabled};
  for (int i = 0; i < 14; ++i) Fill(cr, faces[i], i * w, 0, w, h);
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The device view's background, 324 x 200: the title band, the frame of
// the properties panel and the footer rule.
bool DeviceView(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 324, 200);
  cairo_t* cr = cairo_create(s);
  Fill(cr, kView, 0, 0, 324, 200);
  Fill(cr, kBand, 0, 0, 324, 28);
  Frame(cr, kInk, 7, 61, 310, 106);
  Fill(cr, kFace, 8, 168, 308, 1);
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

// The product: a two-deck controller seen from above, 100 x 52.
bool Product(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 52);
  cairo_t* cr = cairo_create(s);
  Fill(cr, kDark, 0, 0, 100, 52);
  Frame(cr, kInk, 0, 0, 100, 52);
  for (int deck = 0; deck < 2; ++deck) {
    const double cx = deck == 0 ? 24 : 76;
    cairo_set_source_rgb(cr, kFace.r, kFace.g, kFace.b);
    cairo_arc(cr, cx, 24, 16, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
    cairo_arc(cr, cx, 24, 3, 0, 2 * M_PI);
    cairo_fill(cr);
    Fill(cr, kOn, cx - 10, 43, 6, 5);
    Fill(cr, kOn, cx + 4, 43, 6, 5);
  }
  Fill(cr, kPanel, 46, 8, 8, 36);
  Fill(cr, kInk, 46, 24, 8, 3);
  cairo_destroy(cr);
  const bool ok = Write(s, path);
  cairo_surface_destroy(s);
  return ok;
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void Put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v & 0xFF));
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

void Put32(std::vector<unsigned char>& out, unsigned v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// An icon (type 1) or cursor (type 2) file of PNG images; a cursor's hot
// spot goes where an icon keeps its planes and bit count.
bool WriteIconFile(const std::string& path, int type, const std::vector<cairo_surface_t*>& images, int hotX, int hotY) {
  std::vector<std::vector<unsigned char>> pngs;
  for (cairo_surface_t* image : images) {
    pngs.emplace_back();
    cairo_surface_write_to_png_stream(image, AppendBytes, &pngs.back());
  }
  std::vector<unsigned char> out;
  Put16(out, 0);
  Put16(out, static_cast<unsigned>(type));
  Put16(out, static_cast<unsigned>(images.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int w = cairo_image_surface_get_width(images[i]);
    const int h = cairo_image_surface_get_height(images[i]);
    out.push_back(static_cast<unsigned char>(w >= 256 ? 0 : w));
    out.push_back(static_cast<unsigned char>(h >= 256 ? 0 : h));
    out.push_back(0);
    out.push_back(0);
    Put16(out, type == 2 ? static_cast<unsigned>(hotX) : 1);
    Put16(out, type == 2 ? static_cast<unsigned>(hotY) : 32);
    Put32(out, static_cast<unsigned>(pngs[i].size()));
    Put32(out, offset);
    offset += static_cast<unsigned>(pngs[i].size());
  }
  for (const auto& png : pngs) out.insert(out.end(), png.begin(), png.end());
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && ok;
}

// The drag cursors: an arrow with a box (move) or a box and a plus (copy).
bool DragCursor(const std::string& path, bool copy) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(s);
  cairo_move_to(cr, 1, 1);
  cairo_line_to(cr, 1, 17);
  cairo_line_to(cr, 5, 13);
  cairo_line_to(cr, 8, 20);
  cairo_line_to(cr, 11, 19);
  cairo_line_to(cr, 8, 12);
  cairo_line_to(cr, 13, 12);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, kDark.r, kDark.g, kDark.b);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
  Fill(cr, kDark, 12, 20, 12, 9);
  Frame(cr, kInk, 12, 20, 12, 9);
  if (copy) {
    Fill(cr, kOn, 23, 22, 8, 2);
    Fill(cr, kOn, 26, 19, 2, 8);
  }
  cairo_destroy(cr);
  const bool ok = WriteIconFile(path, 2, {s}, 1, 1);
  cairo_surface_destroy(s);
  return ok;
}

// The program icon at 32 and 16 pixels: the product's two decks.
bool AppIcon(const std::string& path) {
  std::vector<cairo_surface_t*> images;
  for (int size : {32, 16}) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, size / 32.0, size / 32.0);
    Fill(cr, kBand, 0, 0, 32, 32);
    for (double cx : {9.0, 23.0}) {
      cairo_set_source_rgb(cr, kOn.r, kOn.g, kOn.b);
      cairo_arc(cr, cx, 16, 7, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_set_source_rgb(cr, kInk.r, kInk.g, kInk.b);
      cairo_arc(cr, cx, 16, 2, 0, 2 * M_PI);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    images.push_back(s);
  }
  const bool ok = WriteIconFile(path, 1, images, 0, 0);
  for (cairo_surface_t* s : images) cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  bool ok = true;
  ok = DeviceView(dir + "deviceview.png") && ok;
  ok = Product(dir + "product.png") && ok;
  ok = ButtonStrip(dir + "buttons.png", 16, 12) && ok;
  ok = ButtonStrip(dir + "checkbox.png", 10, 10) && ok;
  ok = ThumbStrip(dir + "thumb.png") && ok;
  ok = TrackStrip(dir + "track.png") && ok;
  ok = ComboStrip(dir + "combo.png") && ok;
  ok = RowStrip(dir + "rows.png") && ok;
  ok = ArrowStrips(dir + "arrows.png", 12) && ok;
  ok = DragCursor(dir + "dragmove.cur", false) && ok;
  ok = DragCursor(dir + "dragcopy.cur", true) && ok;
  ok = AppIcon(dir + "app.ico") && ok;
  return ok ? 0 : 1;
}
