// The popup menu a control opens from the skin's "contextMenu" descriptor
// (LControl::ShowContextMenu): it shows a menu at the pointer, inside the
// root window, takes the focus, and when an item is chosen hands the item's
// notification straight to the control that opened it, then closes through
// that control's DeferChildClose.
//
//   RCPtr<LControl> created = factory->CreateControl(factory->FindControlDescriptor(u"contextMenu"), owner);
//   auto& popup = dynamic_cast<LPopupMenu&>(*created);
//   popup.SetMenu(menu);
//   popup.UpdatePosition();
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/MenuDescriptor.h"
#include "ControlBase/PopupControls.h"

namespace PX {

class LPopupMenu : public LControl, public IContextMenuPopup {
 public:
  LPopupMenu(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  PXRESULT SetMenu(const RCPtr<LMenuDescriptor>& menu) override;
  PXRESULT UpdatePosition() override;
  const RCPtr<LMenuDescriptor>& GetMenu() const { return m_menu; }

  // The item at index of the menu is chosen: its notification goes to the
  // control that opened the popup, which then closes it. E_INVALIDARG for
  // an index outside the menu, E_FAIL for a separator, a disabled item or
  // a submenu; else 0.
  PXRESULT ChooseItem(std::uint32_t index);
  // Closes the popup through its parent (at the parent's next tick).
  PXRESULT CloseMenu();

 private:
  RCPtr<LMenuDescriptor> m_menu;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LPopupMenu, "class PX::LPopupMenu");
