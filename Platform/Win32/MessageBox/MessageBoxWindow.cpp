// Message boxes as windows (see Win32MessageBox.h).
#include "Win32MessageBox.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "GdiPlusFlat.h"

namespace Win32MessageBox {

namespace {

// Sizes in pixels.
constexpr int kTitleHeight = 26;
// The widths add up in LayOut: the narrowest text gives a box of 220 + 2 * 16 = 252 pixels, while
// three buttons need 3 * 84 + 2 * 8 + 2 * 12 = 292 and so widen it.
constexpr int kMargin = 16;
constexpr int kMinTextWidth = 220;
constexpr int kButtonWidth = 84;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 8;
constexpr int kButtonMargin = 12;
constexpr REAL kFontSize = 13.0f;

// Opaque colours, 0xAARRGGBB.
constexpr ARGB kFrame = 0xFF505050;
// The alpha byte of these colours must stay FF, because Render copies the window's premultiplied
// pixels without converting them.
constexpr ARGB kTitle = 0xFF2F4F7F;
constexpr ARGB kTitleText = 0xFFFFFFFF;
constexpr ARGB kBody = 0xFFF0F0F0;
constexpr ARGB kText = 0xFF000000;
constexpr ARGB kButton = 0xFFE1E1E1;
constexpr ARGB kButtonPressed = 0xFFC4DCF2;
constexpr ARGB kButtonBorder = 0xFF7A7A7A;
constexpr ARGB kButtonMarked = 0xFF0060C0;

// An answer without a label gets the empty string, which measures 0 and is not drawn, so its
// button stays blank.
const char16_t* ButtonLabel(int answer) {
  switch (answer) {
    case IDOK:
      return u"OK";
    case IDCANCEL:
      return u"Cancel";
    case IDABORT:
      return u"Abort";
    case IDRETRY:
      return u"Retry";
    case IDIGNORE:
      return u"Ignore";
    case IDYES:
      return u"Yes";
    case IDNO:
      return u"No";
    default:
      return u"";
  }
}

// GDI+ for the length of a scope.
class GdiPlusSession {
 public:
  GdiPlusSession() {
    GdiplusStartupInput input;
    // The token is valid only after a successful start, so ok_ also decides whether the destructor
    // shuts GDI+ down.
    ok_ = GdiplusStartup(&token_, &input, nullptr) == Ok;
  }
  ~GdiPlusSession() {
    if (ok_) GdiplusShutdown(token_);
  }
  explicit operator bool() const { return ok_; }

 private:
  ULONG_PTR token_ = 0;
  bool ok_ = false;
};

// The fonts and the measuring of one box.
class Typesetter {
 public:
  // A failed step leaves its pointer null instead of throwing; callers must ask Ready before they
  // use the fonts. It needs a running GdiPlusSession.
  Typesetter() {
    GpFontFamily* family = nullptr;
    if (GdipGetGenericFontFamilySansSerif(&family) != Ok) return;
    GdipCreateFont(family, kFontSize, FontStyleRegular, UnitPixel, &text_);
    GdipCreateFont(family, kFontSize, FontStyleBold, UnitPixel, &caption_);
    UINT16 em = 0, spacing = 0;
    // Scales the font's design units to pixels and rounds up: an em of 2048 with a spacing of 2355
    // gives 13 * 2355 / 2048 = 14.9, so 15. If the metrics cannot be read, the height stays 16.
    if (GdipGetEmHeight(family, FontStyleRegular, &em) == Ok &&
        GdipGetLineSpacing(family, FontStyleRegular, &spacing) == Ok && em != 0) {
      lineHeight_ = static_cast<int>(std::ceil(kFontSize * spacing / em));
    }
    GdipDeleteFontFamily(family);
    GdipCreateStringFormat(0, LANG_NEUTRAL, &format_);
    GdipCreateFromHWND(nullptr, &measurer_);
  }
  ~Typesetter() {
    if (measurer_ != nullptr) GdipDeleteGraphics(measurer_);
    if (format_ != nullptr) GdipDeleteStringFormat(format_);
    if (caption_ != nullptr) GdipDeleteFont(caption_);
    if (text_ != nullptr) GdipDeleteFont(text_);
  }
  // The destructor deletes raw GDI+ objects, so a copy would delete them twice.
  Typesetter(const Typesetter&) = delete;
  Typesetter& operator=(const Typesetter&) = delete;

  bool Ready() const { return text_ != nullptr && caption_ != nullptr && format_ != nullptr && measurer_ != nullptr; }
  GpFont* TextFont() const { return text_; }
  GpFont* CaptionFont() const { return caption_; }
  GpStringFormat* Format() const { return format_; }
  int LineHeight() const { return lineHeight_; }

  // The width of one line of text in a font, in pixels.
  int Width(const std::u16string& line, GpFont* font) {
    if (line.empty() || !Ready()) return 0;
    // One range over the whole line makes GDI+ return a region around the text, whose bounds give
    // the width.
    const CharacterRange range{0, static_cast<INT>(line.size())};
    GdipSetStringFormatMeasurableCharacterRanges(format_, 1, &range);
    // Far wider than any box, so that GDI+ does not wrap the line while measuring it.
    const GpRectF layout{0, 0, 1e6f, 1e4f};
    GpRegion* region = nullptr;
    if (GdipCreateRegion(&region) != Ok) return 0;
    GpRectF bounds{};
    if (GdipMeasureCharacterRanges(measurer_, reinterpret_cast<const WCHAR*>(line.c_str()),
                                   static_cast<INT>(line.size()), font, &layout, format_, 1, &region) == Ok) {
      GdipGetRegionBounds(region, measurer_, &bounds);
    }
    GdipDeleteRegion(region);
    // Rounded up so the text fits in whole pixels: 41.2 becomes 42. A failed measurement leaves
    // the bounds empty and gives 0.
    return static_cast<int>(std::ceil(bounds.Width));
  }

  // The text as lines no wider than `width`: broken at blanks, inside a
  // word only where the word alone is wider; its own line breaks kept.
  std::vector<std::u16string> Wrap(const std::u16string& text, int width) {
    // Each paragraph adds at least one line, so even an empty text gives one empty line, and
    // "a\r\nb\n" gives "a", "b" and an empty line.
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find(u'\n', start);
      std::u16string paragraph = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
      std::erase(paragraph, u'\r');
      WrapParagraph(paragraph, width, lines);
      if (end == std::u16string::npos) break;
      start = end + 1;
    }
    return lines;
  }

 private:
  // Fills lines greedily: a word joins the current line while the joined text still fits,
  // otherwise the line is stored and the word starts the next one.
  void WrapParagraph(const std::u16string& paragraph, int width, std::vector<std::u16string>& lines) {
    const std::size_t before = lines.size();
    std::u16string line;
    std::size_t at = 0;
    while (at <= paragraph.size()) {
      std::size_t blank = paragraph.find(u' ', at);
      if (blank == std::u16string::npos) blank = paragraph.size();
      const std::u16string word = paragraph.substr(at, blank - at);
      // After the last word this passes the end and stops the loop: "ab cd" has size 5, and `at`
      // goes 0, 3, 6.
      at = blank + 1;
      if (word.empty() && at <= paragraph.size()) continue;  // runs of blanks
      const std::u16string joined = line.empty() ? word : line + u' ' + word;
      if (Width(joined, text_) <= width) {
        line = joined;
      } else {
        if (!line.empty()) lines.push_back(line);
        line = word;
        // A word wider than a line on its own: as much as fits per line.
        while (line.size() > 1 && Width(line, text_) > width) {
          // At least one unit is taken per round, even if it is too wide, so the loop ends. A word
          // of 10 units of which 4 fit becomes 4, 4 and a rest of 2, which stays in `line` for the
          // next word to join.
          std::size_t fits = 1;
          while (fits < line.size() && Width(line.substr(0, fits + 1), text_) <= width) ++fits;
          // Never between the halves of a surrogate pair.
          if (fits < line.size() && line[fits] >= 0xDC00 && line[fits] <= 0xDFFF && fits > 1) --fits;
          lines.push_back(line.substr(0, fits));
          line.erase(0, fits);
        }
      }
    }
    // An empty paragraph is an empty line.
    if (!line.empty() || lines.size() == before) lines.push_back(line);
  }

  GpFont* text_ = nullptr;
  GpFont* caption_ = nullptr;
  GpStringFormat* format_ = nullptr;
  GpGraphics* measurer_ = nullptr;
  int lineHeight_ = 16;
};

// One box: what it shows and where the user is with it.
struct Box {
  std::u16string caption;
  std::vector<std::u16string> lines;
  UINT type = 0;
  Layout layout;
  int lineHeight = 16;
  int marked = 0;    // the button Enter answers with
  int pressed = -1;  // the button the left button went down on
  // Set by BoxProc while Show's loop dispatches messages; a value other than 0 ends that loop.
  int answer = 0;    // 0 until answered
};

// The box is as wide as the widest of its text, its button row and its caption, and its height
// follows from the number of wrapped lines.
Layout LayOut(Typesetter& type, const std::u16string& caption, const std::vector<std::u16string>& lines,
              UINT boxType) {
  Layout layout;
  layout.buttonCount = Win32Window::MessageBoxButtons(boxType, layout.answers);
  int textWidth = kMinTextWidth;
  for (const std::u16string& line : lines) textWidth = std::max(textWidth, type.Width(line, type.TextFont()));
  const int buttonsWidth = layout.buttonCount * kButtonWidth + (layout.buttonCount - 1) * kButtonGap;
  // The 8 pixels on either side match the x position at which Draw puts the caption.
  const int captionWidth = type.Width(caption, type.CaptionFont()) + 2 * 8;
  layout.width = std::max({textWidth + 2 * kMargin, buttonsWidth + 2 * kButtonMargin, captionWidth});
  const int textHeight = static_cast<int>(lines.size()) * type.LineHeight();
  layout.text = RECT{kMargin, kTitleHeight + kMargin, kMargin + textWidth, kTitleHeight + kMargin + textHeight};
  // With one line of 15 pixels the text runs from 42 to 57, the buttons start at 73 and the box is
  // 73 + 26 + 12 = 111 high.
  const int buttonsTop = layout.text.bottom + kMargin;
  layout.height = buttonsTop + kButtonHeight + kButtonMargin;
  // The row is aligned to the right: one button in a box 252 wide starts at 252 - 12 - 84 = 156
  // and ends at 240.
  int left = layout.width - kButtonMargin - buttonsWidth;
  for (int i = 0; i < layout.buttonCount; ++i) {
    layout.buttons[i] = RECT{left, buttonsTop, left + kButtonWidth, buttonsTop + kButtonHeight};
    left += kButtonWidth + kButtonGap;
  }
  return layout;
}

// Fills a box with everything it shows; false when GDI+ cannot lay it out.
bool Prepare(Box& box, const std::u16string& text, const std::u16string& caption, UINT type) {
  Typesetter setter;
  if (!setter.Ready()) return false;
  box.caption = caption;
  box.type = type;
  // Wrapping comes before LayOut, which measures the finished lines and counts them for the
  // height.
  box.lines = setter.Wrap(text, kTextWidth);
  box.lineHeight = setter.LineHeight();
  box.layout = LayOut(setter, caption, box.lines, type);
  box.marked = Win32Window::MessageBoxDefaultButton(type);
  return true;
}

void FillRect(GpGraphics* g, ARGB color, int x, int y, int width, int height) {
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill(color, &brush) != Ok) return;
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), x, y, width, height);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
}

// An outline `thickness` pixels wide just inside the rectangle.
void Outline(GpGraphics* g, ARGB color, const RECT& r, int thickness) {
  // Drawn as four filled bars, so that no part of the outline falls outside the rectangle at any
  // thickness.
  const int w = r.right - r.left, h = r.bottom - r.top;
  FillRect(g, color, r.left, r.top, w, thickness);
  FillRect(g, color, r.left, r.bottom - thickness, w, thickness);
  FillRect(g, color, r.left, r.top, thickness, h);
  FillRect(g, color, r.right - thickness, r.top, thickness, h);
}

void DrawText(GpGraphics* g, const std::u16string& text, GpFont* font, GpStringFormat* format, ARGB color, REAL x,
              REAL y) {
  if (text.empty()) return;
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill(color, &brush) != Ok) return;
  // The rectangle is practically unbounded because Wrap has already broken the lines; GDI+ must
  // not break them again.
  const GpRectF where{x, y, 1e6f, 1e4f};
  GdipDrawString(g, reinterpret_cast<const WCHAR*>(text.c_str()), static_cast<INT>(text.size()), font, &where, format,
                 reinterpret_cast<GpBrush*>(brush));
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
}

// Paints from back to front, with the frame last so that the body and title fills do not cover it.
// Positions come from the stored layout; the Typesetter here supplies fonts and centres the
// caption and labels.
void Draw(GpGraphics* g, const Box& box) {
  Typesetter setter;
  if (!setter.Ready()) return;
  const Layout& l = box.layout;
  FillRect(g, kBody, 0, 0, l.width, l.height);
  FillRect(g, kTitle, 0, 0, l.width, kTitleHeight);
  const REAL captionTop = static_cast<REAL>((kTitleHeight - setter.LineHeight()) / 2);
  DrawText(g, box.caption, setter.CaptionFont(), setter.Format(), kTitleText, 8, captionTop);
  for (std::size_t i = 0; i < box.lines.size(); ++i) {
    DrawText(g, box.lines[i], setter.TextFont(), setter.Format(), kText, static_cast<REAL>(l.text.left),
             static_cast<REAL>(l.text.top + static_cast<int>(i) * box.lineHeight));
  }
  for (int i = 0; i < l.buttonCount; ++i) {
    const RECT& r = l.buttons[i];
    FillRect(g, i == box.pressed ? kButtonPressed : kButton, r.left, r.top, r.right - r.left, r.bottom - r.top);
    // The marked button, the one Enter answers with, gets a thicker outline in its own colour.
    Outline(g, i == box.marked ? kButtonMarked : kButtonBorder, r, i == box.marked ? 2 : 1);
    const std::u16string label = ButtonLabel(l.answers[i]);
    const int labelWidth = setter.Width(label, setter.TextFont());
    DrawText(g, label, setter.TextFont(), setter.Format(), kText,
             static_cast<REAL>(r.left + (r.right - r.left - labelWidth) / 2),
             static_cast<REAL>(r.top + (r.bottom - r.top - setter.LineHeight()) / 2));
  }
  Outline(g, kFrame, RECT{0, 0, l.width, l.height}, 1);
}

void Paint(HWND window, const Box& box) {
  PAINTSTRUCT paint{};
  BeginPaint(window, &paint);
  GpGraphics* g = nullptr;
  if (GdipCreateFromHWND(window, &g) == Ok) {
    Draw(g, box);
    GdipDeleteGraphics(g);
  }
  // Reached even when no graphics could be made, since BeginPaint must be paired with EndPaint.
  EndPaint(window, &paint);
}

int ButtonAt(const Box& box, int x, int y) {
  for (int i = 0; i < box.layout.buttonCount; ++i) {
    const RECT& r = box.layout.buttons[i];
    // Right and bottom edges are outside: a button from 156 to 240 takes x from 156 to 239. The
    // gaps between buttons hit nothing.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return i;
  }
  return -1;
}

// What Escape and the close box answer; 0 when they cannot end the box.
int EscapeAnswer(const Box& box) {
  const Layout& l = box.layout;
  for (int i = 0; i < l.buttonCount; ++i) {
    if (l.answers[i] == IDCANCEL) return IDCANCEL;
  }
  // A lone OK button may be escaped, but a Yes and No box gives 0 and stays open until a button is
  // chosen.
  return l.buttonCount == 1 && l.answers[0] == IDOK ? IDOK : 0;
}

Box* BoxOf(HWND window) { return reinterpret_cast<Box*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

LRESULT BoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    // Keeps the Box that CreateBoxWindow passed as the creation parameter, so that BoxOf finds it
    // for later messages.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  Box* box = BoxOf(window);
  // Messages that arrive before WM_NCCREATE has stored the Box get the default handling.
  if (box == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      Paint(window, *box);
      return 0;
    case WM_LBUTTONDOWN: {
      const int at = ButtonAt(*box, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      if (at >= 0) {
        box->pressed = at;
        box->marked = at;
        // With the capture, the release reaches this window even when the mouse has left it, so
        // the press is always ended.
        SetCapture(window);
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (box->pressed >= 0) {
        const int pressed = box->pressed;
        // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; that handler then
        // finds no press to undo.
        box->pressed = -1;
        ReleaseCapture();
        // Letting go anywhere but on the same button drops the click without an answer, though the
        // button stays marked.
        if (ButtonAt(*box, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)) == pressed) {
          box->answer = box->layout.answers[pressed];
        }
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    case WM_CAPTURECHANGED:
      // Another window took the capture, so the release will not come here and the press is given
      // up.
      if (box->pressed >= 0 && reinterpret_cast<HWND>(lParam) != window) {
        box->pressed = -1;
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    case WM_KEYDOWN: {
      const int count = box->layout.buttonCount;
      switch (static_cast<int>(wParam)) {
        case VK_RETURN:
        case VK_SPACE:
          box->answer = box->layout.answers[box->marked];
          break;
        case VK_ESCAPE:
          box->answer = EscapeAnswer(*box);
          break;
        case VK_TAB:
          // Going back adds count - 1 instead of subtracting 1, which keeps the index from turning
          // negative: with three buttons, 0 becomes (0 + 2) % 3 = 2.
          box->marked = (box->marked + ((GetKeyState(VK_SHIFT) & 0x8000) != 0 ? count - 1 : 1)) % count;
          break;
        case VK_RIGHT:
          box->marked = (box->marked + 1) % count;
          break;
        case VK_LEFT:
          box->marked = (box->marked + count - 1) % count;
          break;
        default:
          return 0;
      }
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case WM_CLOSE:
      box->answer = EscapeAnswer(*box);
      // Not passed to DefWindowProcW, which would destroy the window. Show destroys it after its
      // loop, and an answer of 0 leaves the box open.
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterBoxClass() {
  static std::mutex lock;
  // Held over both the lookup and the registration, so two threads showing their first box do not
  // both register the class.
  std::lock_guard hold(lock);
  WNDCLASSW known{};
  if (GetClassInfoW(nullptr, kClassName, &known)) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &BoxProc;
  wc.lpszClassName = kClassName;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
}

HWND TopLevelOf(HWND window) {
  while (window != nullptr && (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) != 0) window = GetParent(window);
  return window;
}

// The window keeps a pointer to the box, so the box must outlive it. WS_POPUP has no system frame,
// which makes the window exactly the layout's size, and it stays hidden until shown.
HWND CreateBoxWindow(Box& box, HWND owner, int x, int y) {
  RegisterBoxClass();
  return CreateWindowExW(0, kClassName, box.caption.c_str(), WS_POPUP, x, y, box.layout.width, box.layout.height,
                         owner, nullptr, nullptr, &box);
}

}  // namespace

void Install() { Win32Window::SetMessageBoxPresenter(&Show); }

// Runs the same Prepare as Show, so the rectangles match a displayed box. On failure the layout is
// a default one.
Layout Measure(const std::u16string& text, const std::u16string& caption, UINT type) {
  GdiPlusSession gdiplus;
  Box box;
  if (!gdiplus || !Prepare(box, text, caption, type)) return Layout{};
  return box.layout;
}

// Draws into a hidden window without running a message loop, then reads its pixels back.
bool Render(const std::u16string& text, const std::u16string& caption, UINT type, Win32Window::Image* image) {
  GdiPlusSession gdiplus;
  Box box;
  if (!gdiplus || image == nullptr || !Prepare(box, text, caption, type)) return false;
  const HWND window = CreateBoxWindow(box, nullptr, 0, 0);
  if (window == nullptr) return false;
  GpGraphics* g = nullptr;
  const bool drawn = GdipCreateFromHWND(window, &g) == Ok;
  if (drawn) {
    Draw(g, box);
    GdipDeleteGraphics(g);
  }
  int width = 0, height = 0;
  const std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(window, &width, &height);
  DestroyWindow(window);
  // Checked before the image is written, so a failed call leaves the caller's image as it was.
  if (!drawn || pixels.size() != static_cast<std::size_t>(width) * height) return false;
  // Every pixel of a box is opaque: premultiplied and plain ARGB agree.
  image->width = width;
  image->height = height;
  image->rgba.resize(pixels.size() * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Takes 0xAARRGGBB apart into the byte order R, G, B, A: the title colour 0xFF2F4F7F becomes
    // 2F 4F 7F FF.
    image->rgba[i * 4 + 0] = static_cast<std::uint8_t>(pixels[i] >> 16);
    image->rgba[i * 4 + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    image->rgba[i * 4 + 2] = static_cast<std::uint8_t>(pixels[i]);
    image->rgba[i * 4 + 3] = static_cast<std::uint8_t>(pixels[i] >> 24);
  }
  return true;
}

int Show(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
  GdiPlusSession gdiplus;
  Box box;
  int fallback[3];
  // Worked out first, so there is an answer to return if GDI+, the layout or the window fails.
  Win32Window::MessageBoxButtons(type, fallback);
  const int defaultAnswer = fallback[Win32Window::MessageBoxDefaultButton(type)];
  if (!gdiplus || !Prepare(box, text != nullptr ? text : u"", caption != nullptr ? caption : u"Error", type)) {
    return defaultAnswer;  // nothing to draw with: answered as without a display
  }
  // The box disables its owner while it is open, and that has to be the top-level window rather
  // than a child inside it.
  owner = TopLevelOf(owner);
  if (owner != nullptr && !IsWindow(owner)) owner = nullptr;
  // Centred on the owner, else on the work area; kept inside the work area.
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT around = area;
  if (owner != nullptr) GetWindowRect(owner, &around);
  // Half the sum of the edges less the size: around an owner from 100 to 500, a box 252 wide
  // starts at (600 - 252) / 2 = 174.
  int x = (around.left + around.right - box.layout.width) / 2;
  int y = (around.top + around.bottom - box.layout.height) / 2;
  // The lower bound is applied last, so a box larger than the work area keeps its left and top
  // edges visible.
  x = std::max(static_cast<int>(area.left), std::min(x, static_cast<int>(area.right) - box.layout.width));
  y = std::max(static_cast<int>(area.top), std::min(y, static_cast<int>(area.bottom) - box.layout.height));
  const HWND window = CreateBoxWindow(box, owner, x, y);
  if (window == nullptr) return defaultAnswer;
  // EnableWindow returns FALSE if the window was enabled before. An owner that was already
  // disabled is thus not enabled again at the end.
  const bool disabled = owner != nullptr && EnableWindow(owner, FALSE) == FALSE;
  ShowWindow(window, SW_SHOW);
  SetFocus(window);
  UpdateWindow(window);

  bool quit = false;
  WPARAM quitCode = 0;
  MSG msg{};
  // Dispatches messages for every window of this thread, so the others keep painting. The IsWindow
  // test ends the loop if something else destroys the box.
  while (box.answer == 0 && IsWindow(window)) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // WM_QUIT is meant for the caller's own loop, so its code is kept and posted again once the
    // box has been taken down.
    if (got == 0) {
      quit = true;
      quitCode = msg.wParam;
      break;
    }
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  int answer = box.answer;
  // Ended without a choice: the answer is what Escape would give, or the default button where
  // Escape gives none.
  if (answer == 0) answer = EscapeAnswer(box) != 0 ? EscapeAnswer(box) : defaultAnswer;
  // The owner is enabled before the box goes, so that it becomes active again.
  if (disabled) EnableWindow(owner, TRUE);
  if (IsWindow(window)) DestroyWindow(window);
  if (owner != nullptr && IsWindowVisible(owner)) SetActiveWindow(owner);
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return answer;
}

}  // namespace Win32MessageBox
