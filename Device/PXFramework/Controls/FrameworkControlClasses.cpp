#include "Controls/FrameworkControlClasses.h"

#include <iterator>

#include "Controls/FileDropper.h"
#include "Controls/Knob.h"
#include "Controls/LevelMeter.h"
#include "Controls/PopupMenu.h"
#include "Controls/ProgressBar.h"
#include "Controls/Splitters.h"
#include "Controls/TabControl.h"
#include "Controls/ToolTip.h"

namespace PX {

namespace {

// One row per class name; several names may share a class.
const FrameworkControlClass kClasses[] = {
    {u"Framework.Knob", &CreateFrameworkControl<LKnob>},
    {u"Framework.TabControl", &CreateFrameworkControl<LTabControl>},
    {u"Framework.ToolTip", &CreateFrameworkControl<LToolTip>},
    {u"Framework.PopupMenu", &CreateFrameworkControl<LPopupMenu>},
    {u"Framework.FileDropper", &CreateFrameworkControl<LFileDropper>},
    {u"Framework.SplitterH", &CreateFrameworkControl<LSplitterH>},
    {u"Framework.SplitterV", &CreateFrameworkControl<LSplitterV>},
    {u"Framework.LevelMeter", &CreateFrameworkControl<LLevelMeter>},
    {u"Framework.ProgressBar", &CreateFrameworkControl<LProgressBar>},
};

}  // namespace

const FrameworkControlClass* GetFrameworkControlClasses(std::size_t& count) {
  count = 0;
  for (const FrameworkControlClass& row : kClasses) {
    if (row.className != nullptr) ++count;
  }
  return kClasses;
}

PXRESULT RegisterFrameworkControlClasses(LControlFactory& factory) {
  for (const FrameworkControlClass& row : kClasses) {
    if (row.className == nullptr) continue;
    const PXRESULT result = factory.RegisterControlCreateFunction(WString(row.className), row.create);
    if (result < 0) return result;
  }
  return S_OK;
}

}  // namespace PX
