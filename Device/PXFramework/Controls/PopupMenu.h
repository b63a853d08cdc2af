// The popup menu: one LMenuDescriptor shown as a vertical list of rows over
// the window. It is the context menu a control opens from its skin's
// "contextMenu" descriptor (LControl::ShowContextMenu), the list of a combo
// menu and the drop-down menu of a menu-bar title.
//
// A popup is a checked list box in drop-down mode whose items are the menu's
// items: a row (LMenuListBoxItem, "Framework.MenuItem") shows the item's
// label, its check mark, the text of the hot key bound to its notification,
// or a separator. An item with sub-items opens a child popup, its submenu,
// beside its row when the pointer rests on the row for more than 250 ms,
// when the item is activated, or on Right; Left closes it again. Activating
// a plain item closes the whole chain and hands the item's notification,
// with an LMenuActivationParam (menu and item index), to the notification
// target: a queue's posting receiver when one was set, else the first
// control above the chain that is not a popup (the control that opened it).
//
//   RCPtr<LControl> created = factory->CreateControl(factory->FindControlDescriptor(u"contextMenu"), owner);
//   auto& popup = dynamic_cast<LPopupMenu&>(*created);
//   popup.SetMenu(menu);          // a deep copy; hot-key texts filled
//   popup.UpdatePosition();       // at the pointer, shown, focused
//
// While the pointer rests on a row, the item's status text (HotKeyText: the
// text after the "|" of its string-table entry) goes to the application's
// status bar; leaving the row resets it.
//
// Before it shows, the popup asks its owner control for every plain item's
// state (QueryMenuItemInfo: enabled, checked, label). Closing is deferred:
// a closed chain is hidden at once and destroyed at the next idle tick.
//
// A subscriber to the popup's own NID_ITEM_ACTIVATED hears it twice for one
// activated plain item: once from the popup before the item's notification
// is delivered, once from the list box as it hides.
//
// Row templates may lack the "checkBox" or the "hotKeyLabel" child: a
// missing child counts as zero-sized and shows nothing.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/MenuDescriptor.h"
#include "ControlBase/PopupControls.h"
#include "Controls/CheckedListBox.h"
#include "Notification/NotificationLevel.h"
#include "Notification/NotificationParams.h"

namespace PX {

class LNotificationQueue;

// The payload of an item's notification is an LMenuActivationParam
// (NotificationParams.h): the menu of the popup the item was activated in
// (for a submenu item, the submenu's menu) and the item's index in it.

// What a popup asks of the menu controls above it. The menu bar gives the
// focus back, as an item is activated, to the control that had it before
// the bar took it; a menu-bar title takes the capture of a left drag that
// leaves a popup over it.
class IMenuFocusKeeper {
 public:
  virtual void RestoreFocusAfterMenu() = 0;

 protected:
  ~IMenuFocusKeeper() = default;
};

class IMenuDragTarget {
 public:
  // Takes the capture of the drag (BeginMouseCapture with the left button).
  virtual PXRESULT TakeMenuDrag() = 0;

 protected:
  ~IMenuDragTarget() = default;
};

// A popup's row: a checked list row whose look selection always counts as
// done.
class LMenuListBoxItem : public LCheckedListBoxItem {
 public:
  LMenuListBoxItem(const RCPtr<LControl>& parent, const WString& name) : LCheckedListBoxItem(parent, name) {}

  bool SelectRowLook(std::int32_t look, bool exclusive) override;
};

class LPopupMenu : public LNotificationLevel<LPopupMenu, LCheckedListBox, HearsAlways>, public IContextMenuPopup {
 public:
  // How long the pointer rests on a row before its submenu opens or the open
  // one closes (more than this many milliseconds).
  static constexpr std::uint32_t kSubmenuDelayMs = 250;

  LPopupMenu(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LPopupMenu() override;

  // ---- Menu ----

  // E_INVALIDARG for null (nothing changes). Else closes an open submenu,
  // keeps a deep copy of the menu, fills its hot-key texts and rebuilds the
  // rows; RebuildRows's result.
  PXRESULT SetMenu(const RCPtr<LMenuDescriptor>& menu) override;
  const RCPtr<LMenuDescriptor>& GetMenu() const { return m_menu; }
  // Item notifications are posted into the queue from now on. E_INVALIDARG
  // for null, E_FAIL when a target is already set (the first stays); else
  // the hot-key texts are filled again and the rows rebuilt; 0.
  PXRESULT SetNotificationTarget(const RCPtr<LNotificationQueue>& queue);
  // The target set, else the first control above the popups of the chain
  // (null when there is none).
  RCPtr<LNotificationReceiver> GetNotificationTarget() const;
  // Fills the empty hot-key texts of a menu tree from the key bindings of
  // the owner control, the window and the application; E_FAIL without a
  // menu or a target, else 0.
  PXRESULT FillHotKeyTexts(const RCPtr<LMenuDescriptor>& menu);
  // One item per menu item, widths and separator height measured; 0, 1
  // when there is no row to measure.
  PXRESULT RebuildRows();
  // Asks the owner for every plain item's state and shows the answers.
  void UpdateItemStates();
  // E_INVALIDARG out of range; true when the record equals the item's
  // state (nothing changes); else the item takes it and false.
  PXRESULT UpdateItem(std::int32_t index, const LMenuDescriptor::ItemInfo& info);
  // The menu from the string table's entries; 1 without a table.
  PXRESULT LoadMenuFromStringTable();
  // Size limits from the skin (a zero minimum: the current width, one row).
  void ApplyDefaultSizeLimits();
  // The row at window position k; null past the rows.
  LMenuListBoxItem* GetRow(std::int32_t slot) const;
  std::int32_t GetSeparatorHeight() const { return m_separatorHeight; }
  std::int32_t GetSeparatorCount() const { return m_separatorCount; }

  // ---- Placement, activation, closing ----

  // At the pointer, kept inside the root window; shown and focused; 0.
  PXRESULT UpdatePosition() override;
  // Delivers the item's notification and closes the chain (when it closes
  // on activation); 0.
  PXRESULT ActivateItem(const RCPtr<LMenuItemDescriptor>& item);
  // Closes the whole chain this popup belongs to at the next idle tick: the
  // parent's DeferChildClose result for the top popup, 0 below it.
  // (LControl::Close is the removal from the tree that follows.)
  PXRESULT CloseMenu();
  bool IsClosing() const { return m_closing; }
  // Whether the chain closes on activation, Escape and focus loss (copied
  // into every submenu).
  void SetCloseOnActivate(bool close) { m_closeOnActivate = close; }

  // ---- Submenus ----

  // E_INVALIDARG for an item without sub-items (an open submenu stays);
  // else opens its submenu beside its row; 0.
  PXRESULT OpenSubmenu(std::uint32_t index);
  // Closes the open submenu (depth first) and disarms the timer; 0.
  PXRESULT CloseSubmenu();
  // On a new submenu: its parent popup's item index as its menu.
  // E_INVALIDARG when the parent is not a popup or the item has no
  // sub-items; else RebuildRows's result.
  PXRESULT SetMenuFromParentItem(std::uint32_t index);
  // Starts (or restarts) the submenu delay; 0.
  PXRESULT ArmSubmenuTimer();
  bool IsSubmenuTimerArmed() const { return m_timerArmed; }
  // Selects the item whose submenu is open and disarms the timer.
  void KeepOwnerItemSelected();
  // Whether popup is one of this popup's open submenus or one of the
  // popups above it.
  bool IsInMenuChain(const LPopupMenu* popup) const;
  const RCPtr<LPopupMenu>& GetSubmenu() const { return m_submenu; }
  bool IsSubmenu() const;

  // ---- LControl ----

  PXRESULT Initialize() override;
  PXRESULT OnLayout() override;
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  PXRESULT MoveFocus(std::int32_t direction) override;
  PXRESULT SetFocus() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) override;
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  void OnTick() override;
  PXRESULT ReleaseCircularReferences() override;

  // ---- List box ----

  void OnSelectionChanged() override;
  void OnItemActivated() override;
  bool IsItemSelectable(std::int32_t index) const override;
  std::int32_t GetContentHeight() const override;
  std::int32_t GetItemWidth(std::int32_t index) const override;

 protected:
  LListBoxItem* AddItemControl() override;
  PXRESULT RefreshItemControl(std::int32_t index) override;
  void SwapItems(std::int32_t a, std::int32_t b) override;
  bool StaysOpenOnActivation(std::int32_t index) const override;

 private:
  PXRESULT OnRowHoverChanged(const RCPtr<LNotificationDistributor>& source,
                             const RCPtr<LNotification>& notification);
  LMenuItemDescriptor* ItemAt(std::int32_t index) const;
  LPopupMenu* ParentPopup() const;
  LControl* OwnerControl() const;
  void DisarmSubmenuTimer();
  // Opens the current item's submenu and selects its first row.
  void OpenCurrentSubmenu();

  RCPtr<LMenuDescriptor> m_menu;
  RCPtr<LPopupMenu> m_submenu;
  RCPtr<LMenuItemDescriptor> m_submenuItem;
  RCPtr<LNotificationReceiver> m_notificationTarget;
  bool m_timerArmed = false;
  std::uint32_t m_timerStart = 0;
  bool m_ignoreNextFocusMove = false;
  bool m_closeOnActivate = true;
  bool m_closing = false;
  std::int32_t m_separatorHeight = 0;
  std::int32_t m_separatorCount = 0;
  // The width a row needs besides its texts; -1: measure again.
  std::int32_t m_templateEmptyWidth = -1;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LMenuListBoxItem, "class PX::LMenuListBoxItem");
PX_DEFINE_TYPE_NAME(PX::LPopupMenu, "class PX::LPopupMenu");
