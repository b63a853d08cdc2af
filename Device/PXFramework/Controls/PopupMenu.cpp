#include "Controls/PopupMenu.h"

#include <algorithm>
#include <cmath>

#include "Application/RootWindow.h"
#include "Notification/NotificationReceiver.h"

namespace PX {

PXRESULT LPopupMenu::SetMenu(const RCPtr<LMenuDescriptor>& menu) {
  if (menu == nullptr) return E_INVALIDARG;
  m_menu = menu;
  return S_OK;
}

PXRESULT LPopupMenu::UpdatePosition() {
  RCPtr<LControl> self(this);
  LRootWindow* root = GetRootWindow();
  LControl* parent = GetParent();
  if (root != nullptr && parent != nullptr && GetLayout() != nullptr) {
    // At the pointer, kept inside the client area, in the opener's
    // coordinates.
    const PointT<LONG> mouse = root->GetMousePosition();
    const PointT<LONG> rootSize = root->GetClientSize();
    const PointT<double> parentAt = parent->GetRootPosition();
    const double origin[2] = {std::round(parentAt.x) - parent->GetScrollOffset().x,
                              std::round(parentAt.y) - parent->GetScrollOffset().y};
    const double pointer[2] = {static_cast<double>(mouse.x), static_cast<double>(mouse.y)};
    const double size[2] = {GetRect().width, GetRect().height};
    const double limit[2] = {static_cast<double>(rootSize.x), static_cast<double>(rootSize.y)};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      const double p = std::max(0.0, std::min(pointer[axis], limit[axis] - size[axis]));
      LayoutPositionSpec position;
      LayoutSizeSpec sizeSpec;
      GetLayout()->GetAxis(axis, position, sizeSpec);
      position.Kind = kPositionToParent;
      position.Rel = 0;
      position.Anchor = 0;
      position.Abs = p - origin[axis];
      SetAxisLayout(axis, position, sizeSpec);
    }
  }
  SetVisible(true);
  MoveFocus(1);
  return S_OK;
}

PXRESULT LPopupMenu::ChooseItem(std::uint32_t index) {
  if (m_menu == nullptr || index >= m_menu->GetItemCount()) return E_INVALIDARG;
  const RCPtr<LMenuItemDescriptor> item = m_menu->GetItems().GetAt(index);
  if (item == nullptr || item->IsSeparator || !item->IsEnabled || item->GetItemCount() != 0) return E_FAIL;
  RCPtr<LControl> self(this);
  const RCPtr<LControl> opener(GetParent());
  const WString name = item->NotificationName;
  CloseMenu();
  if (opener != nullptr && !name.IsEmpty()) {
    NotifyReceiver(RCPtr<LNotificationReceiver>(opener.Get()), name.GetData());
  }
  return S_OK;
}

PXRESULT LPopupMenu::CloseMenu() {
  LControl* parent = GetParent();
  if (parent == nullptr) return E_FAIL;
  return RCPtr<LControl>(parent)->DeferChildClose(RCPtr<LControl>(this));
}

}  // namespace PX
