// The framework's class table and its create function: every name creates
// its class (aliases too), names match exactly, the creation steps run in
// order and a failing step leaves nothing behind.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "Controls/FrameworkControlClasses.h"

namespace PX {
namespace {

// Every framework class name, in registration order, with the class it creates.
struct Expected {
  const char16_t* name;
  const char* type;
};
constexpr Expected kExpected[] = {
    {u"Framework.Button", "PX::LButton"},
    {u"Framework.OverlayButton", "PX::LListBoxItem"},
    {u"Framework.ListBox", "PX::LListBox"},
    {u"Framework.listboxNoScroll", "PX::LListBox"},
    {u"Framework.ListBoxItem", "PX::LListBoxItem"},
    {u"Framework.CheckedListBox", "PX::LCheckedListBox"},
    {u"Framework.CheckedListBoxItem", "PX::LCheckedListBoxItem"},
    {u"Framework.ListBoxWithIcons", "PX::LCheckedListBox"},
    {u"Framework.listbox2ColumnSortable", "PX::LMultiColumnListBox"},
    {u"Framework.ScrollBar", "PX::LScrollbar"},
    {u"Framework.ScrollChannel", "PX::LPanel"},
    {u"Framework.ComboBox", "PX::LComboBox"},
    {u"Framework.ComboTextBox", "PX::LComboBox"},
    {u"Framework.CheckedComboBox", "PX::LCheckedComboBox"},
    {u"Framework.ComboBoxWithIcons", "PX::LCheckedComboBox"},
    {u"Framework.ComboSlider", "PX::LComboSlider"},
    {u"Framework.ComboSlider.DropDownPanel", "PX::LPanel"},
    {u"Framework.Slider", "PX::LSlider"},
    {u"Framework.Knob", "PX::LKnob"},
    {u"Framework.TabControl", "PX::LTabControl"},
    {u"Framework.Label", "PX::LLabel"},
    {u"Framework.TextBox", "PX::LTextBox"},
    {u"Framework.NumericUpDown", "PX::LNumericUpDown"},
    {u"Framework.Panel", "PX::LPanel"},
    {u"Framework.ToolTip", "PX::LToolTip"},
    {u"Framework.PopupMenu", "PX::LPopupMenu"},
    {u"Framework.MenuItem", "PX::LMenuListBoxItem"},
    {u"Framework.ComboMenu", "PX::LComboMenu"},
    {u"Framework.MainMenu", "PX::LMainMenu"},
    {u"Framework.FileDropper", "PX::LFileDropper"},
    {u"Framework.StatusBar", "PX::LStatusBar"},
    {u"Framework.SplitterH", "PX::LSplitterH"},
    {u"Framework.SplitterV", "PX::LSplitterV"},
    {u"Framework.LevelMeter", "PX::LLevelMeter"},
    {u"Framework.ProgressBar", "PX::LProgressBar"},
};

std::string Narrow(const char16_t* text) { return WString(text).ToUTF8().GetData(); }

// The qualified name of the object's dynamic type.
std::string DynamicType(const LControl& control) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(control).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 ? name.get() : typeid(control).name();
}

RCPtr<LControlDescriptor> Descriptor(const char16_t* className, const char16_t* name) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, name, nullptr));
  descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
  return descriptor;
}

// The rows the table holds, in their order, and each creates its class.
TEST(FrameworkControlClasses, EveryNameInTheTableCreatesItsClassInRegistrationOrder) {
  TestWindow window;
  ASSERT_EQ(RegisterFrameworkControlClasses(*window.factory), S_OK);
  std::size_t count = 0;
  const FrameworkControlClass* rows = GetFrameworkControlClasses(count);
  std::size_t next = 0;  // index into kExpected of the next name allowed
  for (std::size_t i = 0, seen = 0; seen < count; ++i) {
    if (rows[i].className == nullptr) continue;
    ++seen;
    const std::u16string name = rows[i].className;
    std::size_t at = next;
    while (at < std::size(kExpected) && name != kExpected[at].name) ++at;
    ASSERT_LT(at, std::size(kExpected)) << Narrow(rows[i].className) << ": unknown, repeated or out of order";
    next = at + 1;
    RCPtr<LControl> control =
        window.factory->CreateControl(Descriptor(rows[i].className, u"made"), window.content);
    ASSERT_NE(control, nullptr) << Narrow(rows[i].className);
    EXPECT_EQ(DynamicType(*control), kExpected[at].type) << Narrow(rows[i].className);
    EXPECT_EQ(control->GetParent(), window.content.Get());
    EXPECT_TRUE(control->IsCreated());
    control->SetParent(nullptr);
  }
}

// Class names are matched exactly, so a skin that spells one in another
// case gets an error from the factory and no control.
TEST(FrameworkControlClasses, ANameInAnotherCaseCreatesNothing) {
  TestWindow window;
  ASSERT_EQ(RegisterFrameworkControlClasses(*window.factory), S_OK);
  for (const char16_t* name : {u"Framework.ListboxNoScroll", u"Framework.ListBoxNoScroll", u"framework.button",
                               u"Framework.BUTTON", u"Framework.Listbox2ColumnSortable", u"Framework.panel"}) {
    RCPtr<LControl> made(window.content);
    EXPECT_THROW(made = window.factory->CreateControl(Descriptor(name, u"made"), window.content), std::exception)
        << Narrow(name);
    EXPECT_EQ(made, window.content);
    EXPECT_EQ(window.content->FindChild(u"made"), nullptr);
  }
}

// A class that records the creation steps and can throw from one of them.
class Probe : public LControl {
 public:
  Probe(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) { ++live; }
  ~Probe() override { --live; }
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override {
    Step("apply");
    return LControl::ApplyDescriptor(descriptor);
  }
  PXRESULT Initialize() override {
    Step("initialize");
    return LControl::Initialize();
  }
  PXRESULT OnLayout() override {
    Step("layout");
    return LControl::OnLayout();
  }

  static inline int live = 0;
  static inline std::vector<std::string> steps;
  static inline std::string throwAt;

 private:
  void Step(const std::string& name) {
    steps.push_back(name + (IsCreated() ? " (created)" : ""));
    if (name == throwAt) throw std::runtime_error("probe");
  }
};

TEST(FrameworkControlClasses, TheCreateFunctionRunsTheStepsAndMarksTheControlCreatedLast) {
  TestWindow window;
  window.factory->RegisterControlCreateFunction(u"Test.Probe", &CreateFrameworkControl<Probe>);
  Probe::steps.clear();
  Probe::throwAt.clear();
  RCPtr<LControl> made = window.factory->CreateControl(Descriptor(u"Test.Probe", u"probe"), window.content);
  EXPECT_EQ(Probe::steps, (std::vector<std::string>{"apply", "initialize", "layout"}));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsCreated());
  EXPECT_EQ(window.content->FindChild(u"probe"), made.Get());
  made->SetParent(nullptr);
  made = nullptr;
  EXPECT_EQ(Probe::live, 0);
}

TEST(FrameworkControlClasses, AThrowingStepLeavesTheReferenceAsItWasAndNothingBehind) {
  for (const char* step : {"apply", "initialize", "layout"}) {
    SCOPED_TRACE(step);
    TestWindow window;
    window.factory->RegisterControlCreateFunction(u"Test.Probe", &CreateFrameworkControl<Probe>);
    Probe::throwAt = step;
    RCPtr<LControl> out(window.content);
    EXPECT_THROW(out = window.factory->CreateControl(Descriptor(u"Test.Probe", u"probe"), window.content),
                 std::runtime_error);
    EXPECT_EQ(out, window.content);
    EXPECT_EQ(window.content->FindChild(u"probe"), nullptr);
    EXPECT_EQ(Probe::live, 0);
    Probe::throwAt.clear();
  }
}

}  // namespace
}  // namespace PX
