// What a control asks of the two popups it opens from its skin: the
// tooltip (the skin's "toolTip" control) and the popup menu (the skin's
// "contextMenu" control). The standard controls that show them implement
// these; a skin whose descriptor makes another kind of control has no
// tooltip or context menu.
//
//   RCPtr<LControl> tip = factory->CreateControl(descriptor, owner);
//   if (auto* toolTip = dynamic_cast<IToolTipPopup*>(tip.Get())) toolTip->Show();
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/MenuDescriptor.h"
#include "ObjectBase/RefCountedObject.h"

namespace PX {

class IToolTipPopup {
 public:
  // Shows the tooltip's text after its delay (at once right after another
  // tooltip went) and hides it after its time, on its own idle ticks; 0.
  virtual PXRESULT Show() = 0;
  // Hides it and hands it to its parent's DeferChildClose; 0.
  virtual PXRESULT Hide() = 0;

 protected:
  ~IToolTipPopup() = default;
};

class IContextMenuPopup {
 public:
  // Replaces the menu shown and rebuilds the rows; E_INVALIDARG for null.
  virtual PXRESULT SetMenu(const RCPtr<LMenuDescriptor>& menu) = 0;
  // Places the popup at the pointer inside the root window, shows it and
  // moves the focus into it.
  virtual PXRESULT UpdatePosition() = 0;

 protected:
  ~IContextMenuPopup() = default;
};

}  // namespace PX
