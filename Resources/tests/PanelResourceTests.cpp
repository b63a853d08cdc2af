// The embedded resources as the program reads them: the skin through the
// control factory's loader with nothing dropped, the string tables in each
// locale and its fallback, the artwork through the bitmap cache, the
// cursors, the icon and the version block.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ControlBase/ControlFactory.h"
#include "PanelResources.h"
#include "SkinDocument.h"
#include "Utilities/Graphics/Bitmap.h"
#include "WinVer.h"
#include "Windows.h"

namespace PanelResourcesTest {
namespace {

using PX::RCPtr;
using PX::WString;

constexpr const char16_t* kApplication = u"Corvane DJ Tessaro Control Panel";

std::string Narrow(const WString& text) { return text.ToUTF8().GetData(); }
WString Wide(const std::string& text) { return WString(text.c_str()); }

// Registers the resources again before loading, so a test doesn't depend on what an earlier one
// left in the table. A failed load is reported with the factory's XML error, but the factory is
// still returned and the caller's own expectations run on it.
RCPtr<PX::LControlFactory> LoadPanel(std::int32_t lcid) {
  PanelResources::Register();
  RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(kApplication));
  EXPECT_EQ(factory->LoadSkinData(u"::", lcid), S_OK) << Narrow(factory->GetLastXMLError());
  return factory;
}

std::string TextOf(const RCPtr<PX::LStringTable>& table, const char16_t* key) {
  WString text;
  if (table == nullptr || !table->GetString(key, text)) return "<none>";
  return Narrow(text);
}

TEST(PanelResources, EveryDocumentAndPictureIsEmbeddedUnderItsName) {
  std::map<std::u16string, std::u16string> byName;
  for (const auto& e : PanelResources::All()) {
    EXPECT_GT(e.size, 0u) << Narrow(e.name);
    byName[e.name] = e.type;
  }
  // Indexing the map with an absent name inserts an empty type, which differs from the expected
  // one, so a document that isn't embedded fails here. The picture loop below relies on the same
  // effect.
  for (const char16_t* xml : {u"APP_SKINS", u"APP_STRINGS", u"FRAMEWORK_STRINGS"}) EXPECT_EQ(byName[xml], u"PXXML");
  // Every picture a Part names is there as "::<file>" finds it.
  auto root = ParseDocument(ReadSource("Skins.xml"));
  ASSERT_NE(root, nullptr);
  for (const Node* n : AllElements(*root)) {
    if (n->name != "Part" || !n->Find("ImageFile")) continue;
    // Derives the resource name from the file name: upper case, with dots and spaces turned into
    // underscores, so "deviceview.png" becomes "DEVICEVIEW_PNG".
    WString name = Wide(n->Get("ImageFile")).ToUpper();
    name.ReplaceChars(u". ", u'_');
    EXPECT_EQ(byName[name.GetData()], u"GDIPLUS") << n->Get("ImageFile");
  }
}

// Walks the source document and asks the factory for what each definition should have produced, so
// an element the loader skipped shows up as a null or a wrong count. The control tree is then
// compared separately, because its order and nesting matter too.
TEST(PanelResources, TheSkinLoadsWithNoElementDropped) {
  RCPtr<PX::LControlFactory> factory = LoadPanel(0x0409);
  auto root = ParseDocument(ReadSource("Skins.xml"));
  ASSERT_NE(root, nullptr);
  for (const Node* n : AllElements(*root)) {
    // The parent's name tells a Look definition, which sits under Looks, from the Look elements
    // inside a LookList, which merely name a definition for a slot.
    const std::string section = n->parent ? n->parent->name : "";
    const WString name = Wide(n->Get("Name"));
    if (n->name == "Colorizer") {
      EXPECT_NE(factory->FindColorizer(name), nullptr) << n->Get("Name");
    }
    if (n->name == "Part") {
      EXPECT_NE(factory->FindPart(name), nullptr) << n->Get("Name");
    }
    if (n->name == "Look" && section == "Looks") {
      RCPtr<PX::LLookDescriptor> look = factory->FindLook(name);
      ASSERT_NE(look, nullptr) << n->Get("Name");
      // Presence is compared in both directions: a client part that was lost fails, and so does
      // one the document doesn't have.
      EXPECT_EQ(look->GetClientPart() != nullptr, !n->Children("ClientPart").empty()) << n->Get("Name");
      EXPECT_EQ(look->HasTextProperties, !n->Children("TextProperties").empty()) << n->Get("Name");
      std::size_t nonClient = 0;
      // The parts are summed over the NonClientParts groups, since the descriptor holds them in
      // one flat list.
      for (const Node* group : n->Children("NonClientParts")) nonClient += group->Children("NonClientPart").size();
      EXPECT_EQ(look->GetNonClientParts().GetCount(), nonClient) << n->Get("Name");
    }
    if (n->name == "LookList") {
      RCPtr<PX::LLookList> list = factory->FindLookList(name);
      ASSERT_NE(list, nullptr) << n->Get("Name");
      // The list's length comes from NumLooks, while each slot is addressed by its Index attribute
      // and not by its position in the document. The count is asserted first, before GetAt is
      // called with those indexes.
      ASSERT_EQ(list->GetCount(), static_cast<std::uint32_t>(std::stoi(n->Get("NumLooks"))));
      for (const Node* slot : n->Children("Look")) {
        const auto& look = list->GetAt(static_cast<std::uint32_t>(std::stoi(slot->Get("Index"))));
        ASSERT_NE(look, nullptr) << n->Get("Name") << " slot " << slot->Get("Index");
        EXPECT_EQ(Narrow(look->GetName()), slot->Get("Name"));
      }
    }
  }
  // The control tree, control by control: class, skin with its look list,
  // create parameters and the children in document order.
  ASSERT_EQ(factory->GetSkins().GetCount(), 1u);
  int controls = 0;
  // Descends the document and the descriptors in step, matching children by position. An ASSERT
  // inside the lambda returns from that one call alone, so the levels above carry on; the subtree
  // left out then makes the control count fall short of the element count compared further down.
  std::function<void(const Node&, const PX::LControlDescriptor&)> same = [&](const Node& skin,
                                                                             const PX::LControlDescriptor& d) {
    const auto nodes = skin.Children("SubControl");
    ASSERT_EQ(d.GetChildren().GetCount(), nodes.size()) << Narrow(d.GetName());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = *nodes[i];
      const PX::LControlDescriptor& c = *d.GetChildren().GetAt(static_cast<std::uint32_t>(i));
      ++controls;
      SCOPED_TRACE(n.Get("Name"));
      EXPECT_EQ(Narrow(c.GetName()), n.Get("Name"));
      EXPECT_EQ(Narrow(c.GetClass()), n.Get("Class"));
      ASSERT_NE(c.GetSkin(), nullptr);
      ASSERT_NE(c.GetLayout(), nullptr);
      const Node& nested = *n.Children("Skin").front();
      EXPECT_EQ(c.GetSkin()->LookList.Get(), factory->FindLookList(Wide(nested.Get("LookList"))).Get());
      // Needed beside the comparison above, which compares pointers and would also hold if the
      // control's list and the factory's lookup were both null.
      EXPECT_NE(c.GetSkin()->LookList, nullptr);
      for (const Node* list : nested.Children("CreateParamList")) {
        ASSERT_NE(c.GetCreateParams(), nullptr);
        for (const Node* p : list->Children("CreateParam")) {
          // TextOf takes a pointer to a non-const table, so the const is cast away; the table is
          // just read through GetString.
          EXPECT_EQ(TextOf(RCPtr<PX::LStringTable>(const_cast<PX::LStringTable*>(c.GetCreateParams().Get())),
                           Wide(p->Get("ID")).GetData()),
                    p->Text());
        }
      }
      // n.parent is the Skin that holds the control and its parent is what holds that Skin.
      // Controls directly in the top skin are left out of the visibility comparison; for the
      // nested ones, anything but "False" counts as visible.
      if (n.parent->parent->name != "Skins") {
        EXPECT_EQ(c.GetLayout()->IsVisible, n.Get("IsVisible") != "False");
      }
      same(nested, c);
    }
  };
  const Node* topSkin = nullptr;
  for (const Node* n : AllElements(*root)) {
    // Skin elements also occur inside SubControl elements, so the parent's name is needed to pick
    // the top one.
    if (n->name == "Skin" && n->parent->name == "Skins") topSkin = n;
  }
  ASSERT_NE(topSkin, nullptr);
  same(*topSkin, *factory->GetSkins().GetAt(0));
  int elements = 0;
  // Adds the comparison's result, 1 for a SubControl and 0 otherwise. Equal totals show that the
  // walk reached each SubControl of the document, including those nested somewhere it doesn't
  // look.
  for (const Node* n : AllElements(*root)) elements += n->name == "SubControl";
  EXPECT_EQ(controls, elements);
  WString face;
  float size = 0;
  std::int32_t style = -1;
  EXPECT_EQ(factory->GetSkinFont(face, size, style), S_OK);
  EXPECT_EQ(Narrow(face), "DejaVu Sans");
  for (const char16_t* top : {u"mainControl", u"toolTip", u"contextMenu"}) {
    EXPECT_NE(factory->FindControlDescriptor(top), nullptr);
  }
}

// Texts the code reads, with the English the panel shows.
struct Text {
  const char16_t* table;  // "Framework", the application's ("|" + name) or a control's
  const char16_t* key;
  const char* english;  // null: ours, only not empty
};

// Two tests run through this table: one compares the texts in US English, the other looks up the
// same keys in six locales. A new row therefore has to be found in all of those, not just in
// English.
const Text kTexts[] = {
    {u"Framework", u"STARTUP_ERROR", "The application encountered problems during startup and will now close."},
    {u"Framework", u"STARTUP_ERROR_CAPTION", "Error"},
    {u"Framework", u"EXCEPTION_ID",
     "The application has encountered Error ID %d.  Please contact Pellam "
     "Technical Support."},
    {u"Framework", u"EDIT_CUT", "Cut"},
    {u"Framework", u"EDIT_COPY", "Copy"},
    {u"Framework", u"EDIT_PASTE", "Paste"},
    {u"Framework", u"EDIT_DELETE", "Delete"},
    {u"Framework", u"HOURS_SINGULAR", "Hour"},
    {u"Framework", u"HOURS_PLURAL", "Hours"},
    {u"Framework", u"MINUTES_SINGULAR", "Minute"},
    {u"Framework", u"MINUTES_PLURAL", "Minutes"},
    {u"Framework", u"SECONDS_SINGULAR", "Second"},
    {u"Framework", u"SECONDS_PLURAL", "Seconds"},
    {u"Framework", u"REMAINING", "Remaining"},
    {u"Framework", u"GL_ERROR_CAPTION", "OpenGL Error"},
    {u"Framework", u"GL_ERROR_UPDATE_DRIVER",
     "Updating your video card driver, with the latest driver from the "
     "manufacturer of your video card, may solve "
     "this issue."},
    {u"Framework", u"GL_ERROR_MESSAGE_CHOOSE_PIXEL_FORMAT", "ChoosePixelFormat failed."},
    {u"Framework", u"GL_ERROR_MESSAGE_SET_PIXEL_FORMAT", "SetPixelFormat failed."},
    {u"Framework", u"GL_ERROR_MESSAGE_CREATE_CONTEXT", "wglCreateContext failed."},
    {u"Framework", u"GL_ERROR_MESSAGE_GET_PROC_ADDRESS",
     "wglGetProcAddress(\"wglGetExtensionsStringARB\") failed with error %d: "
     "%s."},
    {u"Framework", u"GL_ERROR_MESSAGE_MAKE_CONTEXT_CURRENT", "wglMakeCurrent failed with error %d: %s."},
    {u"|Corvane DJ Tessaro Control Panel", u"HARDWARE_CONFIG_ERROR_TITLE", "Error"},
    {u"|Corvane DJ Tessaro Control Panel", u"HARDWARE_CONFIG_ERROR_MESSAGE",
     "This control panel must exit because the Driver Interface process was "
     "not found. If this error persists, you "
     "may need to reinstall the driver package."},
    {u"|Corvane DJ Tessaro Control Panel", u"ATTACHED_STATE_ATTACHED", "Hardware Connected"},
    {u"|Corvane DJ Tessaro Control Panel", u"ATTACHED_STATE_NOT_ATTACHED", "Hardware Not Connected"},
    {u"|Corvane DJ Tessaro Control Panel", u"STREAMING_STATUS_STREAMING", "Streaming"},
    {u"|Corvane DJ Tessaro Control Panel", u"STREAMING_STATUS_NOT_STREAMING", "Not Streaming"},
    {u"|Corvane DJ Tessaro Control Panel", u"URL_SUPPORT", nullptr},
    {u"|Corvane DJ Tessaro Control Panel", u"CLOCK_SOURCE_INTERNAL", "Internal"},
    {u"|Corvane DJ Tessaro Control Panel", u"CLOCK_SOURCE_SPDIF", "S/PDIF Coax"},
    {u"|Corvane DJ Tessaro Control Panel", u"CLOCK_SOURCE_WORDCLOCK", "Word Clock"},
    {u"|Corvane DJ Tessaro Control Panel", u"CLOCK_SOURCE_ADAT", "ADAT"},
    {u"|Corvane DJ Tessaro Control Panel", u"CLOCK_SOURCE_AES", "AES"},
    {u"|Corvane DJ Tessaro Control Panel", u"SAMPLE_RATE_NOT_SUPPORTED_TITLE",
     "Corvane DJ Tessaro Control Panel Error"},
    {u"|Corvane DJ Tessaro Control Panel", u"SAMPLE_RATE_NOT_SUPPORTED_MESSAGE_SEGMENT_1", "The Sample Rate"},
    {u"|Corvane DJ Tessaro Control Panel", u"SAMPLE_RATE_NOT_SUPPORTED_MESSAGE_SEGMENT_2",
     "is not supported by this control panel, but the driver reports that it "
     "is available.  Please download and "
     "install the latest driver package for your device."},
    {u"ControlPanel.View.Device|labelProductName", u"LABEL", "Tessaro"},
    {u"ControlPanel.View.Device|labelStreamingStatus", u"LABEL", "Not Streaming"},
    {u"ControlPanel.View.Device|labelAttachedState", u"LABEL", "Hardware Not Connected"},
    {u"ControlPanel.View.Device|labelVersion", u"LABEL", "Version"},
    {u"ControlPanel.View.Device|labelVersionNumber", u"LABEL", "N/A"},
    {u"ControlPanel.View.Device|buttonSupport", u"LABEL", nullptr},
    {u"ControlPanel.Panel.BufferSize|labelBufferSize", u"LABEL", "Preferred Buffer Size"},
    {u"ControlPanel.Panel.BufferSize|labelBufferSizePow2", u"LABEL", "Preferred Buffer Size"},
    {u"ControlPanel.Panel.BufferSize|labelValue", u"LABEL", "4096"},
    {u"ControlPanel.Panel.SampleRate|labelSampleRate", u"LABEL", "Sample Rate"},
    {u"ControlPanel.Panel.DriverStandardProperties|labelBufferInfo", u"LABEL", nullptr},
    {u"ControlPanel.Panel.DriverStandardProperties|labelClockExternalAbsent", u"LABEL", nullptr},
    {u"ControlPanel.Panel.DriverStandardProperties|labelClockRateMismatch", u"LABEL", nullptr},
    {u"Framework.PopupMenu|templateItem", u"LABEL", "Context Menu"},
};

// Reads the factory's string table store directly, so that control tables are reached as well as
// the framework's and the application's. A missing table or key gives a marker starting with '<',
// and both callers test for that character, so a real text must not begin with it.
std::string Lookup(const PX::LControlFactory& factory, const Text& t) {
  const auto& store = factory.GetStringTableStore();
  auto table = store.find(t.table);
  if (table == store.end()) return "<no table>";
  auto entry = table->second.find(t.key);
  return entry == table->second.end() ? "<none>" : Narrow(entry->second);
}

TEST(PanelResources, EveryTextTheCodeReadsIsThereInUSEnglish) {
  RCPtr<PX::LControlFactory> factory = LoadPanel(0x0409);
  EXPECT_EQ(Narrow(factory->GetApplicationName()), "Corvane DJ Tessaro Control Panel");
  for (const Text& t : kTexts) {
    SCOPED_TRACE(Narrow(t.table) + " " + Narrow(t.key));
    const std::string text = Lookup(*factory, t);
    if (t.english) {
      EXPECT_EQ(text, t.english);
    } else {
      // Emptiness is tested first, and the first character then tells a real text from Lookup's
      // two markers.
      EXPECT_FALSE(text.empty() || text[0] == '<') << text;
    }
  }
  EXPECT_NE(factory->GetFrameworkStringTable(), nullptr);
  EXPECT_NE(factory->GetApplicationStringTable(), nullptr);
}

TEST(PanelResources, LocalesFallBackDocumentByDocument) {
  // (locale, framework text, application text): German framework texts for
  // German German; English for every other locale and document.
  struct Case {
    std::int32_t lcid;
    const char* startupCaption;
    const char* edit;
    const char* attached;
  };
  // The low ten bits of a locale are the language and the bits above them the region: 0x0407 is 1
  // * 0x400 + 7 and 0x0807 is 2 * 0x400 + 7. Both are German, yet the second expects English, so a
  // table for 0x0407 must not be taken for another German region. The first row expects German
  // framework texts beside an English application text, which shows that each document falls back
  // by itself.
  const Case cases[] = {
      {0x0407, "Fehler", "Ausschneiden", "Hardware Connected"},
      {0x0807, "Error", "Cut", "Hardware Connected"},  // Swiss German: 0x0807, 7, then English
      {0x0409, "Error", "Cut", "Hardware Connected"},
      {0x0809, "Error", "Cut", "Hardware Connected"},
      {0x040C, "Error", "Cut", "Hardware Connected"},
      {0x0404, "Error", "Cut", "Hardware Connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcid);
    RCPtr<PX::LControlFactory> factory = LoadPanel(c.lcid);
    EXPECT_EQ(TextOf(factory->GetFrameworkStringTable(), u"STARTUP_ERROR_CAPTION"), c.startupCaption);
    EXPECT_EQ(TextOf(factory->GetFrameworkStringTable(), u"EDIT_CUT"), c.edit);
    EXPECT_EQ(TextOf(factory->GetApplicationStringTable(), u"ATTACHED_STATE_ATTACHED"), c.attached);
    // Whatever the locale, no text the code reads is missing.
    for (const Text& t : kTexts) EXPECT_NE(Lookup(*factory, t)[0], '<') << Narrow(t.key);
  }
}

TEST(PanelResources, TheDocumentsAreTheLoadersFuzzSeeds) {
  const std::string corpus = std::string(TESSARO_CONTROLBASE_DIR) + "/tests/fuzz/corpus/";
  const std::pair<const char*, const char*> seeds[] = {
      {"Skins.xml", "SkinXMLFuzzer/panel-Skins.xml"},
      {"StringTables.xml", "StringTableXMLFuzzer/panel-StringTables.xml"},
      {"FrameworkStrings.xml", "StringTableXMLFuzzer/panel-FrameworkStrings.xml"},
  };
  for (const auto& [document, seed] : seeds) {
    // Opened in binary so that line endings are compared as they are. A seed that can't be opened
    // leaves the copy empty, which fails against a document that has content.
    std::ifstream in(corpus + seed, std::ios::binary);
    std::ostringstream copy;
    copy << in.rdbuf();
    EXPECT_EQ(copy.str(), ReadSource(document)) << seed << " differs from " << document << ": copy it again";
  }
}

TEST(PanelResources, ThePicturesDecodeAndHoldEveryRegionCutFromThem) {
  PanelResources::Register();
  ULONG_PTR token = 0;
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  {
    // The inner block ends before GdiplusShutdown, so the bitmap references held here are released
    // while GDI+ is still running.
    auto root = ParseDocument(ReadSource("Skins.xml"));
    ASSERT_NE(root, nullptr);
    int parts = 0;
    for (const Node* n : AllElements(*root)) {
      if (n->name != "Part" || !n->Find("ImageFile")) continue;
      ++parts;
      // Asks in lower case, although the embedded names are in upper case, so the lookup has to
      // succeed whatever the case of the name.
      WString name = WString(u"::") + Wide(n->Get("ImageFile")).ToLower();
      RCPtr<PX::LBitmap> bitmap = PX::LBitmap::GetCachedBitmap(name);
      ASSERT_NE(bitmap, nullptr) << n->Get("ImageFile");
      const auto& r = bitmap->GetRegion();
      // The region's far edge may touch the picture's edge but not pass it: a part at 0 with a
      // Width of 324 fits a picture 324 wide, while the same part at 1 would end at 325 and fail.
      EXPECT_LE(std::stoi(n->Get("ImageLocX")) + std::stoi(n->Get("Width")), r.width) << n->Get("Name");
      EXPECT_LE(std::stoi(n->Get("ImageLocY")) + std::stoi(n->Get("Height")), r.height) << n->Get("Name");
    }
    // Guards against a loop that matched next to nothing and so passed without decoding the
    // artwork.
    EXPECT_GT(parts, 100);
    // The view's background is as large as the window's client area.
    RCPtr<PX::LBitmap> view = PX::LBitmap::GetCachedBitmap(u"::deviceview.png");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetRegion().width, 324);
    EXPECT_EQ(view->GetRegion().height, 200);
  }
  GdiplusShutdown(token);
}

TEST(PanelResources, TheDragCursorsAndTheIconAreThere) {
  PanelResources::Register();
  HMODULE module = GetModuleHandleW(nullptr);
  EXPECT_NE(LoadCursorW(module, MAKEINTRESOURCEW(102)), nullptr);
  EXPECT_NE(LoadCursorW(module, MAKEINTRESOURCEW(103)), nullptr);
  // A loader that answered both numbers with one and the same cursor would satisfy the two lines
  // above, so the handles must differ as well.
  EXPECT_NE(LoadCursorW(module, MAKEINTRESOURCEW(102)), LoadCursorW(module, MAKEINTRESOURCEW(103)));
  HRSRC icon = FindResourceW(module, MAKEINTRESOURCEW(128), MAKEINTRESOURCEW(14));
  ASSERT_NE(icon, nullptr);
  // An icon directory of two images (32 and 16 pixels).
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(module, icon)));
  // The directory's header is three 16-bit little-endian words: reserved, type and image count.
  // Six bytes must exist before they are read. Byte 2 is the low byte of the type, where 1 means
  // icon and 2 would mean cursor, and byte 4 is the low byte of the count.
  ASSERT_GE(SizeofResource(module, icon), 6u);
  EXPECT_EQ(bytes[2], 1);
  EXPECT_EQ(bytes[4], 2);
}

TEST(PanelResources, TheVersionBlockNamesTheProductAndItsMaker) {
  char16_t path[520] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, path, 520), 0u);
  // The size is asked for first because the caller supplies the buffer, and GetFileVersionInfoW
  // fills the block that VerQueryValueW then searches.
  const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  auto value = [&](const char16_t* name) {
    LPVOID text = nullptr;
    UINT units = 0;
    // The eight hex digits are the language and the code page of the string table: 0000 is neutral
    // and 04b0 is 1200, Unicode. They have to match the block's own table or none of the names is
    // found.
    std::u16string query = std::u16string(u"\\StringFileInfo\\000004b0\\") + name;
    if (!VerQueryValueW(block.data(), query.c_str(), &text, &units)) return std::string("<none>");
    return Narrow(WString(static_cast<const char16_t*>(text)));
  };
  EXPECT_EQ(value(u"ProductName"), "Corvane DJ Tessaro Control Panel");
  EXPECT_EQ(value(u"CompanyName"), "Corvane DJ");
  EXPECT_EQ(value(u"ProductVersion"), "1.0.0.0");
}

}  // namespace
}  // namespace PanelResourcesTest
