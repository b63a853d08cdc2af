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

// One row per class name; several names may share a class.
const FrameworkControlClass kClasses[] = {
    {u"Framework.Button", &CreateFrameworkControl<LButton>},
    {u"Framework.OverlayButton", &CreateFrameworkControl<LListBoxItem>},
    {u"Framework.ListBox", &CreateFrameworkControl<LListBox>},
    {u"Framework.listboxNoScroll", &CreateFrameworkControl<LListBox>},
    {u"Framework.ListBoxItem", &CreateFrameworkControl<LListBoxItem>},
    {u"Framework.CheckedListBox", &CreateFrameworkControl<LCheckedListBox>},
    {u"Framework.CheckedListBoxItem", &CreateFrameworkControl<LCheckedListBoxItem>},
    {u"Framework.ListBoxWithIcons", &CreateFrameworkControl<LCheckedListBox>},
    {u"Framework.listbox2ColumnSortable", &CreateFrameworkControl<LMultiColumnListBox>},
    {u"Framework.ScrollBar", &CreateFrameworkControl<LScrollbar>},
    {u"Framework.ScrollChannel", &CreateFrameworkControl<LPanel>},
    {u"Framework.ComboBox", &CreateFrameworkControl<LComboBox>},
    {u"Framework.ComboTextBox", &CreateFrameworkControl<LComboBox>},
    {u"Framework.CheckedComboBox", &CreateFrameworkControl<LCheckedComboBox>},
    {u"Framework.ComboBoxWithIcons", &CreateFrameworkControl<LCheckedComboBox>},
    {u"Framework.ComboSlider", &CreateFrameworkControl<LComboSlider>},
    {u"Framework.ComboSlider.DropDownPanel", &CreateFrameworkControl<LPanel>},
    {u"Framework.Slider", &CreateFrameworkControl<LSlider>},
    {u"Framework.Knob", &CreateFrameworkControl<LKnob>},
    {u"Framework.TabControl", &CreateFrameworkControl<LTabControl>},
    {u"Framework.Label", &CreateFrameworkControl<LLabel>},
    {u"Framework.TextBox", &CreateFrameworkControl<LTextBox>},
    {u"Framework.NumericUpDown", &CreateFrameworkControl<LNumericUpDown>},
    {u"Framework.Panel", &CreateFrameworkControl<LPanel>},
    {u"Framework.ToolTip", &CreateFrameworkControl<LToolTip>},
    {u"Framework.PopupMenu", &CreateFrameworkControl<LPopupMenu>},
    {u"Framework.MenuItem", &CreateFrameworkControl<LMenuListBoxItem>},
    {u"Framework.ComboMenu", &CreateFrameworkControl<LComboMenu>},
    {u"Framework.MainMenu", &CreateFrameworkControl<LMainMenu>},
    {u"Framework.FileDropper", &CreateFrameworkControl<LFileDropper>},
    {u"Framework.StatusBar", &CreateFrameworkControl<LStatusBar>},
    {u"Framework.SplitterH", &CreateFrameworkControl<LSplitterH>},
    {u"Framework.SplitterV", &CreateFrameworkControl<LSplitterV>},
    {u"Framework.LevelMeter", &CreateFrameworkControl<LLevelMeter>},
    {u"Framework.ProgressBar", &CreateFrameworkControl<LProgressBar>},
};

}  // namespace

const FrameworkControlClass* GetFrameworkControlClasses(std::size_t& count) {
  count = std::size(kClasses);
  return kClasses;
}

PXRESULT RegisterFrameworkControlClasses(LControlFactory& factory, std::size_t* failedRow) {
  std::size_t row = 0;
  for (const FrameworkControlClass& entry : kClasses) {
    const PXRESULT result = factory.RegisterControlCreateFunction(WString(entry.className), entry.create);
    if (result < 0) {
      if (failedRow != nullptr) *failedRow = row;
      return result;
    }
    ++row;
  }
  return S_OK;
}

}  // namespace PX
