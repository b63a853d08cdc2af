/*
 * Maps the class names used in skins to the functions that build the controls, and hands that map
 * to a control factory. The rows sit in one constant table, and their create functions are
 * instances of one template, so a row only pairs a name with a class. Registration walks the table
 * from the top and stops at the first failure. The row index it reports can be looked up in the
 * table to find the error line that belongs to it.
 */
#include "Controls/FrameworkControlClasses.h"

#include <iterator>

#include "ControlBase/Panel.h"
#include "Controls/Button.h"
#include "Controls/CheckedComboBox.h"
#include "Controls/CheckedListBox.h"
#include "Controls/ComboBox.h"
#include "Controls/ComboMenu.h"
#include "Controls/ComboSlider.h"
#include "Controls/FileDropper.h"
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

// One row per class name; several names may share a class. The last column
// is the line that the error of a failed registration names.
const FrameworkControlClass kClasses[] = {
    {u"Framework.Button", &CreateFrameworkControl<LButton>, 93},
    {u"Framework.OverlayButton", &CreateFrameworkControl<LListBoxItem>, 96},
    {u"Framework.ListBox", &CreateFrameworkControl<LListBox>, 98},
    {u"Framework.listboxNoScroll", &CreateFrameworkControl<LListBox>, 99},
    {u"Framework.ListBoxItem", &CreateFrameworkControl<LListBoxItem>, 100},
    {u"Framework.CheckedListBox", &CreateFrameworkControl<LCheckedListBox>, 101},
    {u"Framework.CheckedListBoxItem", &CreateFrameworkControl<LCheckedListBoxItem>, 102},
    {u"Framework.ListBoxWithIcons", &CreateFrameworkControl<LCheckedListBox>, 103},
    {u"Framework.listbox2ColumnSortable", &CreateFrameworkControl<LMultiColumnListBox>, 104},
    {u"Framework.ScrollBar", &CreateFrameworkControl<LScrollbar>, 105},
    {u"Framework.ScrollChannel", &CreateFrameworkControl<LPanel>, 106},
    {u"Framework.ComboBox", &CreateFrameworkControl<LComboBox>, 107},
    {u"Framework.ComboTextBox", &CreateFrameworkControl<LComboBox>, 108},
    {u"Framework.CheckedComboBox", &CreateFrameworkControl<LCheckedComboBox>, 109},
    {u"Framework.ComboBoxWithIcons", &CreateFrameworkControl<LCheckedComboBox>, 110},
    {u"Framework.ComboSlider", &CreateFrameworkControl<LComboSlider>, 111},
    {u"Framework.ComboSlider.DropDownPanel", &CreateFrameworkControl<LPanel>, 112},
    {u"Framework.Slider", &CreateFrameworkControl<LSlider>, 113},
    {u"Framework.Knob", &CreateFrameworkControl<LKnob>, 114},
    {u"Framework.TabControl", &CreateFrameworkControl<LTabControl>, 115},
    {u"Framework.Label", &CreateFrameworkControl<LLabel>, 116},
    {u"Framework.TextBox", &CreateFrameworkControl<LTextBox>, 117},
    {u"Framework.NumericUpDown", &CreateFrameworkControl<LNumericUpDown>, 118},
    {u"Framework.Panel", &CreateFrameworkControl<LPanel>, 119},
    {u"Framework.ToolTip", &CreateFrameworkControl<LToolTip>, 120},
    {u"Framework.PopupMenu", &CreateFrameworkControl<LPopupMenu>, 121},
    {u"Framework.MenuItem", &CreateFrameworkControl<LMenuListBoxItem>, 122},
    {u"Framework.ComboMenu", &CreateFrameworkControl<LComboMenu>, 123},
    {u"Framework.MainMenu", &CreateFrameworkControl<LMainMenu>, 124},
    {u"Framework.FileDropper", &CreateFrameworkControl<LFileDropper>, 125},
    {u"Framework.StatusBar", &CreateFrameworkControl<LStatusBar>, 126},
    {u"Framework.SplitterH", &CreateFrameworkControl<LSplitterH>, 127},
    {u"Framework.SplitterV", &CreateFrameworkControl<LSplitterV>, 128},
    {u"Framework.LevelMeter", &CreateFrameworkControl<LLevelMeter>, 129},
    {u"Framework.ProgressBar", &CreateFrameworkControl<LProgressBar>, 130},
};

}  // namespace

// The pointer leads to static constant storage: the caller must not free it, and it stays valid
// while the program runs. The count, 35 now, is taken from the array itself, so a new row needs no
// second change here.
const FrameworkControlClass* GetFrameworkControlClasses(std::size_t& count) {
  count = std::size(kClasses);
  return kClasses;
}

PXRESULT RegisterFrameworkControlClasses(LControlFactory& factory, std::size_t* failedRow) {
  std::size_t row = 0;
  for (const FrameworkControlClass& entry : kClasses) {
    const PXRESULT result = factory.RegisterControlCreateFunction(WString(entry.className), entry.create);
    // Only a negative result is a failure. A positive one lets the loop go on and is not passed to
    // the caller, who gets S_OK at the end.
    if (result < 0) {
      if (failedRow != nullptr) *failedRow = row;
      return result;
    }
    // Counted after the check, so that on a failure row is still the index of the failing entry.
    ++row;
  }
  return S_OK;
}

}  // namespace PX
