/*
 * Creates text boxes and up-downs by hand, without a control factory, and wraps one text box in a
 * window whose text widths can be calculated exactly. TextBoxWindow installs its width table as
 * the measurement source, attaches a real window handle for the clipboard, creates the box and
 * then starts logging its notifications. XBefore uses the same table as the measurer, so a test
 * can work out where a character stands and pass that x to ClickAt. The table is reached through a
 * global pointer, so only one TextBoxWindow may exist at a time.
 */
#include "TextBoxTestSupport.h"

#include "ControlBase/FontText.h"
#include "Controls/Button.h"
#include "Controls/NumericUpDown.h"
#include "Renderer/Font.h"
#include "Win32Test.h"
#include "Windows.h"

namespace PX::testing {

namespace {

// Not an owner: TextBoxWindow holds the renderer in its measure member, sets this pointer on
// construction and clears it on destruction.
WidthTableRenderer* g_measure = nullptr;

RCPtr<LMeasurementRenderer> MeasureSource() { return RCPtr<LMeasurementRenderer>(g_measure); }

RCPtr<LLookDescriptor> Look(const WString& name, std::uint32_t argb, int inset, bool text) {
  RCPtr<LColorizer> colorizer(new LColorizer);
  colorizer->color = ColorT::FromARGB(argb);
  LDockedPart::Placement placement;
  placement.AnchoredEdges = LDockedPart::kAnchorAll;
  // Right and bottom are negative because each offset counts from its own anchored edge. With
  // inset 2, a 200 by 20 box gets a client area of 196 by 16.
  placement.OffsetLeft = inset, placement.OffsetTop = inset, placement.OffsetRight = -inset,
  placement.OffsetBottom = -inset;
  RCPtr<LLookDescriptor> look(new LLookDescriptor(name));
  look->SetClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(
      LVisualPartDescriptor::MakeColorPart(u"fill", kResizeStretch, colorizer, 4, 4, 1.0f, {}).Get(), placement)));
  if (text) look->SetTextProperties(0, inset, 1, -inset, 0, 0, inset, 1, -inset, 0, nullptr);
  return look;
}

class TextBoxWithStrings : public LTextBox {
 public:
  TextBoxWithStrings(const RCPtr<LControl>& parent, const WString& name, const RCPtr<LStringTable>& strings)
      : LTextBox(parent, name), m_strings(strings) {}
  PXRESULT GetStringTable(RCPtr<LStringTable>& out) const override {
    out = m_strings;
    return S_OK;
  }

 private:
  RCPtr<LStringTable> m_strings;
};

// The window the system clipboard is opened for; its destroy message
// empties the application's clipboard, as the program's window does.
LRESULT ClipboardWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The clipboard window outlives each TextBoxWindow, so this message can arrive when there is no
  // application or no clipboard object; both are checked first.
  if (message == WM_DESTROYCLIPBOARD && TheFrameworkApp != nullptr && TheFrameworkApp->GetClipboard() != nullptr) {
    TheFrameworkApp->GetClipboard()->SetData(nullptr);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND ClipboardWindow() {
  // The static initialiser registers the class and creates the window on the first call only.
  // Later calls share that handle, and nothing here destroys it.
  static const HWND window = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ClipboardWindowProc;
    wc.lpszClassName = u"TextBoxClipboardWindow";
    RegisterClassW(&wc);
    return CreateWindowExW(0, u"TextBoxClipboardWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                           nullptr);
  }();
  return window;
}

}  // namespace

// The widths are multiples of a quarter, which a float holds exactly, so sums for short texts
// carry no rounding error: "mi" is 14.25. A surrogate pair counts 9 + 0, as one glyph.
float WidthTableRenderer::WidthOf(char16_t c) {
  if (c == u'i') return 3.5f;
  if (c == u'm') return 10.75f;
  if (c >= 0xD800 && c <= 0xDBFF) return 9.0f;
  if (c >= 0xDC00 && c <= 0xDFFF) return 0.0f;
  return 7.25f;
}

RectT<float> WidthTableRenderer::MeasureText(const WString& text, const RCPtr<LFont>& font) {
  (void)font;
  float width = 0;
  for (std::int32_t i = 0; i < text.GetLength(); ++i) width += WidthOf(text.GetData()[i]);
  return {0, 10, width, 12};
}

PXRESULT TextNotificationLog::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                              const RCPtr<LNotification>& notification) {
  (void)source;
  std::string entry = Utf8(WString(notification->GetID()));
  auto* validation = dynamic_cast<LTextValidationParams*>(notification->GetParameter().Get());
  if (validation != nullptr) {
    // Runs before the text is added to the entry, so the log shows the text as the callback left
    // it.
    if (onValidation) onValidation(notification->GetID(), *validation);
    entry += ":" + Utf8(validation->text);
  }
  entries.push_back(entry);
  return 0;
}

void TextNotificationLog::Listen(const RCPtr<LNotificationDistributor>& source,
                             std::initializer_list<const char16_t*> ids) {
  for (const char16_t* id : ids) Subscribe(source, id, 0);
}

std::vector<std::string> TextNotificationLog::Take() {
  std::vector<std::string> taken;
  taken.swap(entries);
  return taken;
}

std::string Utf8(const WString& text) { return std::string(text.ToUTF8().GetData()); }

RCPtr<LTextBox> MakeTextBox(const RCPtr<LControl>& parent, const WString& name, double x, double y, double width,
                            double height, const RCPtr<LStringTable>& strings) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Framework.TextBox", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  PlaceAt(x, y, width, height)(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  RCPtr<LLookList> looks(new LLookList);
  for (int i = 0; i < 12; ++i) {
    // The fill colour carries the look's number, so look 9 is filled with 0xFF000009 and can be
    // told from the others in drawn output. Only looks 0 and 9 get text properties.
    looks->AddItem(Look(WString(u"look") + WString::IntToString(i, 0), 0xFF000000u | static_cast<std::uint32_t>(i),
                        2, i == 0 || i == 9));
  }
  skin->LookList = looks;
  descriptor->SetSkin(skin);
  RCPtr<LTextBox> box(strings != nullptr ? new TextBoxWithStrings(parent, name, strings)
                                         : new LTextBox(parent, name));
  box->SetFont(LFont::Create(u"DejaVu Sans", 9.0f, 0));
  box->ApplyDescriptor(descriptor);
  box->Initialize();
  box->OnLayout();
  box->SetCreated();
  box->SetNotFocusable(false);
  return box;
}

TextBoxWindow::TextBoxWindow()
    : measure(new WidthTableRenderer), input(*window.root, window.os), clipboard(window.app->GetClipboard()) {
  g_measure = measure.Get();
  // Installed before the box is made, so that text measured during its creation already uses the
  // table.
  LFontText::SetMeasurementRendererSource(&MeasureSource);
  Win32Test::ResetClipboard();
  window.os.handle = ClipboardWindow();
  box = MakeTextBox(window.content, u"text", 10, 10, 200, 20);
  // Created after the box, so notifications sent while the box was being set up are not in the
  // log.
  log = RCPtr<TextNotificationLog>(new TextNotificationLog);
  log->Listen(RCPtr<LNotificationDistributor>(box.Get()),
              {kNidTextBoxTextChange, kNidTextBoxValidating, kNidTextBoxValidated});
}

// Gives up a clipboard hold that a test may have left, then stops the log before the box reference
// goes. The measurement source is removed before its pointer is cleared. The renderer and the
// window are members, so they live until this body has finished.
TextBoxWindow::~TextBoxWindow() {
  Win32Test::HoldClipboardOpen(false);
  log->UnsubscribeAll();
  clipboard = nullptr;
  box = nullptr;
  LFontText::SetMeasurementRendererSource(nullptr);
  g_measure = nullptr;
}

static RCPtr<LControlDescriptor> UpDownDescriptor(const WString& className, const WString& name, double x, double width,
                                     double y = 0) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  PlaceAt(x, y, width, 20)(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF404040);
  descriptor->SetSkin(skin);
  return descriptor;
}

static RCPtr<LButton> MakeButton(const RCPtr<LControl>& parent, const WString& name, double x) {
  RCPtr<LButton> button(new LButton(parent, name));
  button->ApplyDescriptor(UpDownDescriptor(u"Framework.Button", name, x, 16));
  button->Initialize();
  button->OnLayout();
  button->SetCreated();
  return button;
}

RCPtr<LNumericUpDown> MakeUpDown(const RCPtr<LControl>& parent, bool withChildren) {
  RCPtr<LNumericUpDown> upDown(new LNumericUpDown(parent, u"number"));
  upDown->ApplyDescriptor(UpDownDescriptor(u"Framework.NumericUpDown", u"number", 10, 140, 60));
  // The children are complete before the up-down itself is initialised. They stand side by side
  // within its 140 pixels: text box 0 to 100, buttons 100 to 116 and 120 to 136. The returned
  // references are dropped, so the parent must keep the children alive.
  if (withChildren) {
    MakeTextBox(RCPtr<LControl>(upDown.Get()), u"textBox", 0, 0, 100, 20);
    MakeButton(RCPtr<LControl>(upDown.Get()), u"buttonUp", 100);
    MakeButton(RCPtr<LControl>(upDown.Get()), u"buttonDown", 120);
  }
  upDown->Initialize();
  upDown->OnLayout();
  upDown->SetCreated();
  return upDown;
}

// For the text "mi" and index 2 this gives 12 + 10.75 + 3.5 = 26.25. The index must not exceed the
// text length, as the loop does not check it. The result holds only for left-aligned text that is
// not scrolled.
double TextBoxWindow::XBefore(std::int32_t index) const {
  float x = 12;  // the box at 10 and its text area 2 pixels in
  for (std::int32_t i = 0; i < index; ++i) x += WidthTableRenderer::WidthOf(box->GetText().GetData()[i]);
  return x;
}

void TextBoxWindow::ClickAt(double x, std::uint32_t modifiers) {
  // The fraction of x is cut off, so 26.25 clicks at 26. The y of 20 is the middle of the box,
  // which spans 10 to 30.
  input.Click(kMouseButtonLeft, {static_cast<LONG>(x), 20}, modifiers);
}

void TextBoxWindow::Advance(double seconds) {
  // Adding 0.5 rounds to the nearest millisecond, so a product such as 289.9999 still counts as
  // 290. Only the clock moves; no idle pass runs here.
  window.app->milliseconds += static_cast<std::uint32_t>(seconds * 1000 + 0.5);
}

}  // namespace PX::testing
