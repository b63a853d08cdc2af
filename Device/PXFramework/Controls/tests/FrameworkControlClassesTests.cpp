// The framework's class table and its create function: every name creates
// its class (aliases too), names match exactly, the creation steps run in
// order and a failing step leaves nothing behind.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Panel.h"
#include "Controls/Button.h"
#include "Controls/CheckedComboBox.h"
#include "Controls/CheckedListBox.h"
#include "Controls/ComboBox.h"
#include "Controls/ComboMenu.h"
#include "Controls/ComboSlider.h"
#include "Controls/FileDropper.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/Knob.h"
#include "Controls/Label.h"
#include "Controls/LevelMeter.h"
#include "Controls/ListBox.h"
#include "Controls/ListBoxItem.h"
#include "Controls/MainMenu.h"
#include "Controls/MultiColumnListBox.h"
#include "Controls/NumericUpDown.h"
#include "Controls/PopupMenu.h"
#include "Controls/ProgressBar.h"
#include "Controls/ScrollBar.h"
#include "Controls/Slider.h"
#include "Controls/Splitters.h"
#include "Controls/StatusBar.h"
#include "Controls/TabControl.h"
#include "Controls/TextBox.h"
#include "Controls/ToolTip.h"

namespace PX {
namespace {

// The framework's 35 class names in registration order, with the class each
// creates and the line its failed registration names: aliases share a class,
// and two names keep a lower-case letter after the point.
struct Expected {
  const char16_t* name;
  // A reference is enough here, because type_info objects live until the program ends.
  const std::type_info& type;
  int errorLine;
};
// Row i is compared with entry i of the framework's table, so a class added there needs its entry
// at the same position here, with its own error line.
const Expected kExpected[] = {
    {u"Framework.Button", typeid(LButton), 93},
    {u"Framework.OverlayButton", typeid(LListBoxItem), 96},
    {u"Framework.ListBox", typeid(LListBox), 98},
    {u"Framework.listboxNoScroll", typeid(LListBox), 99},
    {u"Framework.ListBoxItem", typeid(LListBoxItem), 100},
    {u"Framework.CheckedListBox", typeid(LCheckedListBox), 101},
    {u"Framework.CheckedListBoxItem", typeid(LCheckedListBoxItem), 102},
    {u"Framework.ListBoxWithIcons", typeid(LCheckedListBox), 103},
    {u"Framework.listbox2ColumnSortable", typeid(LMultiColumnListBox), 104},
    {u"Framework.ScrollBar", typeid(LScrollbar), 105},
    {u"Framework.ScrollChannel", typeid(LPanel), 106},
    {u"Framework.ComboBox", typeid(LComboBox), 107},
    {u"Framework.ComboTextBox", typeid(LComboBox), 108},
    {u"Framework.CheckedComboBox", typeid(LCheckedComboBox), 109},
    {u"Framework.ComboBoxWithIcons", typeid(LCheckedComboBox), 110},
    {u"Framework.ComboSlider", typeid(LComboSlider), 111},
    {u"Framework.ComboSlider.DropDownPanel", typeid(LPanel), 112},
    {u"Framework.Slider", typeid(LSlider), 113},
    {u"Framework.Knob", typeid(LKnob), 114},
    {u"Framework.TabControl", typeid(LTabControl), 115},
    {u"Framework.Label", typeid(LLabel), 116},
    {u"Framework.TextBox", typeid(LTextBox), 117},
    {u"Framework.NumericUpDown", typeid(LNumericUpDown), 118},
    {u"Framework.Panel", typeid(LPanel), 119},
    {u"Framework.ToolTip", typeid(LToolTip), 120},
    {u"Framework.PopupMenu", typeid(LPopupMenu), 121},
    {u"Framework.MenuItem", typeid(LMenuListBoxItem), 122},
    {u"Framework.ComboMenu", typeid(LComboMenu), 123},
    {u"Framework.MainMenu", typeid(LMainMenu), 124},
    {u"Framework.FileDropper", typeid(LFileDropper), 125},
    {u"Framework.StatusBar", typeid(LStatusBar), 126},
    {u"Framework.SplitterH", typeid(LSplitterH), 127},
    {u"Framework.SplitterV", typeid(LSplitterV), 128},
    {u"Framework.LevelMeter", typeid(LLevelMeter), 129},
    {u"Framework.ProgressBar", typeid(LProgressBar), 130},
};

// The converted text is a temporary that lives to the end of the return statement, long enough for
// the std::string to copy it.
std::string Narrow(const char16_t* text) { return WString(text).ToUTF8().GetData(); }

// The qualified name of a type, for messages.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc buffer that the caller must free, hence std::free as the
  // deleter. On failure it returns null, for which unique_ptr calls no deleter.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  // Status is 0 only on success; otherwise the mangled name is returned. Either way the characters
  // are copied into the string before the buffer is freed.
  return status == 0 ? name.get() : type.name();
}

// Builds the smallest descriptor these tests need: a class name to look up, a control name to find
// the child by, and a default layout.
RCPtr<LControlDescriptor> Descriptor(const char16_t* className, const char16_t* name) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, name, nullptr));
  descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
  return descriptor;
}

// The table holds exactly the framework's names in their order with the
// lines their errors name, and the factory makes each one's class from it.
TEST(FrameworkControlClasses, EveryFrameworkNameCreatesItsClass) {
  std::size_t count = 0;
  const FrameworkControlClass* rows = GetFrameworkControlClasses(count);
  // This has to stop the test, because the loop below indexes kExpected up to count and a longer
  // table would read past its end.
  ASSERT_EQ(count, std::size(kExpected));
  for (std::size_t i = 0; i < count; ++i) {
    // Both sides are wrapped in strings so that the characters are compared, not the addresses of
    // two literals.
    EXPECT_EQ(std::u16string(rows[i].className), std::u16string(kExpected[i].name)) << "row " << i;
    EXPECT_EQ(rows[i].errorLine, kExpected[i].errorLine) << "row " << i;
  }

  TestWindow window;
  ASSERT_EQ(RegisterFrameworkControlClasses(*window.factory), S_OK);
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(Narrow(expected.name));
    RCPtr<LControl> control = window.factory->CreateControl(Descriptor(expected.name, u"made"), window.content);
    ASSERT_NE(control, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic type, so the check sees the
    // class really made and not LControl.
    const LControl& made = *control;
    // The match is exact: a LCheckedListBox made for Framework.ListBox would fail even if it
    // derived from LListBox. Comparing names instead of type_info objects makes a failure
    // readable.
    EXPECT_EQ(TypeName(typeid(made)), TypeName(expected.type));
    EXPECT_EQ(control->GetParent(), window.content.Get());
    EXPECT_TRUE(control->IsCreated());
    // Every control in this loop is called "made" and shares one parent, so each is detached
    // before the next is created.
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
    // The reference starts out non-null, so that after the throw an untouched reference can be
    // told from one that was cleared.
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
  // Counts instances from construction to destruction, so a test can tell that a control was
  // destroyed and not merely detached from its parent.
  Probe(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) { ++live; }
  ~Probe() override { --live; }
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override {
    // Each override records its step before calling the base, so a throw from here comes before
    // LControl has done its part of that step, while the earlier steps have already run in full.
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

  // These are static because the factory makes the instances, and a test has no object to
  // configure beforehand. They outlast each test, so a test must set or clear what it relies on.
  static inline int live = 0;
  static inline std::vector<std::string> steps;
  static inline std::string throwAt;

 private:
  void Step(const std::string& name) {
    // The suffix shows whether the control was already marked created when the step ran. Marking
    // it before the layout, for example, would record "layout (created)" and fail the comparison
    // with the plain names.
    steps.push_back(name + (IsCreated() ? " (created)" : ""));
    // The step is recorded before the throw. An empty throwAt matches no step name, so clearing it
    // turns throwing off.
    if (name == throwAt) throw std::runtime_error("probe");
  }
};

TEST(FrameworkControlClasses, TheCreateFunctionRunsTheStepsAndMarksTheControlCreatedLast) {
  TestWindow window;
  window.factory->RegisterControlCreateFunction(u"Test.Probe", &CreateFrameworkControl<Probe>);
  Probe::steps.clear();
  Probe::throwAt.clear();
  RCPtr<LControl> made = window.factory->CreateControl(Descriptor(u"Test.Probe", u"probe"), window.content);
  // No entry carries the created suffix, while IsCreated is true below, so the mark is set after
  // the layout step.
  EXPECT_EQ(Probe::steps, (std::vector<std::string>{"apply", "initialize", "layout"}));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsCreated());
  EXPECT_EQ(window.content->FindChild(u"probe"), made.Get());
  // The control is detached first, so that dropping the test's reference destroys it and live
  // returns to 0 while the window still exists.
  made->SetParent(nullptr);
  made = nullptr;
  EXPECT_EQ(Probe::live, 0);
}

TEST(FrameworkControlClasses, AThrowingStepLeavesTheReferenceAsItWasAndNothingBehind) {
  // The later the throwing step, the more there is to undo: with "layout", the descriptor has been
  // applied and Initialize has finished.
  for (const char* step : {"apply", "initialize", "layout"}) {
    SCOPED_TRACE(step);
    TestWindow window;
    window.factory->RegisterControlCreateFunction(u"Test.Probe", &CreateFrameworkControl<Probe>);
    Probe::throwAt = step;
    RCPtr<LControl> out(window.content);
    EXPECT_THROW(out = window.factory->CreateControl(Descriptor(u"Test.Probe", u"probe"), window.content),
                 std::runtime_error);
    // The exception leaves CreateControl before the assignment happens, so out still refers to the
    // content control.
    EXPECT_EQ(out, window.content);
    EXPECT_EQ(window.content->FindChild(u"probe"), nullptr);
    // The window is still alive here, so the count shows that the failed creation itself destroyed
    // the control, not the window's teardown.
    EXPECT_EQ(Probe::live, 0);
    // Cleared in each pass, so the last value does not make a Probe in a later test throw.
    Probe::throwAt.clear();
  }
}

}  // namespace
}  // namespace PX
