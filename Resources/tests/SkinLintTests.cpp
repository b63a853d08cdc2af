// Checks over the authored documents for the mistakes the loader forgives
// silently: a wrong boolean, a short colour, a broken create parameter, a
// container without looks, a text colour that cannot paint, a name used
// before it is defined, a standard control without the children it needs.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "SkinDocument.h"

namespace PanelResourcesTest {
namespace {

// The number of hex digits after a leading "0x" (-1 without "0x"), and
// whether anything else follows them.
int HexDigits(const std::string& text, bool& trailing) {
  // "0xFF80" gives 4, "0x12G" gives 2 with trailing set, and a bare "0x" gives 0, which differs
  // from the -1 for a missing prefix.
  trailing = false;
  if (text.rfind("0x", 0) != 0) return -1;
  std::size_t i = 2;
  while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) ++i;
  trailing = i < text.size();
  return static_cast<int>(i - 2);
}

// Parses Skins.xml once for the whole suite and shares the tree through static members. The tests
// only read it, so they can run in any order, and the helpers return plain pointers into the tree
// that stay valid until TearDownTestSuite.
class SkinLint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    text = new std::string(ReadSource("Skins.xml"));
    // Ownership passes to the raw static pointer here and ends with the delete in
    // TearDownTestSuite. A failed parse leaves it null.
    root = ParseDocument(*text).release();
  }
  static void TearDownTestSuite() {
    delete root;
    delete text;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference root
  // without a check.
  void SetUp() override { ASSERT_NE(root, nullptr) << "Skins.xml is not well-formed"; }

  // Walks the whole tree on each call and returns the matches in document order, at any depth.
  // Callers that care where an element stands must look at its parent.
  static std::vector<const Node*> Elements(const std::string& name) {
    std::vector<const Node*> out;
    for (const Node* n : AllElements(*root)) {
      if (n->name == name) out.push_back(n);
    }
    return out;
  }
  // The nested Skin of a SubControl (its first child element), or null.
  static const Node* SkinOf(const Node& subControl) {
    auto skins = subControl.Children("Skin");
    return skins.empty() ? nullptr : skins.front();
  }
  static std::vector<const Node*> ChildControls(const Node& subControl) {
    const Node* skin = SkinOf(subControl);
    return skin ? skin->Children("SubControl") : std::vector<const Node*>{};
  }
  // Searches all depths, so a name used twice is ambiguous. That is recorded as a failure while
  // the search goes on, and the last match is returned; with no match the result is null.
  static const Node* FindControl(const std::string& name) {
    const Node* found = nullptr;
    for (const Node* n : Elements("SubControl")) {
      if (n->Get("Name") == name) {
        EXPECT_EQ(found, nullptr) << "two controls named " << name << "; name the one meant by its path";
        found = n;
      }
    }
    return found;
  }
  // Looks only at direct children, unlike FindControl, so the same name may occur again under
  // other controls.
  static const Node* Child(const Node& subControl, const std::string& name) {
    for (const Node* c : ChildControls(subControl)) {
      if (c->Get("Name") == name) return c;
    }
    return nullptr;
  }
  // Maps names to the elements standing directly in the given section. The parent check separates
  // definitions from uses that share an element name, such as a Look in Looks and a Look in a
  // LookList. For a repeated name emplace keeps the first element; NoNameIsDefinedTwice reports
  // the repetition.
  static std::map<std::string, const Node*> Defined(const std::string& element, const std::string& section) {
    std::map<std::string, const Node*> out;
    for (const Node* n : Elements(element)) {
      if (n->parent != nullptr && n->parent->name == section) out.emplace(n->Get("Name"), n);
    }
    return out;
  }

  static std::string* text;
  static Node* root;
};

std::string* SkinLint::text = nullptr;
Node* SkinLint::root = nullptr;

// The comparison is exact, so "true" or "1" fails. Only attributes in the set are checked, and a
// new boolean attribute has to be added to it.
TEST_F(SkinLint, BooleansAreWrittenTrueOrFalseExactly) {
  const std::set<std::string> booleans = {"ClipToParent",           "XIsDocked",         "YIsDocked", "IsVisible",
                                          "FontInheritsFromParent", "FontSizeIsRelative"};
  for (const Node* n : AllElements(*root)) {
    for (const auto& [name, value] : n->attributes) {
      if (booleans.count(name)) {
        EXPECT_TRUE(value == "True" || value == "False") << name << "=\"" << value << "\" at line " << n->line;
      }
    }
  }
}

TEST_F(SkinLint, ColoursHaveEightHexDigits) {
  for (const Node* n : Elements("Colorizer")) {
    for (const char* attribute : {"Color", "GradientEndColor"}) {
      // An absent attribute is accepted; one that is present needs the prefix, since HexDigits
      // gives -1 without it. "0xFF808080" passes, "0x808080" fails with 6 digits.
      if (const std::string* v = n->Find(attribute)) {
        bool trailing = false;
        EXPECT_TRUE(HexDigits(*v, trailing) == 8 && !trailing) << attribute << "=\"" << *v << "\" at line " << n->line;
      }
    }
  }
}

TEST_F(SkinLint, HexIntegersFitFourDigits) {
  // The loader reads at most four digits after "0x" and drops the rest.
  for (const Node* n : AllElements(*root)) {
    // Colorizers are left out because their colours need eight digits, which the test above
    // checks.
    if (n->name == "Colorizer") continue;
    for (const auto& [name, value] : n->attributes) {
      bool trailing = false;
      // Values without "0x" give -1 and pass, so this can run over every attribute without knowing
      // which ones are numbers.
      EXPECT_LE(HexDigits(value, trailing), 4) << name << "=\"" << value << "\" at line " << n->line;
    }
  }
}

TEST_F(SkinLint, CreateParamValuesAreOneRunOnTheirLine) {
  // The loader keeps only the last character-data run of a CreateParam:
  // a value on its own line or with a reference in it would be lost.
  const auto params = Elements("CreateParam");
  // Without this, a document with no CreateParam at all would pass the loop below unchecked.
  ASSERT_FALSE(params.empty());
  for (const Node* p : params) {
    EXPECT_FALSE(p->Get("ID").empty()) << "line " << p->line;
    // Fatal, because front() below needs a run to exist. An empty element has none, and a line
    // break or a reference in the value can make Expat deliver several.
    ASSERT_EQ(p->runs.size(), 1u) << p->Get("ID") << " at line " << p->line;
    const std::string& v = p->runs.front();
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << p->Get("ID");
    // The empty test comes first so that front() and back() are not called on an empty string. The
    // casts matter because isspace is undefined for negative char values.
    EXPECT_FALSE(v.empty() || std::isspace(static_cast<unsigned char>(v.front())) ||
                 std::isspace(static_cast<unsigned char>(v.back())))
        << p->Get("ID") << "=\"" << v << "\"";
  }
  for (const Node* list : Elements("CreateParamList")) {
    EXPECT_EQ(list->parent->name, "Skin") << "a CreateParamList belongs in a control's Skin, line " << list->line;
  }
}

TEST_F(SkinLint, NamesAreDefinedBeforeTheirUse) {
  // (element, attribute naming a definition, element defining it, its section)
  struct Use {
    const char* element;
    const char* attribute;
    const char* definition;
    const char* section;
  };
  // One row for each kind of reference. A new attribute that refers to a definition by name needs
  // a row here to be checked.
  const Use uses[] = {
      {"Part", "ColorizerName", "Colorizer", "Colorizers"},
      {"ClientPart", "Name", "Part", "Parts"},
      {"NonClientPart", "Name", "Part", "Parts"},
      {"TextProperties", "TextForegroundPart", "Part", "Parts"},
      {"Look", "Name", "Look", "Looks"},  // a LookList's slot
      {"Skin", "LookList", "LookList", "LookLists"},
  };
  for (const Use& use : uses) {
    const auto defined = Defined(use.definition, use.section);
    for (const Node* n : Elements(use.element)) {
      // Look elements elsewhere, such as those in Looks, are the definitions themselves and not
      // references to one.
      if (std::string(use.element) == "Look" && n->parent->name != "LookList") continue;
      const std::string* name = n->Find(use.attribute);
      // The reference is optional here: a Part may have an ImageFile in place of a ColorizerName,
      // as the loop at the end allows.
      if (name == nullptr) continue;
      auto it = defined.find(*name);
      ASSERT_NE(it, defined.end()) << use.element << " line " << n->line << " names an undefined " << use.definition
                                   << " \"" << *name << "\"";
      // Order counts start tags through the document, so a definition numbered 12 can serve a use
      // numbered 40 but not one numbered 7. This runs only after the name was found, since the
      // iterator is dereferenced.
      EXPECT_LT(it->second->order, n->order) << use.definition << " \"" << *name << "\" is defined after its use";
    }
  }
  for (const Node* n : Elements("Part")) {
    EXPECT_TRUE(n->Find("ImageFile") || n->Find("ColorizerName")) << "part " << n->Get("Name") << " has no source";
  }
}

TEST_F(SkinLint, NoNameIsDefinedTwice) {
  for (const auto& [element, section] : std::vector<std::pair<std::string, std::string>>{
           {"Colorizer", "Colorizers"}, {"Part", "Parts"}, {"Look", "Looks"}, {"LookList", "LookLists"}}) {
    std::set<std::string> seen;
    for (const Node* n : Elements(element)) {
      if (n->parent->name == section) {
        // The second member is false when the name was already in the set. Each section has a set
        // of its own, so a Part and a Look may share a name, while two elements without a Name
        // both count as "" and collide.
        EXPECT_TRUE(seen.insert(n->Get("Name")).second) << element << " " << n->Get("Name") << " again";
      }
    }
  }
}

TEST_F(SkinLint, LookListSlotsAreAllFilled) {
  // The view takes over the temporary map, which therefore lives as long as the loop.
  for (const Node* list : Defined("LookList", "LookLists") | std::views::values) {
    const int count = std::stoi(list->Get("NumLooks"));
    std::set<int> filled;
    for (const Node* slot : list->Children("Look")) {
      const int index = std::stoi(slot->Get("Index"));
      EXPECT_TRUE(index >= 0 && index < count) << list->Get("Name") << " slot " << index;
      EXPECT_TRUE(filled.insert(index).second) << list->Get("Name") << " slot " << index << " twice";
    }
    // Indices that are distinct and in range fill the list exactly when there are count of them.
    // With NumLooks 3, slots 0 and 2 pass the two checks above but give 2 here, which shows the
    // gap at 1.
    EXPECT_EQ(static_cast<int>(filled.size()), count) << list->Get("Name");
  }
}

TEST_F(SkinLint, TextIsPaintedWithAFlatColourOfAtLeastOnePixel) {
  const auto parts = Defined("Part", "Parts");
  const auto colorizers = Defined("Colorizer", "Colorizers");
  for (const Node* t : Elements("TextProperties")) {
    // at() throws for an undefined or missing name, which fails the test instead of dereferencing
    // a null part.
    const Node* part = parts.at(t->Get("TextForegroundPart"));
    SCOPED_TRACE(part->Get("Name"));
    EXPECT_EQ(part->Find("ImageFile"), nullptr);
    // Fatal, because the colorizer is looked up by this name below.
    ASSERT_NE(part->Find("ColorizerName"), nullptr);
    EXPECT_GE(std::stoi(part->Get("Width")), 1);
    EXPECT_GE(std::stoi(part->Get("Height")), 1);
    const Node* colorizer = colorizers.at(part->Get("ColorizerName"));
    EXPECT_NE(colorizer->Get("ColorType"), "LinearGradient");
    EXPECT_NE(colorizer->Get("ColorType"), "RadialGradient");
    // Characters 2 and 3 are the first two digits after "0x", the alpha: "0x00FFFFFF" yields "00"
    // and fails, "0xFF000000" yields "FF" and passes.
    EXPECT_NE(colorizer->Get("Color").substr(2, 2), "00") << "an invisible text colour";
  }
}

TEST_F(SkinLint, EveryControlHasItsSkinFirstAndEveryContainerHasLooks) {
  const auto lists = Defined("LookList", "LookLists");
  for (const Node* c : Elements("SubControl")) {
    SCOPED_TRACE(c->Get("Name"));
    EXPECT_FALSE(c->Get("Class").empty());
    EXPECT_FALSE(c->Get("Name").empty());
    // Fatal, because front() and SkinOf below rely on that one child.
    ASSERT_EQ(c->children.size(), 1u) << "one nested Skin, holding the children";
    EXPECT_EQ(c->children.front()->name, "Skin");
    const std::string list = SkinOf(*c)->Get("LookList");
    // A control without children may do without a look list in this test;
    // EveryClassHasTheChildrenAndLooksItNeeds demands one of every control.
    if (!ChildControls(*c).empty()) {
      // Without a look of opacity above 0 the children are neither drawn nor
      // hit.
      ASSERT_TRUE(lists.count(list)) << "a container without a look list";
      EXPECT_GE(std::stoi(lists.at(list)->Get("NumLooks")), 1);
    }
  }
}

TEST_F(SkinLint, TooltipAndContextMenuAreTopLevel) {
  const Node* topSkin = nullptr;
  for (const Node* s : Elements("Skin")) {
    // Skins nested in a SubControl have another parent; the one directly under Skins holds the
    // top-level controls.
    if (s->parent->name == "Skins") topSkin = s;
  }
  ASSERT_NE(topSkin, nullptr);
  std::map<std::string, std::string> top;
  for (const Node* c : topSkin->Children("SubControl")) top[c->Get("Name")] = c->Get("Class");
  // operator[] adds an empty string for a missing name, so an absent control shows up as a class
  // mismatch and not as a crash.
  EXPECT_EQ(top["mainControl"], "ControlPanel.MainControl");
  EXPECT_EQ(top["toolTip"], "Framework.ToolTip");
  EXPECT_EQ(top["contextMenu"], "Framework.PopupMenu");
  for (const Node* c : Elements("SubControl")) {
    // Compares node addresses, so a control counts as top-level only if it stands directly in that
    // very Skin.
    if (c->parent != topSkin) {
      EXPECT_NE(c->Get("Name"), "toolTip") << "found only at the top level";
      EXPECT_NE(c->Get("Name"), "contextMenu") << "found only at the top level";
    }
  }
}

// What each class looks up among its children, and how many looks its
// look index scheme has.
struct ClassRule {
  const char* cls;
  int looks;                                                  // 0: any number of at least one
  std::vector<std::pair<const char*, const char*>> children;  // name, class
};

// Checked in both directions by the test below: a class in the document without a row fails, and
// so does a row whose class the document never uses. Adding or removing a class in the skin
// therefore means changing this table too. Listed children are the required ones; a control may
// have others besides.
const ClassRule kClassRules[] = {
    {"Framework.Button", 14, {}},
    {"Framework.ListBoxItem", 14, {}},
    {"Framework.MenuItem", 14, {{"checkBox", "Framework.Button"}, {"hotKeyLabel", "Framework.Label"}}},
    {"Framework.ComboBox", 7, {{"listBox", "Framework.ListBox"}}},
    {"Framework.Slider", 3, {{"thumbStart", "Framework.Button"}, {"thumbEnd", "Framework.Button"}}},
    {"Framework.ScrollBar",
     2,
     {{"dec", "Framework.Button"}, {"inc", "Framework.Button"}, {"channel", "Framework.ScrollChannel"}}},
    {"Framework.ScrollChannel", 3, {{"thumb", "Framework.Button"}}},
    {"Framework.ListBox",
     0,
     {{"hBar", "Framework.ScrollBar"},
      {"vBar", "Framework.ScrollBar"},
      {"corner", "Framework.Label"},
      {"templateItem", "Framework.ListBoxItem"}}},
    {"Framework.PopupMenu",
     0,
     {{"hBar", "Framework.ScrollBar"},
      {"vBar", "Framework.ScrollBar"},
      {"corner", "Framework.Label"},
      {"templateItem", "Framework.MenuItem"}}},
    {"Framework.Label", 0, {}},
    {"Framework.ToolTip", 0, {}},
    {"ControlPanel.MainControl", 0, {{"viewDevice", "ControlPanel.View.Device"}}},
    {"ControlPanel.View.Device",
     1,
     {{"panelDriverStandardProperties", "ControlPanel.Panel.DriverStandardProperties"},
      {"labelProductName", "Framework.Label"},
      {"labelProductPicture", "Framework.Label"},
      {"labelStreamingStatus", "Framework.Label"},
      {"labelAttachedState", "Framework.Label"},
      {"labelVersion", "Framework.Label"},
      {"labelVersionNumber", "Framework.Label"},
      {"buttonSupport", "Framework.Button"}}},
    {"ControlPanel.Panel.DriverStandardProperties",
     0,
     {{"comboBoxClockSource", "Framework.ComboBox"},
      {"panelBufferSize", "ControlPanel.Panel.BufferSize"},
      {"panelSampleRate", "ControlPanel.Panel.SampleRate"},
      {"labelBufferInfo", "Framework.Label"},
      {"labelClockExternalAbsent", "Framework.Label"},
      {"labelClockRateMismatch", "Framework.Label"},
      {"labelInputLatencyLabel", "Framework.Label"},
      {"labelInputLatency", "Framework.Label"},
      {"labelOutputLatencyLabel", "Framework.Label"},
      {"labelOutputLatency", "Framework.Label"},
      {"labelRoundTripLatencyLabel", "Framework.Label"},
      {"labelRoundTripLatency", "Framework.Label"}}},
    {"ControlPanel.Panel.BufferSize",
     0,
     {{"comboBoxBuffer", "Framework.ComboBox"},
      {"labelValue", "Framework.Label"},
      {"labelBufferSize", "Framework.Label"},
      {"labelBufferSizePow2", "Framework.Label"},
      {"buttonInc", "Framework.Button"},
      {"buttonDec", "Framework.Button"},
      {"slider", "Framework.Slider"}}},
    {"ControlPanel.Panel.SampleRate",
     0,
     {{"comboBoxSampleRate", "Framework.ComboBox"}, {"labelSampleRate", "Framework.Label"}}},
};

TEST_F(SkinLint, EveryClassHasTheChildrenAndLooksItNeeds) {
  const auto lists = Defined("LookList", "LookLists");
  std::set<std::string> seenClasses;
  for (const Node* c : Elements("SubControl")) {
    const std::string cls = c->Get("Class");
    seenClasses.insert(cls);
    const ClassRule* rule = nullptr;
    for (const ClassRule& r : kClassRules) {
      // The left side is a std::string, so this compares the characters and not the pointers.
      if (cls == r.cls) rule = &r;
    }
    // Fatal, because the rule is dereferenced below; a class missing from the table ends the whole
    // test at its first control.
    ASSERT_NE(rule, nullptr) << "no rule for the class " << cls << " of " << c->Get("Name");
    SCOPED_TRACE(c->Get("Name") + " (" + cls + ")");
    const std::string list = SkinOf(*c)->Get("LookList");
    ASSERT_TRUE(lists.count(list)) << "look list \"" << list << "\"";
    const int looks = std::stoi(lists.at(list)->Get("NumLooks"));
    // A fixed count must match exactly: a Framework.Button whose list has 13 or 15 looks fails,
    // while a Framework.Label, with 0 in the table, passes with any count from 1 up.
    if (rule->looks != 0) {
      EXPECT_EQ(looks, rule->looks) << list;
    } else {
      EXPECT_GE(looks, 1) << list;
    }
    for (const auto& [name, childClass] : rule->children) {
      // The child must be a direct one. A listBox deeper inside a Framework.ComboBox would not
      // satisfy the rule.
      const Node* child = Child(*c, name);
      ASSERT_NE(child, nullptr) << "lacks the child " << name;
      EXPECT_EQ(child->Get("Class"), childClass) << name;
    }
  }
  for (const ClassRule& r : kClassRules) EXPECT_TRUE(seenClasses.count(r.cls)) << r.cls << " is never used";
}

// The facts the panel's code and its users rely on, control by control.
struct ControlFact {
  const char* path;  // names from the top level, '/' between
  const char* cls;
  const char* lookList;  // null: any
  // The width decides for both: with width 0 the height is not compared either, so a row has to
  // give both or neither.
  int width, height;     // 0: not fixed by the panel
  bool visible;
  int fontStyle;  // -2: not fixed
};

// Each row holds one control's path and the values it must have. Adjacent string literals join
// into one path, so a piece that continues on the next line has to end with its '/'.
const ControlFact kFacts[] = {
    {"mainControl", "ControlPanel.MainControl", nullptr, 324, 200, true, -2},
    {"mainControl/viewDevice", "ControlPanel.View.Device", "CorvaneDJTessaro.DeviceView", 0, 0, true, -2},
    {"mainControl/viewDevice/buttonSupport", "Framework.Button", "Button.Hyperlink", 0, 0, true, 5},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "comboBoxBuffer",
     "Framework.ComboBox", nullptr, 74, 20, false, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "slider",
     "Framework.Slider", "Slider.Brindle.Track", 100, 12, true, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "slider/thumbStart",
     "Framework.Button", "Slider.Brindle.Thumb", 13, 12, true, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "slider/thumbEnd",
     "Framework.Button", "Slider.Brindle.Thumb", 13, 12, true, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "labelBufferSizePow2",
     "Framework.Label", nullptr, 0, 0, false, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "buttonInc",
     "Framework.Button", "Transparent.Button", 0, 0, true, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelBufferSize/"
     "buttonDec",
     "Framework.Button", "Transparent.Button", 0, 0, true, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelSampleRate", "ControlPanel.Panel.SampleRate", nullptr,
     0, 0, false, -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/panelSampleRate/"
     "comboBoxSampleRate",
     "Framework.ComboBox", nullptr, 0, 0, false, 1},
    {"mainControl/viewDevice/panelDriverStandardProperties/labelInputLatency", "Framework.Label", nullptr, 0, 0, false,
     -2},
    {"mainControl/viewDevice/panelDriverStandardProperties/"
     "labelRoundTripLatencyLabel",
     "Framework.Label", nullptr, 0, 0, false, -2},
};

TEST_F(SkinLint, ThePanelsControlsAreAsItsCodeExpects) {
  const Node* topSkin = nullptr;
  for (const Node* s : Elements("Skin")) {
    if (s->parent->name == "Skins") topSkin = s;
  }
  ASSERT_NE(topSkin, nullptr);
  for (const ControlFact& f : kFacts) {
    SCOPED_TRACE(f.path);
    const Node* node = nullptr;
    std::string path = f.path;
    std::vector<const Node*> level = topSkin->Children("SubControl");
    // Takes one name per round. For "mainControl/viewDevice" the first round cuts characters 0 to
    // 10 and sets start to 12; the second finds no '/', uses the length 22 as the end and sets
    // start to 23, which ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      const std::string name = path.substr(start, end - start);
      node = nullptr;
      for (const Node* c : level) {
        if (c->Get("Name") == name) node = c;
      }
      // Fatal, because the next level is read from this node. The message names the part of the
      // path that was not found.
      ASSERT_NE(node, nullptr) << name;
      // The next name is sought only among this control's children, so equal names in other
      // branches do not interfere.
      level = ChildControls(*node);
      start = end + 1;
    }
    EXPECT_EQ(node->Get("Class"), f.cls);
    if (f.lookList) {
      EXPECT_EQ(SkinOf(*node)->Get("LookList"), f.lookList);
    }
    if (f.width) {
      // The attribute is compared as text: for 324 it must read "324", and "324.0" would fail.
      EXPECT_EQ(node->Get("XSizeAbs"), std::to_string(f.width));
      EXPECT_EQ(node->Get("YSizeAbs"), std::to_string(f.height));
    }
    // A control without the attribute counts as visible; only an explicit "False" hides it.
    EXPECT_EQ(node->Get("IsVisible") != "False", f.visible);
    if (f.fontStyle != -2) {
      EXPECT_EQ(node->Get("FontStyle"), std::to_string(f.fontStyle));
    }
  }
  // The window is fixed: the main control's minimum equals its maximum.
  const Node* main = FindControl("mainControl");
  for (const char* axis : {"X", "Y"}) {
    // Compared as text with the size, which the first row of kFacts already holds to 324 by 200,
    // so missing limits fail here as well.
    EXPECT_EQ(main->Get(std::string(axis) + "MinSizeAbs"), main->Get(std::string(axis) + "SizeAbs"));
    EXPECT_EQ(main->Get(std::string(axis) + "MaxSizeAbs"), main->Get(std::string(axis) + "SizeAbs"));
  }
}

TEST_F(SkinLint, ComboBoxListsOpenBelowTheirComboBoxUnclippedAndHidden) {
  // Counted so that the loop cannot pass by finding nothing. The total below has to change when
  // the skin gains or loses a combo box.
  int combos = 0;
  for (const Node* c : Elements("SubControl")) {
    if (c->Get("Class") != "Framework.ComboBox") continue;
    ++combos;
    const Node* list = Child(*c, "listBox");
    ASSERT_NE(list, nullptr);
    SCOPED_TRACE(c->Get("Name"));
    EXPECT_EQ(list->Get("YPositionToControl"), "Parent");
    // A relative position of 1 is the full height of the parent: under a combo box 20 high the
    // list starts at 20, just below it. That is outside the parent's area, so clipping must be off
    // for the list to show.
    EXPECT_EQ(list->Get("YPositionRel"), "1");
    EXPECT_EQ(list->Get("ClipToParent"), "False");
    EXPECT_EQ(list->Get("IsVisible"), "False");
  }
  EXPECT_EQ(combos, 3);
}

TEST_F(SkinLint, ThePanelFitsItsWindowAndVisibleSiblingsDoNotOverlap) {
  // The panel's own controls, from the main control down to the buffer-size
  // panel; the standard controls' inner parts are theirs to place.
  const std::set<std::string> containers = {"ControlPanel.MainControl", "ControlPanel.View.Device",
                                            "ControlPanel.Panel.DriverStandardProperties",
                                            "ControlPanel.Panel.BufferSize", "ControlPanel.Panel.SampleRate"};
  int checked = 0;
  // Calls itself for nested containers, which is why it is a std::function and not a plain auto
  // lambda. A fatal assertion inside leaves only the current call; the callers carry on with their
  // next control.
  std::function<void(const Node&, int, int)> check = [&](const Node& parent, int w, int h) {
    // Holds hidden controls too, because a later sibling may be placed relative to one; the list
    // below holds only those that can overlap on screen.
    std::map<std::string, Box> placed;
    std::vector<std::pair<std::string, Box>> visible;
    for (const Node* c : ChildControls(parent)) {
      Box b{};
      // Siblings are resolved in document order, so a control placed against a later sibling fails
      // here.
      ASSERT_TRUE(Resolve(*c, placed, w, h, b)) << c->Get("Name");
      placed[c->Get("Name")] = b;
      ++checked;
      SCOPED_TRACE(c->Get("Name"));
      EXPECT_GT(b.w, 0);
      EXPECT_GT(b.h, 0);
      // Controls count as clipped unless they say "False"; those that do may reach beyond their
      // parent.
      if (c->Get("ClipToParent") != "False") {
        EXPECT_TRUE(b.x >= 0 && b.y >= 0 && b.x + b.w <= w && b.y + b.h <= h)
            << b.x << "," << b.y << " " << b.w << "x" << b.h << " outside " << w << "x" << h;
      }
      if (c->Get("IsVisible") != "False") {
        for (const auto& [other, o] : visible) {
          // Touching edges count as apart: a box at x 10 with width 20 and another at x 30 do not
          // overlap. One separated side is enough.
          const bool apart = b.x >= o.x + o.w || o.x >= b.x + b.w || b.y >= o.y + o.h || o.y >= b.y + b.h;
          EXPECT_TRUE(apart) << "overlaps " << other;
        }
        // Added after the comparison, so a control is not tested against itself and each pair is
        // tested once.
        visible.emplace_back(c->Get("Name"), b);
      }
      // The children are placed relative to this control, so its own size becomes their client
      // area. Hidden containers are entered as well, which checks their contents for when they are
      // shown.
      if (containers.count(c->Get("Class"))) check(*c, b.w, b.h);
    }
  };
  const Node* main = FindControl("mainControl");
  ASSERT_NE(main, nullptr);
  check(*main, 324, 200);
  // Guards against a walk that ends early, for instance when a container's class is renamed and no
  // longer matches the set above.
  EXPECT_GE(checked, 30);
}

}  // namespace
}  // namespace PanelResourcesTest
