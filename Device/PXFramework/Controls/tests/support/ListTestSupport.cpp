/*
 * Assembles skin and string-table documents as plain text, loads them into a control factory and
 * runs the resulting main control in a test window. The XML helpers nest: ComboXml wraps
 * ListBoxXml, their output goes through Skin, and ListWindow's constructor takes the finished
 * text. A test then reaches controls through Find, turns their coordinates into window points with
 * At, and reads results back with NamedRecorder and RowTexts. The factory has to be filled before
 * the window loads its content control, because that control is made from the skin.
 */
#include "ListTestSupport.h"

#include <cmath>

#include "Application/Testing/TestTree.h"
#include "GdiPlusTest.h"
#include "Windows.h"
#include "Controls/FrameworkControlClasses.h"
#include "SkinTestSupport.h"

namespace PX::testing {

namespace {

// Leaves six elements open, down to the Skin "main" of mainControl, for kSkinTail to close. In
// rowLooks the indexes 7 to 12 use rowLit and the rest use row, so a change between those groups
// shows as another fill colour. The three icon parts cut 2 x 2 squares at x 0, 2 and 4 out of the
// 6 x 2 picture that ListWindow registers.
constexpr std::string_view kSkinHead = R"(<?xml version="1.0" encoding="utf-8"?>
<Test_Skin_Definitions>
  <Application Name="Lists">
    <Colorizers>
      <Colorizer Name="face" ColorType="SolidFill" Color="0xFF303840"/>
      <Colorizer Name="lit" ColorType="SolidFill" Color="0xFF3070C0"/>
      <Colorizer Name="edge" ColorType="SolidFill" Color="0xFF808890"/>
      <Colorizer Name="ink" ColorType="SolidFill" Color="0xFFF0F0F0"/>
    </Colorizers>
    <Parts>
      <Part Name="face" Width="4" Height="4" ResizeType="Stretch" ColorizerName="face"/>
      <Part Name="lit" Width="4" Height="4" ResizeType="Stretch" ColorizerName="lit"/>
      <Part Name="edge" Width="4" Height="4" ResizeType="Stretch" ColorizerName="edge"/>
      <Part Name="ink" Width="1" Height="1" ResizeType="Stretch" ColorizerName="ink"/>
      <Part Name="icon0" Width="2" Height="2" ResizeType="Center" ImageFile="::ListIcons.png" ImageLocX="0" ImageLocY="0"/>
      <Part Name="icon1" Width="2" Height="2" ResizeType="Center" ImageFile="::ListIcons.png" ImageLocX="2" ImageLocY="0"/>
      <Part Name="icon2" Width="2" Height="2" ResizeType="Center" ImageFile="::ListIcons.png" ImageLocX="4" ImageLocY="0"/>
    </Parts>
    <Looks>
      <Look Name="row">
        <ClientPart Name="face" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="2" TextRightRel="1" TextRightAbs="-2" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
      </Look>
      <Look Name="rowLit">
        <ClientPart Name="lit" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="2" TextRightRel="1" TextRightAbs="-2" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
      </Look>
      <Look Name="frame">
        <ClientPart Name="face" OffsetLeft="1" OffsetTop="1" OffsetRight="-1" OffsetBottom="-1"/>
        <NonClientParts>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetBottom="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetBottom="0" Width="1"/>
          <NonClientPart Name="edge" OffsetRight="0" OffsetTop="0" OffsetBottom="0" Width="1"/>
        </NonClientParts>
      </Look>
      <Look Name="field">
        <ClientPart Name="face" OffsetLeft="1" OffsetTop="1" OffsetRight="-1" OffsetBottom="-1"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="3" TextRightRel="1" TextRightAbs="-3" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
        <NonClientParts>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="1"/>
          <NonClientPart Name="edge" OffsetLeft="0" OffsetBottom="0" OffsetRight="0" Height="1"/>
        </NonClientParts>
      </Look>
      <Look Name="icons">
        <ClientPart Name="face" OffsetLeft="1" OffsetTop="1" OffsetRight="-1" OffsetBottom="-1"/>
        <NonClientParts>
          <NonClientPart Name="icon0" OffsetLeft="0" OffsetTop="0" Width="2" Height="2"/>
          <NonClientPart Name="icon1" OffsetLeft="2" OffsetTop="0" Width="2" Height="2"/>
          <NonClientPart Name="icon2" OffsetLeft="4" OffsetTop="0" Width="2" Height="2"/>
        </NonClientParts>
      </Look>
      <Look Name="bar"><ClientPart Name="edge" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
    </Looks>
    <LookLists>
      <LookList Name="panelLooks" NumLooks="1"><Look Name="frame" Index="0"/></LookList>
      <LookList Name="barLooks" NumLooks="1"><Look Name="bar" Index="0"/></LookList>
      <LookList Name="listLooks" NumLooks="3">
        <Look Name="frame" Index="0"/><Look Name="frame" Index="1"/><Look Name="frame" Index="2"/>
      </LookList>
      <LookList Name="iconListLooks" NumLooks="4">
        <Look Name="frame" Index="0"/><Look Name="frame" Index="1"/><Look Name="frame" Index="2"/>
        <Look Name="icons" Index="3"/>
      </LookList>
      <LookList Name="rowLooks" NumLooks="14">
        <Look Name="row" Index="0"/><Look Name="row" Index="1"/><Look Name="row" Index="2"/>
        <Look Name="row" Index="3"/><Look Name="row" Index="4"/><Look Name="row" Index="5"/>
        <Look Name="row" Index="6"/><Look Name="rowLit" Index="7"/><Look Name="rowLit" Index="8"/>
        <Look Name="rowLit" Index="9"/><Look Name="rowLit" Index="10"/><Look Name="rowLit" Index="11"/>
        <Look Name="rowLit" Index="12"/><Look Name="row" Index="13"/>
      </LookList>
      <LookList Name="checkedComboLooks" NumLooks="14">
        <Look Name="field" Index="0"/><Look Name="field" Index="1"/><Look Name="field" Index="2"/>
        <Look Name="field" Index="3"/><Look Name="field" Index="4"/><Look Name="field" Index="5"/>
        <Look Name="field" Index="6"/><Look Name="field" Index="7"/><Look Name="field" Index="8"/>
        <Look Name="field" Index="9"/><Look Name="field" Index="10"/><Look Name="field" Index="11"/>
        <Look Name="field" Index="12"/><Look Name="field" Index="13"/>
      </LookList>
      <LookList Name="comboLooks" NumLooks="7">
        <Look Name="field" Index="0"/><Look Name="field" Index="1"/><Look Name="field" Index="2"/>
        <Look Name="field" Index="3"/><Look Name="field" Index="4"/><Look Name="field" Index="5"/>
        <Look Name="field" Index="6"/>
      </LookList>
    </LookLists>
    <Skins>
      <Skin Name="Default">
        <SubControl Class="Test.Plain" Name="mainControl" XSizeToControl="Parent" XSizeRel="1" XSizeAbs="0"
                    YSizeToControl="Parent" YSizeRel="1" YSizeAbs="0">
          <Skin Name="main" LookList="panelLooks">
)";

// Closes the elements kSkinHead left open, innermost first, so a level added to one has to be
// added to the other.
constexpr std::string_view kSkinTail = R"(
          </Skin>
        </SubControl>
      </Skin>
    </Skins>
  </Application>
</Test_Skin_Definitions>
)";

std::string Num(int v) { return std::to_string(v); }

// Keeps the low byte of each unit, which is exact for ASCII such as notification ids; U+0141 would
// come out as 0x41, "A". The text must end in a zero unit.
std::string Narrow16(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

}  // namespace

// Startup writes the token that the destructor hands back. Declared ahead of a ListWindow in the
// same scope, the session is destroyed after it, so GDI+ is still running while the window's
// controls go away.
GdiPlusSession::GdiPlusSession() {
  GdiplusStartupInput input;
  GdiplusStartup(&token, &input, nullptr);
}

GdiPlusSession::~GdiPlusSession() { GdiplusShutdown(token); }

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, since an
// empty one matches at every position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}


// Plain concatenation: the controls become children of mainControl, where ListWindow::Find starts,
// and have to be well-formed XML by themselves.
std::string Skin(std::string_view controls) {
  return std::string(kSkinHead) + std::string(controls) + std::string(kSkinTail);
}

// IDs and texts go in unescaped, so an ampersand or a less-than sign must already be written as an
// entity. LCID 9 is English without a region, the primary language of the 0x0409 (US English) that
// ListWindow loads the strings with. No tables give an empty root element.
std::string Strings(const TableTexts& tables) {
  std::string xml = "<r>";
  for (const auto& table : tables) {
    xml += "<StringTable ID=\"" + table.first + "\">";
    for (const auto& entry : table.second) {
      xml += "<String ID=\"" + entry.first + "\"><Locale LCID=\"9\">" + entry.second + "</Locale></String>";
    }
    xml += "</StringTable>";
  }
  return xml + "</r>";
}

// The fixed attributes are always written, so extra must not repeat the position or size ones and
// templateExtra must not repeat YSizeAbs; a doubled attribute is not well-formed XML. The default
// template width is left out as soon as templateExtra contains "XSize" anywhere, which
// XSizeToControl does but XMinSizeAbs does not.
std::string ListBoxXml(const std::string& name, int x, int y, int w, int h, int rowHeight, const std::string& extra,
                       const std::string& templateExtra) {
  // The bar stays inside the one-pixel edge of the "frame" look: one pixel in from the right and
  // the top, and two less than the list's height. With h = 90 it is 88 high, and its channel,
  // between two 10-pixel buttons, is 88 - 20 = 68.
  return "<SubControl Class=\"Framework.ListBox\" Name=\"" + name + "\" XPositionAbs=\"" + Num(x) +
         "\" YPositionAbs=\"" + Num(y) + "\" XSizeAbs=\"" + Num(w) + "\" YSizeAbs=\"" + Num(h) + "\" " + extra +
         ">\n<Skin Name=\"" + name + "\" LookList=\"listLooks\">\n" +
         "<SubControl Class=\"Framework.ScrollBar\" Name=\"vBar\" XPlacementAnchor=\"1\" XPositionToControl=\"Parent\" "
         "XPositionRel=\"1\" XPositionAbs=\"-1\" YPositionToControl=\"Parent\" YPositionAbs=\"1\" XIsDocked=\"True\" "
         "YIsDocked=\"True\" XSizeAbs=\"10\" YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"-2\">"
         "<Skin Name=\"vBar\" LookList=\"barLooks\">"
         "<SubControl Class=\"Framework.Button\" Name=\"dec\" XSizeAbs=\"10\" YSizeAbs=\"10\">"
         "<Skin Name=\"dec\" LookList=\"rowLooks\"/></SubControl>"
         "<SubControl Class=\"Framework.ScrollChannel\" Name=\"channel\" YPositionAbs=\"10\" XSizeAbs=\"10\" "
         "YSizeToControl=\"Parent\" YSizeRel=\"1\" YSizeAbs=\"-20\"><Skin Name=\"channel\" LookList=\"barLooks\">"
         "<SubControl Class=\"Framework.Button\" Name=\"thumb\" XPositionAbs=\"1\" XSizeAbs=\"8\" YSizeAbs=\"8\">"
         "<Skin Name=\"thumb\" LookList=\"rowLooks\"/></SubControl></Skin></SubControl>"
         "<SubControl Class=\"Framework.Button\" Name=\"inc\" YPlacementAnchor=\"1\" YPositionToControl=\"Parent\" "
         "YPositionRel=\"1\" XSizeAbs=\"10\" YSizeAbs=\"10\"><Skin Name=\"inc\" LookList=\"rowLooks\"/></SubControl>"
         "</Skin></SubControl>\n"
         "<SubControl Class=\"Framework.ListBoxItem\" Name=\"templateItem\" " +
         (templateExtra.find("XSize") == std::string::npos ? "XSizeAbs=\"100\" " : "") + "YSizeAbs=\"" +
         Num(rowHeight) + "\" " + templateExtra + "><Skin Name=\"templateItem\" LookList=\"rowLooks\"/></SubControl>\n" +
         "</Skin></SubControl>\n";
}

// The list starts at the combo's bottom edge (YPositionRel 1), outside the combo's own area, hence
// ClipToParent False; it begins hidden. At 90 high less the two edge pixels it has room for four
// whole 18-pixel rows and 16 pixels of a fifth. Empty params leave out the CreateParamList element
// altogether, and listExtra must not repeat the attributes set here.
std::string ComboXml(const std::string& name, int x, int y, int w, int h, const std::string& params,
                     const std::string& listExtra) {
  return "<SubControl Class=\"Framework.ComboBox\" Name=\"" + name + "\" XPositionAbs=\"" + Num(x) +
         "\" YPositionAbs=\"" + Num(y) + "\" XSizeAbs=\"" + Num(w) + "\" YSizeAbs=\"" + Num(h) + "\">\n" +
         (params.empty() ? "" : "<CreateParamList>" + params + "</CreateParamList>\n") + "<Skin Name=\"" + name +
         "\" LookList=\"comboLooks\">\n" +
         ListBoxXml("listBox", 0, 0, w, 90, 18,
                    "YPositionToControl=\"Parent\" YPositionRel=\"1\" ClipToParent=\"False\" IsVisible=\"False\" " +
                        listExtra, "XSizeToControl=\"Client\" XSizeRel=\"1\" XSizeAbs=\"0\"") +
         "</Skin></SubControl>\n";
}

ListWindow::ListWindow(const std::string& skin, const std::string& strings, int width, int height)
    : factory(new LControlFactory(u"Test")) {
  RegisterFrameworkControlClasses(*factory);
  LoadStringTexts(*factory, "", strings, 0x0409);
  // The artwork of the "icons" look: three 2 x 2 icons side by side, in the
  // colours 0xFF000040, 0xFF004000 and 0xFF400000.
  std::vector<std::uint32_t> icons(12);
  // x / 2 is the icon's number and moves 0x40 up by that many bytes: x = 3 is icon 1, shifted by
  // 8, giving 0xFF004000. Both rows get the same pixel, at x and 6 + x.
  for (int x = 0; x < 6; ++x) icons[x] = icons[6 + x] = 0xFF000000u | (0x40u << (8 * (x / 2)));
  Win32Resources::Add(u"LISTICONS_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(6, 2, icons.data(), 6 * 4));
  LoadSkinText(*factory, skin);
  StandInForUnknownClasses(*factory);
  window = std::make_unique<TestWindow>(factory, width, height);
  input = std::make_unique<InputDriver>(*window->root, window->os);
  window->root->LoadContentControl(u"mainControl");
  window->content = window->root->GetContentControl();
  main = window->content;
}

// Takes things down in the reverse order of their making: main refers to a control of the window
// and the input driver works on the window's root, so both go before the window, and the factory
// goes last.
ListWindow::~ListWindow() {
  main = nullptr;
  input.reset();
  window.reset();
  factory = nullptr;
}

// Takes one name per round: for "list/vBar" the first ends at 4 and gives "list", the second
// starts at 5 and gives "vBar". A name that is not found ends the walk with null, which Get passes
// on as a null pointer, as it does for a control of another type. The result is a plain pointer
// that holds no reference.
LControl* ListWindow::Find(const std::u16string& path) const {
  LControl* at = main.Get();
  std::size_t start = 0;
  while (at != nullptr && start <= path.size()) {
    const std::size_t end = path.find(u'/', start);
    const std::u16string part = path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    at = at->FindChild(WString(part.c_str()));
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return at;
}

// Adds before rounding, so fractions of origin and offset count together: 10.4 + 0.4 gives 11,
// where rounding each first would give 10. Halves round away from zero.
PointT<LONG> ListWindow::At(const LControl& control, double x, double y) const {
  const PointT<double> origin = control.GetRootPosition();
  return {static_cast<LONG>(std::lround(origin.x + x)), static_cast<LONG>(std::lround(origin.y + y))};
}

// A source that is not a control is recorded with "?" for its name.
PXRESULT NamedRecorder::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  const LControl* control = dynamic_cast<const LControl*>(source.Get());
  std::string id = Narrow16(notification->GetID());
  // Searching backwards from position 0 can match only at the start, so a "NID_" further inside an
  // id stays.
  if (id.rfind("NID_", 0) == 0) id = id.substr(4);
  heard.push_back((control != nullptr ? Narrow(control->GetName()) : std::string("?")) + ":" + id);
  return S_OK;
}

// Makes one subscription per id, on this control alone; ids left out of the list are not recorded.
void NamedRecorder::Listen(LControl* control, std::initializer_list<const char16_t*> ids) {
  for (const char16_t* id : ids) Subscribe(RCPtr<LNotificationDistributor>(control), id);
}

// Returns an empty string when nothing was heard, so a test can also check for silence since the
// last call.
std::string NamedRecorder::Take() {
  std::string text;
  for (const std::string& h : heard) text += (text.empty() ? "" : " ") + h;
  heard.clear();
  return text;
}

// Walks the row controls and not the list's data. Rows with empty text keep their separators: "a",
// "" and "c" give "a||c". No rows and a single empty row both give an empty string.
std::string RowTexts(const LListBox& list) {
  std::string text;
  for (std::int32_t k = 0; k < list.GetItemControlCount(); ++k) {
    if (k != 0) text += "|";
    text += Narrow(list.GetItemControl(k)->GetText());
  }
  return text;
}

}  // namespace PX::testing
