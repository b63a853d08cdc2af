// The popup menu's items, rows, activation, placement and closing; the
// submenus and the keys are in PopupSubmenu.cpp.
#include "Controls/PopupMenu.h"

#include <algorithm>
#include <cmath>

#include "Application/FrameworkApp.h"
#include "Application/GlobalHotKeyManager.h"
#include "Application/KeyCode.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/ControlsInternal.h"
#include "Notification/NotificationQueue.h"
#include "Notification/NotificationReceiver.h"

namespace PX {

namespace {

// The row's child of that name; null when the template has none.
LControl* RowChild(const LControl* row, const char16_t* name) {
  return row != nullptr ? row->FindChild(WString(name)) : nullptr;
}

}  // namespace

// ---- LMenuListBoxItem ----

bool LMenuListBoxItem::SelectRowLook(std::int32_t look, bool exclusive) {
  LCheckedListBoxItem::SelectRowLook(look, exclusive);
  return true;
}

// ---- LPopupMenu: creation ----

LPopupMenu::~LPopupMenu() = default;

PXRESULT LPopupMenu::Initialize() {
  // Rows the list box makes while it initialises are subscribed too.
  if (m_handler == nullptr) CreateHandler();
  if (LCheckedListBox::Initialize() < 0) return E_FAIL;
  ApplyDefaultSizeLimits();
  SetFocusScope(true);
  SetDropDownMode(true);
  SetCheckBoxesPassThrough(true);
  // Comes last because a table with entries leads through SetMenu to RebuildRows, which measures
  // the rows with the limits and modes set above.
  return LoadMenuFromStringTable();
}

PXRESULT LPopupMenu::OnLayout() {
  LCheckedListBox::OnLayout();
  // UpdatePosition places the popup anywhere in the root window, so it must be able to reach
  // beyond its parent's rectangle.
  SetClipToParent(false);
  // Stays hidden after layout until UpdatePosition has placed it and shows it.
  SetVisible(false);
  ApplyDefaultSizeLimits();
  return S_OK;
}

PXRESULT LPopupMenu::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  const PXRESULT result = LCheckedListBox::ApplyDescriptor(descriptor);
  // A popup measures the room besides the texts on its rows (RebuildRows).
  m_templateEmptyWidth = -1;
  // A menu already set is measured and filled again with the new template. Before the first
  // SetMenu there are no items, and the -1 waits for the first RebuildRows.
  if (result >= 0 && m_menu != nullptr) {
    ClearSelection();
    RebuildRows();
  }
  return result;
}

void LPopupMenu::ApplyDefaultSizeLimits() {
  const RCPtr<LControlDescriptor>& descriptor = GetDescriptor();
  const RCPtr<LLayoutDescriptor> skin = descriptor != nullptr ? descriptor->GetLayout() : RCPtr<LLayoutDescriptor>();
  if (skin != nullptr && GetLayout() != nullptr) {
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      LayoutLimitSpec skinMinimum, skinMaximum;
      skin->GetAxisLimits(axis, skinMinimum, skinMaximum);
      // A limit of 0 in the skin counts as not given. An axis with both limits given is left
      // alone; otherwise the limits of the present layout are the starting point.
      if (skinMinimum.Abs != 0 && skinMaximum.Abs != 0) continue;
      LayoutLimitSpec minimum, maximum;
      GetLayout()->GetAxisLimits(axis, minimum, maximum);
      if (skinMinimum.Abs == 0) {
        if (axis == 0) {
          // The fallback minimum is the present width cut to whole units, 180.6 becoming 180; for
          // the height it is one row.
          minimum.Abs = std::trunc(GetRect().width);
        } else {
          minimum.Abs = GetItemHeight();
          minimum.Rel = 0;
        }
      }
      SetAxisSizeLimits(axis, minimum, maximum);
    }
  }
  m_templateEmptyWidth = -1;
}

PXRESULT LPopupMenu::LoadMenuFromStringTable() {
  RCPtr<LStringTable> table;
  GetStringTable(table);
  // A control without a string table is no failure: the 1 becomes the result of Initialize, and a
  // menu can still be set later.
  if (table == nullptr) return 1;
  LStringTable::EntryList pairs;
  table->GetEntries(pairs);
  const RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromStringPairs(pairs);
  if (menu == nullptr) return S_OK;
  return SetMenu(menu);
}

PXRESULT LPopupMenu::ReleaseCircularReferences() {
  // Once the target is dropped, GetNotificationTarget falls back to the owner control.
  m_submenu = nullptr;
  m_submenuItem = nullptr;
  m_notificationTarget = nullptr;
  return LCheckedListBox::ReleaseCircularReferences();
}

// ---- Menu ----

PXRESULT LPopupMenu::SetMenu(const RCPtr<LMenuDescriptor>& menu) {
  if (menu == nullptr) return E_INVALIDARG;
  RCPtr<LPopupMenu> self(this);
  // The open submenu belongs to an item of the old menu, so it goes before that menu is replaced.
  CloseSubmenu();
  // FillHotKeyTexts and UpdateItem write labels and states into m_menu, so the popup works on a
  // clone and not on the caller's descriptor.
  m_menu = menu->Clone();
  // Must precede RebuildRows, because the width of a row includes its hot-key text.
  FillHotKeyTexts(m_menu);
  return RebuildRows();
}

PXRESULT LPopupMenu::SetNotificationTarget(const RCPtr<LNotificationQueue>& queue) {
  if (queue == nullptr) return E_INVALIDARG;
  // The target can be set once; a second call fails even with the same queue.
  if (m_notificationTarget != nullptr) return E_FAIL;
  m_notificationTarget = queue->GetPostingReceiver();
  if (m_menu != nullptr) {
    // The target decides which hot-key managers are asked, so the texts are looked up again.
    // Labels already filled are kept, since the lookup skips items that have one.
    FillHotKeyTexts(m_menu);
    RebuildRows();
  }
  return S_OK;
}

RCPtr<LNotificationReceiver> LPopupMenu::GetNotificationTarget() const {
  if (m_notificationTarget != nullptr) return m_notificationTarget;
  LControl* owner = OwnerControl();
  return owner != nullptr ? RCPtr<LNotificationReceiver>(owner) : RCPtr<LNotificationReceiver>();
}

LControl* LPopupMenu::OwnerControl() const {
  // A submenu's parent is the popup that opened it. Climbing past popups gives a submenu at any
  // depth the same owner as the top popup.
  LControl* control = GetParent();
  while (control != nullptr && dynamic_cast<LPopupMenu*>(control) != nullptr) control = control->GetParent();
  return control;
}

LPopupMenu* LPopupMenu::ParentPopup() const { return dynamic_cast<LPopupMenu*>(GetParent()); }

bool LPopupMenu::IsSubmenu() const { return ParentPopup() != nullptr; }

PXRESULT LPopupMenu::FillHotKeyTexts(const RCPtr<LMenuDescriptor>& menu) {
  const RCPtr<LNotificationReceiver> target = GetNotificationTarget();
  if (menu == nullptr || target == nullptr) return E_FAIL;
  LRootWindow* root = GetRootWindow();
  if (m_notificationTarget != nullptr && root == nullptr) return E_FAIL;
  LControl* owner = nullptr;
  LRootWindow* window = nullptr;
  if (m_notificationTarget != nullptr) {
    // An explicit target is a receiver and not a control, so there are no local hot keys to ask.
    // The window's manager is asked only if the target is this root window's own posting receiver;
    // otherwise just the application's remains.
    const RCPtr<LNotificationReceiver> rootReceiver = root->GetPostingReceiver();
    if (rootReceiver != nullptr && rootReceiver.Get() == m_notificationTarget.Get()) window = root;
  } else {
    owner = dynamic_cast<LControl*>(target.Get());
    if (owner != nullptr) window = owner->GetRootWindow();
  }
  // The order is the priority: the owner's local hot keys, then the window's, then the
  // application's. Sources that do not exist stay null and are skipped.
  LGlobalHotKeyManager* sources[3] = {
      owner != nullptr ? owner->GetLocalHotKeys().Get() : nullptr,
      window != nullptr ? window->GetHotKeyManager().Get() : nullptr,
      TheFrameworkApp != nullptr ? TheFrameworkApp->GetHotKeyManager().Get() : nullptr,
  };
  // A lambda cannot name itself in its own initializer, so it is passed to itself as an argument.
  // The stated void return type is needed for the recursive call, which comes before a return type
  // could be deduced.
  const auto fill = [&](const auto& self, LMenuDescriptor& level) -> void {
    const LMenuDescriptor::ItemList& items = level.GetItems();
    for (std::uint32_t i = 0; i < items.GetCount(); ++i) {
      LMenuItemDescriptor* item = items.GetAt(i).Get();
      if (item == nullptr) continue;
      if (item->GetItemCount() != 0) {
        self(self, *item);
        continue;
      }
      // A label that is already there wins over the lookup, and an item without a notification
      // name has nothing to look up.
      if (!item->HotKeyLabel.IsEmpty() || item->NotificationName.IsEmpty()) continue;
      KeyCode code = KeyCode::Empty();
      for (LGlobalHotKeyManager* source : sources) {
        if (source != nullptr && source->HasHotKey(item->NotificationName)) {
          // The first manager that knows the name ends the search, even if its key code is empty;
          // the item then stays without a label.
          code = source->GetKeyCode(item->NotificationName);
          break;
        }
      }
      if (!code.IsEmpty()) item->HotKeyLabel = KeyCodeToString(code.code);
    }
  };
  fill(fill, *menu);
  return S_OK;
}

LMenuItemDescriptor* LPopupMenu::ItemAt(std::int32_t index) const {
  // This is the range check the other methods rely on: an index outside the menu, or a popup
  // without a menu, gives null. Callers must test for it.
  if (m_menu == nullptr || index < 0 || static_cast<std::uint32_t>(index) >= m_menu->GetItemCount()) return nullptr;
  return m_menu->GetItems().GetAt(static_cast<std::uint32_t>(index)).Get();
}

LMenuListBoxItem* LPopupMenu::GetRow(std::int32_t slot) const {
  return dynamic_cast<LMenuListBoxItem*>(GetItemControl(slot));
}

// ---- Rows ----

PXRESULT LPopupMenu::RebuildRows() {
  if (m_menu == nullptr) return S_OK;
  RCPtr<LPopupMenu> self(this);
  const std::int32_t n = static_cast<std::int32_t>(m_menu->GetItemCount());
  SetItemCount(n);
  const std::int32_t rows = GetItemControlCount();
  LListBoxItem* last = rows > 0 ? GetItemControl(rows - 1) : nullptr;
  // Without a row control there is nothing to measure, so the items are left unfilled and 1 is
  // returned.
  if (last == nullptr) return 1;
  RCPtr<LListBoxItem> lastRow(last);
  if (m_templateEmptyWidth < 0) {
    // The row's width besides its two texts; a missing child takes no room.
    const LControl* box = RowChild(last, u"checkBox");
    const LControl* hotKey = RowChild(last, u"hotKeyLabel");
    const double boxEnd = box != nullptr ? box->GetRect().x + box->GetRect().width : 0.0;
    const double hotKeyRoom =
        hotKey != nullptr ? last->GetRect().width - (hotKey->GetRect().x + hotKey->GetRect().width) : 0.0;
    // With a check box ending at 20 and a hot-key label ending at 190 in a row 200 wide, this
    // gives 20 + 10 + 20 = 50. It is kept until the template or the size limits change and reset
    // it to -1.
    m_templateEmptyWidth = static_cast<std::int32_t>(boxEnd) + static_cast<std::int32_t>(hotKeyRoom) + 20;
  }
  // The last row is blanked for a moment to learn the height of a separator; its text is saved
  // here and put back afterwards. The layout update in between is what makes the blank height take
  // effect.
  const WString text = last->GetText();
  last->SetBlank(true);
  last->SetText(WString());
  last->UpdateLayout();
  m_separatorHeight = static_cast<std::int32_t>(last->GetRect().height);
  last->SetBlank(false);
  last->SetText(text);

  // Counted afresh on each rebuild, as GetContentHeight multiplies it by the separator height.
  m_separatorCount = 0;
  std::int32_t widest = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const RCPtr<LMenuItemDescriptor>& item = m_menu->GetItems().GetAt(static_cast<std::uint32_t>(i));
    const bool separator = item != nullptr && item->IsSeparator;
    SetItem(i, ConstRCPtr<LTaggableObject>(item.Get()), 0.0, item != nullptr && item->GetItemCount() != 0,
            separator);
    SetItemChecked(i, item != nullptr && item->IsChecked);
    SetItemBlank(i, separator);
    if (separator) ++m_separatorCount;
    // Only items in view have a row control: with top index 10, item 12 is in slot 2. For the
    // others GetRow gives null.
    if (LMenuListBoxItem* row = GetRow(i - GetTopIndex())) row->UpdateLayout();
    widest = std::max(widest, GetItemWidth(i));
  }
  SetWidestItemWidth(widest);
  // The client width is the whole part of the viewport's left offset plus the widest item: an
  // offset of 4.7 and a width of 150 give 154.
  SetClientWidth(std::trunc(GetViewportSize().x) + widest);
  // Runs after the loop, when the data, check marks and blank flags of all items are in place.
  RefreshItemControlsFrom(0);
  return S_OK;
}

std::int32_t LPopupMenu::GetItemWidth(std::int32_t index) const {
  const LMenuItemDescriptor* item = ItemAt(index);
  if (item == nullptr) return 0;
  const std::int32_t rows = GetItemControlCount();
  // The last row stands in for all rows here: its fonts measure the item even if the item itself
  // is scrolled out of view.
  const LListBoxItem* row = rows > 0 ? GetItemControl(rows - 1) : nullptr;
  RCPtr<LMeasurementRenderer> renderer =
      TheFrameworkApp != nullptr ? TheFrameworkApp->GetMeasurementRenderer() : RCPtr<LMeasurementRenderer>();
  float width = 0;
  if (row != nullptr && renderer != nullptr) {
    width += renderer->MeasureText(item->ToString(), row->GetFont()).width;
    const LControl* hotKey = RowChild(row, u"hotKeyLabel");
    if (hotKey != nullptr && !item->HotKeyLabel.IsEmpty()) {
      width += renderer->MeasureText(item->HotKeyLabel, hotKey->GetFont()).width;
    }
  }
  // The two text widths are rounded once as a sum: 60.4 + 30.3 gives 91, and with 50 for the rest
  // of the row 141. The max keeps the "not measured" -1 from making the item narrower.
  return static_cast<std::int32_t>(std::round(width)) + std::max(m_templateEmptyWidth, 0);
}

std::int32_t LPopupMenu::GetContentHeight() const {
  // Separators have their own height: five items, one of them a separator, with heights of 24 and
  // 8 give 1 * 8 + 4 * 24 = 104.
  return m_separatorCount * m_separatorHeight + (GetItemCount() - m_separatorCount) * GetItemHeight();
}

bool LPopupMenu::IsItemSelectable(std::int32_t index) const {
  const LMenuItemDescriptor* item = ItemAt(index);
  // An enabled item that leads to a submenu is selectable as well; only separators, disabled items
  // and empty slots are not.
  return item != nullptr && item->IsEnabled && !item->IsSeparator;
}

void LPopupMenu::SwapItems(std::int32_t a, std::int32_t b) {
  // A menu keeps its order.
  (void)a;
  (void)b;
}

LListBoxItem* LPopupMenu::AddItemControl() {
  LListBoxItem* made = LCheckedListBox::AddItemControl();
  if (made != nullptr && m_handler != nullptr) {
    m_handler->Subscribe(&LPopupMenu::OnRowHoverChanged, RCPtr<LNotificationDistributor>(made),
                         kNidHoverConditionChange);
  }
  return made;
}

PXRESULT LPopupMenu::RefreshItemControl(std::int32_t index) {
  // Items are numbered over the whole menu, slots over the visible rows. An item scrolled out of
  // view has no row to refresh and gives 1.
  const std::int32_t slot = index - GetTopIndex();
  LMenuListBoxItem* row = GetRow(slot);
  if (slot < 0 || slot >= GetItemControlCount() || row == nullptr) return 1;
  RCPtr<LMenuListBoxItem> hold(row);
  LControl* hotKey = RowChild(row, u"hotKeyLabel");
  const LMenuItemDescriptor* item = ItemAt(index);
  if (item != nullptr) {
    if (hotKey != nullptr) hotKey->SetText(item->HotKeyLabel);
    row->SetBlank(item->IsSeparator);
  } else {
    if (hotKey != nullptr) hotKey->SetText(WString());
    // A row beyond the end of the menu is emptied and disabled, so it shows nothing of the item it
    // had before.
    row->SetEnabled(false);
    row->SelectRowLook(0, true);
  }
  // The base refresh comes before the enabled state and the check-box look, so the menu item's own
  // state has the last word.
  const PXRESULT result = LCheckedListBox::RefreshItemControl(index);
  if (item != nullptr) {
    row->SetEnabled(item->IsEnabled);
    const bool checked = IsItemChecked(index);
    // The look for a checked item depends on whether the row shows hover at this moment, so the
    // same item can get 7 in one refresh and 8 in the next.
    row->SelectCheckBoxLook(checked ? ((row->GetConditions() & kConditionHoverShown) != 0 ? 8 : 7) : 0, true);
  } else {
    row->SelectCheckBoxLook(0, true);
  }
  // The hot-key text takes the row's text style.
  if (hotKey != nullptr) {
    const RCPtr<LVisualPart> foreground = row->GetLookTextForeground(-1);
    if (foreground != nullptr) hotKey->SetLookTextForeground(foreground, -1);
  }
  return result;
}

// ---- Item states ----

void LPopupMenu::UpdateItemStates() {
  // Only a target that is itself a control can be asked for item states; with any other receiver
  // the menu keeps the states it has.
  LControl* owner = dynamic_cast<LControl*>(GetNotificationTarget().Get());
  if (owner == nullptr || m_menu == nullptr) return;
  RCPtr<LPopupMenu> self(this);
  RCPtr<LControl> holdOwner(owner);
  // The answers below can disable an item that is selected now, so no selection is carried over.
  ClearSelection();
  for (std::int32_t i = static_cast<std::int32_t>(m_menu->GetItemCount()); i-- > 0;) {
    const LMenuItemDescriptor* item = ItemAt(i);
    // Separators and items that open a submenu are not asked about; a submenu's own items are
    // asked for when that popup is shown.
    if (item == nullptr || item->IsSeparator || item->GetItemCount() != 0) continue;
    LMenuDescriptor::ItemInfo info;
    // The info is filled from the menu first. An owner that leaves it alone therefore changes
    // nothing, and UpdateItem returns 1.
    m_menu->GetItemInfo(static_cast<std::uint32_t>(i), info);
    owner->QueryMenuItemInfo(RCPtr<LRefCountedObject>(m_menu.Get()), i, item->NotificationName, info);
    UpdateItem(i, info);
  }
}

PXRESULT LPopupMenu::UpdateItem(std::int32_t index, const LMenuDescriptor::ItemInfo& info) {
  LMenuItemDescriptor* item = ItemAt(index);
  if (item == nullptr) return E_INVALIDARG;
  if (info.IsEnabled == item->IsEnabled && info.IsChecked == item->IsChecked && info.Label == item->Label) {
    return 1;
  }
  if (!item->IsSeparator) item->IsEnabled = info.IsEnabled;
  // A separator keeps both its states; an item with a submenu takes the enabled state but no check
  // mark.
  if (!item->IsSeparator && item->GetItemCount() == 0) {
    item->IsChecked = info.IsChecked;
    SetItemChecked(index, info.IsChecked);
  }
  if (!(info.Label == item->Label)) {
    item->Label = info.Label;
    // A new label can change the widest item, so one refreshed row is not enough.
    RebuildRows();
  }
  RefreshItemControl(index);
  return S_OK;
}

// ---- Placement ----

PXRESULT LPopupMenu::UpdatePosition() {
  RCPtr<LPopupMenu> self(this);
  LRootWindow* root = GetRootWindow();
  LControl* parent = GetParent();
  if (root != nullptr && parent != nullptr && GetLayout() != nullptr) {
    const PointT<LONG> mouse = root->GetMousePosition();
    const PointT<LONG> rootSize = root->GetClientSize();
    // Where the popup's position of 0 lies in the root window: the parent's
    // root position and client origin (a docked child does not scroll).
    const PointT<double> zero = parent->GetRootPosition();
    const RectT<double> client = parent->GetClientRect(-1);
    const double origin[2] = {std::round(Clamp52(zero.x)) + std::round(Clamp52(client.x)),
                              std::round(Clamp52(zero.y)) + std::round(Clamp52(client.y))};
    const double pointer[2] = {static_cast<double>(mouse.x), static_cast<double>(mouse.y)};
    const double size[2] = {std::round(GetRect().width), std::round(GetRect().height)};
    const double limit[2] = {static_cast<double>(rootSize.x), static_cast<double>(rootSize.y)};
    for (std::int32_t axis = 0; axis < 2; ++axis) {
      double p = pointer[axis];
      // A popup 120 wide at pointer 950 in a window 1000 wide moves to 880. One wider than the
      // window would land below 0, and the next line puts it at 0 so that its beginning stays in
      // view.
      if (p + size[axis] > limit[axis]) p = limit[axis] - size[axis];
      if (p < 0) p = 0;
      LayoutPositionSpec position;
      LayoutSizeSpec sizeSpec;
      GetLayout()->GetAxis(axis, position, sizeSpec);
      position.Rel = 0;
      // The position so far is in root coordinates, the layout wants the parent's: 880 with an
      // origin of 300 becomes 580.
      position.Abs = p - origin[axis];
      position.Docked = true;
      SetAxisLayout(axis, position, sizeSpec);
    }
  }
  // Shown only after placement. The change to visible is also what makes OnConditionsChanged ask
  // the owner for the item states.
  SetVisible(true);
  // The popup needs the focus for closing to work, since both MoveFocus and OnConditionsChanged
  // close it when focus that it had is gone.
  if (!HasFocus()) MoveFocus(1);
  return S_OK;
}

// ---- Activation and closing ----

void LPopupMenu::OnItemActivated() {
  const std::int32_t current = GetCaretIndex();
  LMenuItemDescriptor* item = ItemAt(current);
  if (item == nullptr) return;
  if (item->GetItemCount() != 0) {
    // Activating the item whose submenu is already open leaves that submenu as it is.
    if (item != m_submenuItem.Get()) OpenCurrentSubmenu();
    return;
  }
  ActivateItem(RCPtr<LMenuItemDescriptor>(item));
}

bool LPopupMenu::StaysOpenOnActivation(std::int32_t index) const {
  // An item that opened its submenu keeps the popup open.
  const LMenuItemDescriptor* item = ItemAt(index);
  return item != nullptr && item->GetItemCount() != 0;
}

PXRESULT LPopupMenu::ActivateItem(const RCPtr<LMenuItemDescriptor>& item) {
  RCPtr<LPopupMenu> self(this);
  // The focus goes back before the target is told, so the command runs with the focus where it was
  // before the menu. Only the nearest ancestor that keeps it is asked.
  for (LControl* up = GetParent(); up != nullptr; up = up->GetParent()) {
    if (auto* keeper = dynamic_cast<IMenuFocusKeeper*>(up)) {
      keeper->RestoreFocusAfterMenu();
      break;
    }
  }
  // Hidden before the target hears of the item but closed only afterwards, so the command runs
  // with the menu out of sight while the popup still exists.
  if (m_closeOnActivate && !m_closing) SetVisible(false);
  // Fetched before the first notification goes out, so a listener that alters the popup does not
  // change who receives the command.
  const RCPtr<LNotificationReceiver> target = GetNotificationTarget();
  if (target != nullptr && item != nullptr) {
    // The index sent is the caret's, not one looked up from the item, so the caret must be on the
    // item being activated.
    const std::int32_t index = GetCaretIndex();
    Notify(LNotification::Create(kNidItemActivated));
    const RCPtr<LMenuActivationParam> param = LMenuActivationParam::Create(RCPtr<LTaggableObject>(m_menu.Get()), index);
    const RCPtr<LNotification> notification =
        LNotification::Create(item->NotificationName.GetData(), RCPtr<LRefCountedObject>(param.Get()));
    if (notification != nullptr) target->ReceiveNotification(RCPtr<LNotificationDistributor>(), notification);
  }
  // m_closing is tested again because the target may have closed the menu while handling the
  // command.
  if (m_closeOnActivate && !m_closing) CloseMenu();
  return S_OK;
}

PXRESULT LPopupMenu::CloseMenu() {
  RCPtr<LPopupMenu> self(this);
  // Set before anything else: closing submenus and moving focus can lead back into MoveFocus and
  // OnConditionsChanged, which start no second close while this is true.
  m_closing = true;
  if (LPopupMenu* parent = ParentPopup()) {
    RCPtr<LPopupMenu> hold(parent);
    // A submenu hands the request upwards, so the top popup closes the whole chain from its end.
    parent->CloseMenu();
    return S_OK;
  }
  DisarmSubmenuTimer();
  CloseSubmenu();
  LControl* parent = GetParent();
  if (parent == nullptr) return E_FAIL;
  // The removal is left to the parent for later, because callers such as ActivateItem are still
  // running inside this popup.
  return RCPtr<LControl>(parent)->DeferChildClose(RCPtr<LControl>(this));
}

PXRESULT LPopupMenu::MoveFocus(std::int32_t direction) {
  // The chain closes when the focus moves on from a popup that has it; a
  // press inside the popup keeps it there, and the move a closing submenu
  // causes is let through.
  RCPtr<LPopupMenu> self(this);
  // Read before the base moves the focus, as the test below needs the state from before the move.
  // A popup that had no focus is not closed by it.
  const bool had = HasFocus() || ContainsFocus();
  const bool ignore = m_ignoreNextFocusMove;
  // The permission covers a single move; it is cleared before the base call so that a move nested
  // in it is judged normally.
  m_ignoreNextFocusMove = false;
  const PXRESULT result = LCheckedListBox::MoveFocus(direction);
  if (had && !ignore && !HasFocus() && !ContainsFocus() && m_closeOnActivate && !m_closing) CloseMenu();
  return result;
}

// Focus comes to the popup through MoveFocus; a direct request is accepted and does nothing.
PXRESULT LPopupMenu::SetFocus() { return S_OK; }

void LPopupMenu::OnConditionsChanged(std::uint32_t previous) {
  LCheckedListBox::OnConditionsChanged(previous);
  const std::uint32_t now = GetConditions();
  const std::uint32_t focusBits = kConditionHasFocus | kConditionContainsFocus;
  // The exclusive or lets only a change in the focus bits through, and the popup closes when
  // neither is left. Focus inside a submenu still counts as contained, submenus leave the decision
  // to the top popup, and a hidden or empty popup is not closed.
  if (((previous ^ now) & focusBits) != 0 && !IsSubmenu() && (now & focusBits) == 0 && IsVisible(false) &&
      GetRect().width > 0 && GetRect().height > 0 && m_closeOnActivate && !m_closing) {
    CloseMenu();
  }
  if ((previous & kConditionVisible) == 0 && (now & kConditionVisible) != 0) {
    // Asked at every change from hidden to visible, so the check marks and enabled states fit the
    // moment the menu opens.
    UpdateItemStates();
  } else if ((previous & kConditionVisible) != 0 && (now & kConditionVisible) == 0 && !IsSubmenu()) {
    CloseSubmenu();
  }
}

// ---- Status text ----

PXRESULT LPopupMenu::OnRowHoverChanged(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  (void)notification;
  auto* row = dynamic_cast<LMenuListBoxItem*>(source.Get());
  if (row == nullptr || TheFrameworkApp == nullptr) return S_OK;
  const LConditionsParam& conditions = *row->GetConditionsParam();
  // Only the edges count: the status text is set when hover begins and reset when it ends, and a
  // report without a change in this bit does nothing.
  const bool was = (conditions.previous & kConditionHoverShown) != 0;
  const bool is = (conditions.conditions & kConditionHoverShown) != 0;
  if (!was && is) {
    const LMenuItemDescriptor* item = ItemAt(FindItemControl(row));
    if (item != nullptr && !item->HotKeyText.IsEmpty()) TheFrameworkApp->SetStatusText(item->HotKeyText, false);
  } else if (was && !is) {
    TheFrameworkApp->ResetStatusText(false);
  }
  return S_OK;
}

}  // namespace PX
