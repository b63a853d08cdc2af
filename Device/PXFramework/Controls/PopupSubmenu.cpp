// The popup menu's submenus: the hover timer that opens and closes them,
// opening and placing one beside its row, the keys Left, Right and Escape,
// and the hand-over of a left drag between the popups of a chain.
#include <algorithm>
#include <cmath>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/ControlsInternal.h"
#include "Controls/PopupMenu.h"

namespace PX {

namespace {

constexpr std::uint32_t kKeyLeftArrow = 0x20250000;
constexpr std::uint32_t kKeyRightArrow = 0x20270000;
constexpr std::uint32_t kKeyEscapeCode = 0x201B0000;

std::uint32_t NowMs() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTimeMilliseconds() : 0; }

}  // namespace

// ---- Timer ----

PXRESULT LPopupMenu::ArmSubmenuTimer() {
  // Each call rewrites the start time, so the delay counts from the latest call. RequestIdle runs
  // only on the change to armed and is matched by the one ReleaseIdle in DisarmSubmenuTimer.
  m_timerStart = NowMs();
  if (!m_timerArmed) {
    m_timerArmed = true;
    RequestIdle();
  }
  return S_OK;
}

void LPopupMenu::DisarmSubmenuTimer() {
  // The early return lets callers disarm freely: without it, a second call would release an idle
  // request that this popup no longer holds.
  if (!m_timerArmed) return;
  m_timerArmed = false;
  ReleaseIdle();
}

void LPopupMenu::OnTick() {
  LCheckedListBox::OnTick();
  // The unsigned subtraction stays right when the millisecond count wraps: a start of 0xFFFFFFF0
  // and a time of 0x100 give 0x110, or 272 ms, which is past the limit.
  if (!m_timerArmed || static_cast<std::uint32_t>(NowMs() - m_timerStart) <= kSubmenuDelayMs) return;
  RCPtr<LPopupMenu> self(this);
  // This disarms the timer too, so one expiry acts once. It runs whatever the current row is, and
  // that is how an open submenu goes away after the pointer has moved to a plain item.
  CloseSubmenu();
  const std::int32_t current = GetCaretIndex();
  const LMenuItemDescriptor* item = ItemAt(current);
  // A value of 0.5 or more counts as selected; the caret alone is not enough, since it can stand
  // on a row that is not selected.
  if (item != nullptr && item->GetItemCount() != 0 && GetItemValue(current) >= 0.5) {
    OpenSubmenu(static_cast<std::uint32_t>(current));
  }
}

void LPopupMenu::OnSelectionChanged() {
  LCheckedListBox::OnSelectionChanged();
  const std::int32_t current = GetCaretIndex();
  LMenuItemDescriptor* item = ItemAt(current);
  if (item == nullptr || GetItemValue(current) < 0.5) return;
  RCPtr<LPopupMenu> self(this);
  // A selection inside a submenu makes the parent select the owning item again and drop its timer.
  // Otherwise a delay started while the pointer crossed other parent rows would close this
  // submenu.
  if (LPopupMenu* parent = ParentPopup()) RCPtr<LPopupMenu>(parent)->KeepOwnerItemSelected();
  if (item->GetItemCount() != 0 && item != m_submenuItem.Get()) {
    // Only a row under the pointer starts the timer: the keyboard opens
    // nothing by itself.
    const LListBoxItem* row = GetItemControl(GetItemControlSlot(current));
    LRootWindow* root = GetRootWindow();
    if (row == nullptr || root == nullptr || root->GetContentControl() == nullptr) return;
    const PointT<LONG> mouse = root->GetMousePosition();
    PointT<double> at = MapPointFrom(*root->GetContentControl(), {static_cast<double>(mouse.x),
                                                                  static_cast<double>(mouse.y)});
    const RectT<double> client = GetClientRect(-1);
    // Row rectangles are in content coordinates, so the client origin comes off and the scroll
    // offset goes on. With a pointer at y 30, a client origin of 4 and a scroll offset of 40, the
    // result is 66, which hits a row spanning 60 to 80.
    at.x -= client.x;
    at.y -= client.y;
    at.x += GetScrollOffset().x;
    at.y += GetScrollOffset().y;
    const RectT<double>& r = row->GetRect();
    // The right and bottom edges are excluded, so a pointer on the border of two touching rows
    // belongs to one of them only.
    if (r.x <= at.x && at.x < r.x + r.width && r.y <= at.y && at.y < r.y + r.height) ArmSubmenuTimer();
  } else if (item->GetItemCount() != 0) {
    // The selection is back on the item whose submenu is open, so a pending close is cancelled.
    DisarmSubmenuTimer();
  } else if (m_submenu != nullptr) {
    // The open submenu closes unless the pointer comes back in time.
    ArmSubmenuTimer();
  }
}

void LPopupMenu::KeepOwnerItemSelected() {
  if (m_submenuItem == nullptr || m_menu == nullptr) return;
  const LMenuItemDescriptor* current = ItemAt(GetCaretIndex());
  if (current != m_submenuItem.Get() || GetItemValue(GetCaretIndex()) < 0.5) {
    // The decrement sits in the condition, so the loop starts at the last item and an empty menu
    // never enters the body.
    for (std::int32_t i = static_cast<std::int32_t>(m_menu->GetItemCount()); i-- > 0;) {
      if (ItemAt(i) == m_submenuItem.Get()) {
        SelectItems(i, i, true);
        break;
      }
    }
  }
  // Runs even when the selection was already right, because a delay may still be pending from a
  // row passed on the way to the submenu.
  DisarmSubmenuTimer();
}

// ---- Opening and closing ----

PXRESULT LPopupMenu::OpenSubmenu(std::uint32_t index) {
  // Limiting the index before the cast keeps a huge value from turning negative: 0xFFFFFFFF
  // becomes 0x7FFFFFFF. The reference keeps the item alive through the close below.
  const RCPtr<LMenuItemDescriptor> item(ItemAt(static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7FFFFFFF))));
  if (item == nullptr || item->GetItemCount() == 0) return E_INVALIDARG;
  RCPtr<LPopupMenu> self(this);
  CloseSubmenu();
  LControlFactory* factory = GetControlFactory();
  const RCPtr<LControlDescriptor>& own = GetDescriptor();
  if (factory == nullptr || own == nullptr) return E_FAIL;
  // The submenu is created from a clone of this popup's own descriptor, so it gets the same skin
  // and can open submenus of its own in the same way.
  const RCPtr<LControlDescriptor> copy = factory->CloneControlDescriptor(own, own->GetLayout(), WString(u"submenu"));
  if (copy == nullptr) return E_FAIL;
  // CloseSubmenu above has only queued the previous submenu's removal; the queue is worked off
  // before the next child is created.
  ProcessDeferredCloses();
  const RCPtr<LControl> created = factory->CreateControl(copy, RCPtr<LControl>(this));
  RCPtr<LPopupMenu> submenu(dynamic_cast<LPopupMenu*>(created.Get()));
  if (submenu == nullptr) {
    if (created != nullptr && created->GetParent() == this) created->Close();
    return E_FAIL;
  }
  m_submenu = submenu;
  m_submenuItem = item;
  // The target is handed down before SetMenuFromParentItem, because FillHotKeyTexts, which that
  // calls, needs one.
  submenu->m_notificationTarget = m_notificationTarget;
  submenu->m_closeOnActivate = m_closeOnActivate;
  submenu->SetMenuFromParentItem(index);

  // Beside the row, inside the window: to the right, else left of the
  // popup; moved up to fit, never above the popup's top. The fit is judged
  // where the submenu shows, from the popup's client origin; its position
  // is in the popup's content, which scrolls under that origin and takes
  // the submenu (an undocked child) along, so the scroll offset is added
  // back to what was judged.
  LRootWindow* root = GetRootWindow();
  const RectT<double> row = GetItemRect(static_cast<std::int32_t>(index));
  const PointT<LONG> rootSize = root != nullptr ? root->GetClientSize() : PointT<LONG>{0, 0};
  const PointT<double> at = GetRootPosition();
  const RectT<double> client = GetClientRect(-1);
  const double popupX = std::round(Clamp52(at.x)) + std::round(Clamp52(client.x));
  const double popupY = std::round(Clamp52(at.y)) + std::round(Clamp52(client.y));
  const double width = std::round(submenu->GetRect().width), height = std::round(submenu->GetRect().height);
  const double right = std::trunc(std::round(row.x + row.width - GetScrollOffset().x));
  double x = right;
  // With popupX 700, x 150, width 200 and a window 1000 wide, the right edge would be 1050, so x
  // becomes -200 and the submenu starts at 500. With popupX 100 and a window 300 wide, -200 would
  // start at -100, so the next line goes back to 150 and accepts the overhang.
  if (popupX + x + width > rootSize.x) x = -width;
  if (popupX + x < 0) x = right;
  double y = std::trunc(std::round(row.y - GetScrollOffset().y));
  // With popupY 400, y 120, height 150 and a window 600 high, the bottom would be 670, so y
  // becomes 50. A height of 700 gives -500, which would start above the window, so the next line
  // sets 0.
  if (popupY + y + height > rootSize.y) y = rootSize.y - height - popupY;
  if (popupY + y < 0) y = 0;
  if (submenu->GetLayout() != nullptr) {
    const double place[2] = {x + GetScrollOffset().x, y + GetScrollOffset().y};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      submenu->GetLayout()->GetAxis(axis, position, size);
      // Clearing the relative part leaves the absolute offset alone to decide the place; the size
      // is written back as it was read.
      position.Rel = 0;
      position.Abs = place[axis];
      submenu->SetAxisLayout(axis, position, size);
    }
  }
  submenu->SetVisible(true);
  return S_OK;
}

PXRESULT LPopupMenu::SetMenuFromParentItem(std::uint32_t index) {
  LPopupMenu* parent = ParentPopup();
  if (parent == nullptr) return E_INVALIDARG;
  const RCPtr<LMenuItemDescriptor> item(
      parent->ItemAt(static_cast<std::int32_t>(std::min<std::uint32_t>(index, 0x7FFFFFFF))));
  if (item == nullptr || item->GetItemCount() == 0) return E_INVALIDARG;
  RCPtr<LPopupMenu> self(this);
  CloseSubmenu();
  // The item itself serves as the menu and is shared with the parent, not deep-copied as in
  // SetMenu, so hot-key texts filled here land in the parent's menu tree.
  m_menu = RCPtr<LMenuDescriptor>(item.Get());
  FillHotKeyTexts(m_menu);
  return RebuildRows();
}

PXRESULT LPopupMenu::CloseSubmenu() {
  DisarmSubmenuTimer();
  if (m_submenu != nullptr) {
    RCPtr<LPopupMenu> self(this);
    const RCPtr<LPopupMenu> submenu = std::move(m_submenu);
    m_ignoreNextFocusMove = true;
    // The submenu closes its own submenu first, so a chain of any depth is taken down from the
    // deepest popup upward.
    submenu->CloseSubmenu();
    submenu->SetVisible(false);
    DeferChildClose(RCPtr<LControl>(submenu.Get()));
  }
  m_submenuItem = nullptr;
  return S_OK;
}

void LPopupMenu::OpenCurrentSubmenu() {
  const std::int32_t current = GetCaretIndex();
  // A caret of -1 must be caught before the cast to unsigned. A negative result means no submenu
  // was opened, so there is no row to select.
  if (current < 0 || OpenSubmenu(static_cast<std::uint32_t>(current)) < 0) return;
  if (m_submenu != nullptr && m_submenu->GetItemCount() > 0) {
    // The first row that can be chosen.
    for (std::int32_t i = 0; i < m_submenu->GetItemCount(); ++i) {
      if (m_submenu->IsItemSelectable(i)) {
        m_submenu->SelectItems(i, -1, true);
        break;
      }
    }
  }
}

// Each popup has at most one open submenu and one parent, so one walk down and one walk up cover
// the chain. The popup itself is not counted: asking it about itself gives false.
bool LPopupMenu::IsInMenuChain(const LPopupMenu* popup) const {
  if (popup == nullptr) return false;
  for (const LPopupMenu* down = m_submenu.Get(); down != nullptr; down = down->m_submenu.Get()) {
    if (down == popup) return true;
  }
  for (const LPopupMenu* up = ParentPopup(); up != nullptr; up = up->ParentPopup()) {
    if (up == popup) return true;
  }
  return false;
}

// ---- Keys and the pointer ----

PXRESULT LPopupMenu::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr) return 1;
  RCPtr<LPopupMenu> self(this);
  switch (param->key[0]) {
    case kKeyLeftArrow:
      // The parent does the closing, so the popup handling this key is the one being hidden; the
      // reference taken above keeps it alive until the return. In the top popup, Left is consumed
      // without effect.
      if (LPopupMenu* parent = ParentPopup()) RCPtr<LPopupMenu>(parent)->CloseSubmenu();
      return S_OK;
    case kKeyRightArrow: {
      const LMenuItemDescriptor* item = ItemAt(GetCaretIndex());
      if (item != nullptr && item->GetItemCount() != 0 && GetItemValue(GetCaretIndex()) >= 0.5) OpenCurrentSubmenu();
      return S_OK;
    }
    case kKeyEscapeCode:
      if (m_closeOnActivate && !m_closing) CloseMenu();
      return S_OK;
    default:
      return LCheckedListBox::OnKey(param);
  }
}

void LPopupMenu::OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) {
  RCPtr<LPopupMenu> self(this);
  LCheckedListBox::OnMouseMoveHook(param);
  LRootWindow* root = GetRootWindow();
  if (root == nullptr || root->GetContentControl() == nullptr) return;
  if ((GetConditions() & kConditionLeftDrag) == 0) return;
  const PointT<LONG> mouse = root->GetMousePosition();
  const PointT<double> at = MapPointFrom(*root->GetContentControl(), {Clamp52(static_cast<double>(mouse.x)),
                                                                      Clamp52(static_cast<double>(mouse.y))});
  const double x = std::round(at.x), y = std::round(at.y);
  // While the pointer is within this popup's own bounds, the drag stays here.
  if (x >= 0 && y >= 0 && x < GetRect().width && y < GetRect().height) return;
  PointT<LONG> local{0, 0};
  const RCPtr<LControl> under = root->HitTest(mouse, local, false);
  if (under == nullptr) return;
  if (auto* title = dynamic_cast<IMenuDragTarget*>(under.Get())) {
    title->TakeMenuDrag();
    return;
  }
  // The hit control may be deep inside a row, so the walk climbs to the nearest popup. The search
  // ends there even if that popup belongs to another chain, in which case the drag is not handed
  // over.
  for (LControl* c = under.Get(); c != nullptr; c = c->GetParent()) {
    if (auto* popup = dynamic_cast<LPopupMenu*>(c)) {
      if (IsInMenuChain(popup)) RCPtr<LPopupMenu>(popup)->BeginMouseCapture(kMouseButtonLeft, {0, 0});
      return;
    }
  }
}

}  // namespace PX
