// Skin pieces and menus for the menu title and menu bar tests, to put into
// a ListWindow's skin (ListTestSupport.h).
//
//   ListWindow w(Skin(MenuBarXml(TitleXml("templateMenu", 0))));
//   bar->AddMenu(0, u"File", u"File", MakeMenu({u"Open", u"Close"}));
#pragma once

#include <initializer_list>
#include <string>

#include "ControlBase/MenuDescriptor.h"

namespace PX::testing {

// A menu title "name" at (x, 0), 60 x 20, whose popup "popupMenu" opens
// below it at its left edge, popupWidth wide (its width fixed by its
// limits), with 18-px rows.
std::string TitleXml(const std::string& name, int x, int popupWidth = 100);
// A menu bar "menuBar" across the top of the window, 20 high, holding the
// titles.
std::string MenuBarXml(const std::string& titles);
// A menu of plain enabled items; each item's notification is "NID_" and
// its label.
RCPtr<LMenuDescriptor> MakeMenu(std::initializer_list<const char16_t*> labels);

}  // namespace PX::testing
