/*
 * Writes menu titles and a menu bar as skin XML, reusing ListBoxXml for the popup, and builds the
 * descriptors that fill the menus. TitleXml's output goes into MenuBarXml, and that into Skin.
 */
#include "MenuTestSupport.h"

#include "ListTestSupport.h"

namespace PX::testing {

std::string TitleXml(const std::string& name, int x, int popupWidth) {
  const std::string width = std::to_string(popupWidth);
  // A list box's skin, made a popup menu with menu rows.
  std::string popup = ListBoxXml("popupMenu", 0, 0, popupWidth, 90, 18,
                                 "YPositionToControl=\"Parent\" YPositionRel=\"1\" ClipToParent=\"False\" "
                                 "IsVisible=\"False\" XMinSizeAbs=\"" + width + "\" XMaxSizeAbs=\"" + width + "\"",
                                 "XSizeToControl=\"Client\" XSizeRel=\"1\" XSizeAbs=\"0\"");
  // The quotes belong to the pattern: without them this call would also hit the front of
  // "Framework.ListBoxItem" and leave "Framework.PopupMenuItem", which the next call would not
  // find.
  ReplaceAll(popup, "\"Framework.ListBox\"", "\"Framework.PopupMenu\"");
  ReplaceAll(popup, "\"Framework.ListBoxItem\"", "\"Framework.MenuItem\"");
  return "<SubControl Class=\"Framework.ComboMenu\" Name=\"" + name + "\" XPositionAbs=\"" + std::to_string(x) +
         "\" XSizeAbs=\"60\" YSizeAbs=\"20\">\n<Skin Name=\"" + name + "\" LookList=\"comboLooks\">\n" + popup +
         "</Skin></SubControl>\n";
}

std::string MenuBarXml(const std::string& titles) {
  return "<SubControl Class=\"Framework.MainMenu\" Name=\"menuBar\" XSizeToControl=\"Parent\" XSizeRel=\"1\" "
         "XSizeAbs=\"0\" YSizeAbs=\"20\">\n<Skin Name=\"menuBar\" LookList=\"panelLooks\">\n" +
         titles + "</Skin></SubControl>\n";
}

// Items are numbered from 0 in the order of the labels. An empty list gives a menu without items.
RCPtr<LMenuDescriptor> MakeMenu(std::initializer_list<const char16_t*> labels) {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  std::uint32_t index = 0;
  for (const char16_t* label : labels) {
    menu->AddItem(index++, label, WString(u"NID_") + WString(label), true, false);
  }
  return menu;
}

}  // namespace PX::testing
