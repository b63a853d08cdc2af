// The base of every control: a node of a control tree with its skin
// descriptor, its own copy of the layout, a rectangle in its parent's
// content coordinates, a scroll offset for its children and its looks.
//
// A control is built by the create function of its class (registered with
// LControlFactory) from a control descriptor of the skin:
//
//   PX::RCPtr<PX::LControl> CreatePlain(const PX::RCPtr<PX::LControl>& parent,
//                                      const PX::RCPtr<PX::LControlDescriptor>& descriptor) {
//     PX::RCPtr<PX::LControl> control(new PX::LControl(parent, descriptor->GetName()));  // attached to parent
//     control->ApplyDescriptor(descriptor);        // layout copy, looks, laid out
//     control->CreateChildControls(descriptor);    // children, then laid out again
//     return control;
//   }
//
// The tree. A parent owns its children (counted references, in insertion
// order); a child knows its parent by a plain pointer, cleared when it is
// removed or the parent goes, so a tree has no reference cycle. Children
// are also read in two sorted orders: the paint order (clipped before
// unclipped, fewer docked axes first, smaller Z_Order first) and the tab
// order (smaller TabStop first); ties keep insertion order. Every control
// counts its strict descendants that are not clipped to their parent.
//
// Coordinates. A child's rectangle is in its parent's content coordinates:
// a child at (x, y) lies in the parent's own coordinates at
// (x - scroll x + client x, y - scroll y + client y), the client rectangle
// being that of the parent's active look. A top-level control's rectangle
// is in its root window's client coordinates.
//
// Layout. The control implements ILayoutControl for the layout engine
// (ControlLayout.h). UpdateLayout computes the rectangle and SetRect stores
// it: a change of size lays out every child again and then the control
// itself, and a change lays out the following siblings until one of them
// stays where it was.
//
// Other names. Some callers know these operations by other names. The
// names on the right are the ones this class uses, and derived controls
// override those: a hook is overridden under its name here, never on the
// entry that routes to it. The plain calls marked "alias" exist under both
// names.
//
//   other name                       name here
//   PostInitialize                   OnLayout (the hook after creation and a re-skin)
//   OnKeyDown (a control's own keys) OnKey; OnKeyDown is the entry that routes
//                                    a key (local hot keys, siblings, Tab)
//   HandleHotKey                     RouteUnhandledKey
//   RefreshSizeToContent             EndRectChange (the end of SetRect), with
//                                    BeginRectChange at its start
//   OnApplyPlacement                 AdjustWindowRect (offered on a re-skin of a
//                                    top-level control only)
//   IsPointTransparent               IsTransparentAt (alias)
//   UpdateMenuItemState              QueryMenuItemState
//   GetContentRect                   GetClientSizeRect (alias)
//   SetLookReference                 SetLookTextForeground (alias)
//   GetMinSize                       GetPreferredSize (alias)
//   ComputePosition, ComputeSizeToContent, ComputeSize
//                                    ControlLayout::ComputeRect, ApplyMinimumSize,
//                                    ApplyMaximumSize
//   GetDragLimits                    AdjustDragLimits (a rectangle)
//   OnLeftButtonDown, OnMouseUpHook, OnMiddleButtonDown/Up, OnRightButtonDown/Up,
//   OnMouseMoved                     OnLeftDown, OnLeftUp, OnMiddleDown/Up,
//                                    OnRightDown/Up, OnMouseMoveHook
//   DispatchClick; OnLeftClicked ... OnClick; OnLeftClickHook ...
//   OnMouseWheel, OnMouseHWheel (a control's own wheel handling)
//                                    OnWheel, OnHWheel; OnMouseWheel and
//                                    OnMouseHWheel are the routing entries
//   Validate                         CanLoseFocus
//   ReleaseInternalReferences        ReleaseCircularReferences
//   LPanel::Receive                  ReceiveNotification
//   SetCursor (a cursor handle)      the control's cursor, a handle-sized value
//   LFrameworkApp::GetMilliseconds   LFrameworkApp::GetTimeMilliseconds (alias)
//
// Threads: user-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ControlBase/ControlLayout.h"
#include "ControlBase/Look.h"
#include "ControlBase/MenuDescriptor.h"
#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/StringTable.h"
#include "ControlBase/UITarget.h"
#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationParams.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/RectRegion.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LControlFactory;
class LGlobalHotKeyManager;
class LRootWindow;

class LControl : public virtual LNotificationClient,
                 public virtual LNotificationDistributor,
                 public virtual LTaggableObject,
                 public virtual UITarget,
                 public ILayoutControl {
 public:
  // The orders of the child list.
  enum ChildOrder : std::int32_t { kInsertionOrder = 0, kPaintOrder = 1, kTabOrder = 2 };

  // A control's children in insertion order, with the paint and tab orders
  // built from it when read after a change.
  class ChildControlList {
   public:
    explicit ChildControlList(LControl& owner) : m_owner(owner) {}
    ~ChildControlList() = default;
    ChildControlList(const ChildControlList&) = delete;
    ChildControlList& operator=(const ChildControlList&) = delete;

    std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_list.size()); }
    // The child at an index of an order; throws for an index out of range
    // or an unknown order. The two forms differ only in the line their
    // errors name.
    RCPtr<LControl>& GetAt(std::uint32_t index, std::int32_t order = kInsertionOrder);
    const RCPtr<LControl>& GetAt(std::uint32_t index, std::int32_t order = kInsertionOrder) const;
    // 0; E_INVALIDARG for null; E_FAIL when a child of that name is there.
    PXRESULT Add(const RCPtr<LControl>& child);
    // The child's former insertion index; -1 when it is not a child.
    std::int32_t Remove(LControl* child);
    // true when the list was empty.
    bool RemoveAll();
    // A sort key of a child changed.
    void Touch() { ++m_modificationCount; }
    // Gives a child another name, and the later siblings' layout references
    // to the old name the new one (ControlLooks.cpp). 1 for its own name;
    // E_FAIL when a child bears the name; E_INVALIDARG for an empty list or
    // a control that is not a child; else 0.
    PXRESULT RenameChild(const RCPtr<LControl>& child, const WString& name);

   private:
    void Sort() const;
    // The slot of a child in an order, after the caller checked both.
    std::size_t SlotOf(std::uint32_t index, std::int32_t order) const;

    LControl& m_owner;
    std::vector<RCPtr<LControl>> m_list;
    mutable std::vector<std::int32_t> m_paintOrder;
    mutable std::vector<std::int32_t> m_tabOrder;
    std::int32_t m_modificationCount = 1;
    mutable std::int32_t m_sortedAt = 0;
  };

  // Attached to the parent as its last child (when the parent takes it: a
  // sibling of the same name keeps the control out).
  LControl(const RCPtr<LControl>& parent, const WString& name);
  ~LControl() override;

  // ---- Tree and creation ----

  // Where controls find the application's control factory to create their
  // children: a function returning it (null while there is none). Returns
  // the source set before.
  using ControlFactorySource = LControlFactory* (*)();
  static ControlFactorySource SetControlFactorySource(ControlFactorySource source);
  // The factory controls create through now (the source's, else the
  // application's); null when there is none.
  static LControlFactory* GetControlFactory();

  // Takes the descriptor, a copy of its layout and its looks, and lays the
  // control out; 0. A descriptor without a layout gives the default one, a
  // skin without a look list no looks.
  virtual PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor);
  // Creates the descriptor's children (DEFER_CREATE "true" ones excepted)
  // through the factory, then lays the control out; 0.
  virtual PXRESULT CreateChildControls(const RCPtr<LControlDescriptor>& descriptor);
  // Called once at the end of creation (by the create function) and after a
  // re-skin, when the children are there; 0 in the base.
  virtual PXRESULT OnLayout() { return S_OK; }
  // Reads the create parameters: INITIAL_VALUE (a position), NOT_FOCUSABLE,
  // USE_PARENT_TOOLTIP and WANTS_TAB ("true", any case, blanks around); 0.
  virtual PXRESULT ApplyCreateParams();
  bool IsNotFocusable() const { return m_notFocusable; }
  // Sets notFocusable, keeping the TabStop's sign in step (negative exactly
  // when not focusable; 0 becomes -1), and, once the control is created,
  // moves the focus in or out as the control now allows
  // (ControlKeyboard.cpp). 1 when it already was so; else 0 (the parent's
  // tab order is read again).
  virtual PXRESULT SetNotFocusable(bool notFocusable);
  // Shows or hides the control, invalidating what appears or goes, moving
  // the focus in or out (ControlConditions.cpp); IsVisible(true).
  virtual bool SetVisible(bool visible);
  bool WantsTab() const { return m_wantsTab; }
  bool UsesParentToolTip() const { return m_usesParentToolTip; }
  // A part of a composite control shows its owner's tooltip.
  void SetUsesParentToolTip(bool uses) { m_usesParentToolTip = uses; }
  // Attaches a top-level control to the root window that shows it (null
  // detaches). E_FAIL for a control with a parent; else 0.
  virtual PXRESULT SetRootWindow(LRootWindow* rootWindow);
  // 1 when parent already is the parent; else 0 (also when the new parent
  // refuses the control, which then has none).
  PXRESULT SetParent(const RCPtr<LControl>& parent);
  // E_FAIL for a null child or descriptor; else the child is attached and
  // the descriptor applied to it; SetParent's result.
  virtual PXRESULT AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor);
  // Called by the child list after a removal.
  virtual void OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index);
  // The last child of that name; null when none.
  LControl* FindChild(const WString& name) const;
  // A child's index in an order, -1 when it is not a child.
  std::int32_t GetChildIndex(const LControl* child, std::int32_t order = kInsertionOrder) const;
  const ChildControlList& GetChildren() const { return m_children; }
  // Strict descendants whose layout is not clipped to their parent.
  std::int32_t GetUnclippedDescendants() const { return m_unclippedDescendants; }
  // One more, or one less, unclipped descendant for this control and every
  // ancestor up to the top. The child list and the ClipToParent switch are
  // the only callers that keep the counts true.
  void IncrementAncestorCounter();
  void DecrementAncestorCounter();

  // Base of every class's creation, after the children: the "application"
  // centre, the handler table, the create parameters, the TOOLTIP text and
  // the "LHK" hot keys (with which the control hears its siblings' keys). 0.
  virtual PXRESULT Initialize();
  // NID_SIBLING_KEY, from the parent or sent to the control: a local hot key
  // of the offered key sets the offer's result to 0 and delivers its
  // notification to the control itself. 1.
  PXRESULT OnSiblingKey(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  // The control's string table (null when it has none); 0.
  virtual PXRESULT GetStringTable(RCPtr<LStringTable>& out) const;
  // The entry of the control's string table, empty without one.
  WString GetString(const WString& key) const;
  const RCPtr<LGlobalHotKeyManager>& GetLocalHotKeys() const { return m_localHotKeys; }
  const RCPtr<LNotificationCenter>& GetNotificationCenter() const { return m_notificationCenter; }
  // Dispatched through the handler table once the control is created; else
  // nothing is delivered (0).
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override;
  // Lets go of the subscribers and the subscriptions and detaches the
  // children; 0 when only the caller's reference is left.
  PXRESULT ReleaseCircularReferences() override;
  // Hides the control, clips it again, ends its capture, its idle requests
  // and its scroll motions, closes the children queued to close, and takes
  // it out of its tree: from its parent, or from its root window
  // (ControlIdle.cpp). What a control inside still holds in the window
  // goes too: the capture, the focus (which moves on as when the control
  // is hidden) and the idle subscriptions (their requests stay counted
  // and subscribe again in the next window the control joins).
  virtual PXRESULT Close();
  // The control now has a root window: idle requests made before are
  // subscribed there, then the same for every child (last first); 0.
  virtual PXRESULT RegisterIdleHandler();
  // Offered the window rectangle when a top-level control is re-skinned; 1
  // makes the window take it. 0 in the base.
  virtual PXRESULT AdjustWindowRect(RectT<double>& rect) {
    (void)rect;
    return S_OK;
  }
  // Around every change of the rectangle (SetRect). BeginRectChange keeps
  // the client rectangle of the active look (0, 0, width, height without
  // one) as it was before the change and marks a change pending;
  // EndRectChange clears the mark. A change begun inside another (a
  // SetRect from a child's or this control's re-layout) is counted: the
  // outer change keeps its rectangle, and the mark stays until the outer
  // one ends. An EndRectChange without its BeginRectChange ends nothing.
  // Derived controls extend both and call the base. 0.
  virtual PXRESULT BeginRectChange();
  virtual PXRESULT EndRectChange();

  // ---- Input, focus and tooltips (entries the root window calls) ----

  PXRESULT OnMouseEnter() override;
  PXRESULT OnMouseMove(const RCPtr<LPointWithModifiersParam>& param) override;
  PXRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& param) override;
  PXRESULT OnMouseUp(const RCPtr<LMouseButtonParam>& param) override;
  PXRESULT OnMouseLeave() override;
  PXRESULT EndMouseCapture() override;
  PXRESULT OnKeyDown(const RCPtr<LKeyParam>& param) override;
  PXRESULT OnMouseWheel(const RCPtr<LMouseWheelParam>& param) override;
  PXRESULT OnMouseHWheel(const RCPtr<LMouseWheelParam>& param) override;
  bool CanLoseFocus() override { return true; }
  PXRESULT KillFocus() override;
  // A control's own handling of a key or the wheel: 0 used, 1 not (the base).
  virtual PXRESULT OnKey(const RCPtr<LKeyParam>& param) {
    (void)param;
    return 1;
  }
  virtual PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& param) {
    (void)param;
    return 1;
  }
  virtual PXRESULT OnHWheel(const RCPtr<LMouseWheelParam>& param) {
    (void)param;
    return 1;
  }
  // Pointer hooks, called as the control handles a press, a release or a
  // move; empty in the base.
  virtual void OnLeftDown(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnLeftUp(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnMiddleDown(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnMiddleUp(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnRightDown(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnRightUp(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) { (void)param; }
  // A click: OnLeftClick, OnMiddleClick or OnRightClick by the button;
  // E_INVALIDARG for null or another button.
  virtual PXRESULT OnClick(const RCPtr<LMouseButtonParam>& param);
  // The click hook, then NID_LEFT_CLICK (NID_MIDDLE_CLICK, NID_RIGHT_CLICK)
  // with the payload; E_INVALIDARG for null; 0.
  virtual PXRESULT OnLeftClick(const RCPtr<LMouseButtonParam>& param);
  virtual PXRESULT OnMiddleClick(const RCPtr<LMouseButtonParam>& param);
  virtual PXRESULT OnRightClick(const RCPtr<LMouseButtonParam>& param);
  virtual void OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnMiddleClickHook(const RCPtr<LMouseButtonParam>& param) { (void)param; }
  virtual void OnRightClickHook(const RCPtr<LMouseButtonParam>& param) { (void)param; }

  // ---- Editing and dragging (the base takes part in none) ----

  virtual bool IsEditTarget() const { return false; }
  // The control itself when it is an edit target, else its parent's; null at the top.
  virtual void GetEditTarget(RCPtr<LControl>& out);
  virtual bool CanPerformEdit(std::int32_t request) {
    (void)request;
    return false;
  }
  // Throws a logic error: a class that answers CanPerformEdit performs it.
  virtual PXRESULT PerformEdit(std::int32_t request);
  // What a left drag does to the control (SetDragMode); every mode above
  // kDragModeScrollContent scrolls the content as it does, without its fling.
  enum DragMode : std::int32_t {
    kDragModeNone = 0,             // nothing moves
    kDragModeDrop = 1,             // moved onto a drop target, scrolling it near its edges
    kDragModeMove = 2,             // moved within the parent's visible area
    kDragModeMoveScrolling = 3,    // the same, scrolling the parent near its edges
    kDragModeResize = 4,           // resized by the edges of the flags
    kDragModeResizeScrolling = 5,  // the same, scrolling the parent near its edges
    kDragModeScrollContent = 6,    // scrolls its own content, flung on release
  };
  // Mode (DragMode) and flags (DragFlag) of a drag; 0.
  virtual PXRESULT SetDragMode(std::int32_t mode, std::int32_t flags);
  std::int32_t GetDragMode() const { return m_dragMode; }
  virtual void OnDragMoved(const RCPtr<LPointWithModifiersParam>& param) { (void)param; }
  virtual bool CanAcceptDrop(LControl* dragged) {
    (void)dragged;
    return false;
  }
  virtual bool CanDragScroll(LControl* dragged) {
    (void)dragged;
    return false;
  }
  // What asking (a child or the control) may scroll over: (0, 0, 2^52, 2^52) in the base.
  virtual void GetScrollRange(RectT<double>& out, LControl* asking);
  virtual void AdjustDragLimits(RectT<double>& limits) { (void)limits; }
  virtual void OnDragEnter(LControl* dragged) { (void)dragged; }
  virtual void OnDragOver(LControl* dragged, const PointT<double>& point) {
    (void)dragged;
    (void)point;
  }
  virtual void OnDragLeave(LControl* dragged) { (void)dragged; }
  virtual PXRESULT OnDrop(LControl* dragged) {
    (void)dragged;
    return E_FAIL;
  }

  // ---- Conditions, idle, menus ----

  virtual void OnConditionsChanged(std::uint32_t previous) { (void)previous; }
  // At each idle tick while idle work is asked for; empty in the base.
  virtual void OnTick() {}
  // Whether a menu item is enabled, for the menu-item updater: 1 (not
  // answered) in the base.
  virtual PXRESULT QueryMenuItemState(const RCPtr<LRefCountedObject>& items, std::int32_t index,
                                      const WString& notification, bool& enabled) {
    (void)items;
    (void)index;
    (void)notification;
    (void)enabled;
    return 1;
  }
  // The whole state of a menu item that a popup menu asks before it shows
  // (enabled, checked, label), which the owner may change. The base answers
  // the enabled flag through QueryMenuItemState and returns its result.
  virtual PXRESULT QueryMenuItemInfo(const RCPtr<LRefCountedObject>& items, std::int32_t index,
                                     const WString& notification, LMenuDescriptor::ItemInfo& info) {
    return QueryMenuItemState(items, index, notification, info.IsEnabled);
  }
  virtual void OnContextMenuCreated(LControl* popup) { (void)popup; }

  // ---- Idle ticks, deferred closes, tooltips, context menus (ControlIdle.cpp) ----

  // A counted request for idle ticks: the first subscribes OnIdle to the
  // root window's NID_IDLE (later, in RegisterIdleHandler, without a root
  // window). 0, or the failed subscription's result (the count is then 0).
  PXRESULT RequestIdle();
  // Gives one request up; the last unsubscribes. The count never goes below
  // 0: a release without a request returns 1 and changes nothing.
  PXRESULT ReleaseIdle();
  std::int32_t GetIdleRequests() const { return m_idleRequests; }
  // One tick: the scroll motions (horizontal, vertical), the deferred
  // closes, OnTick; 0.
  PXRESULT OnIdle(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  // Hides a direct child (ending its capture) and closes it at the next
  // tick; the queue holds one idle request. E_INVALIDARG for a control that
  // is not a child. A child already queued stays queued once.
  PXRESULT DeferChildClose(const RCPtr<LControl>& child);
  // Closes the children queued so far, in order; 0.
  PXRESULT ProcessDeferredCloses();
  std::uint32_t GetDeferredCloseCount() const { return static_cast<std::uint32_t>(m_deferredCloses.size()); }
  // Whether the first line of the active look's text is wider than the
  // look's text area (any text counts when the look has no text block).
  bool IsLabelTextClipped() const;
  virtual const RCPtr<LMenuDescriptor>& GetContextMenu() const { return m_contextMenu; }
  // Replaces the context menu, unbinding the old one's commands and
  // binding the new one's; 0.
  PXRESULT SetContextMenu(const RCPtr<LMenuDescriptor>& menu);
  // Opens a popup menu (the skin's "contextMenu") showing menu; 0, E_FAIL
  // when the skin has none or it is not a popup menu.
  PXRESULT ShowContextMenu(const RCPtr<LMenuDescriptor>& menu);
  // Registers (or removes) OnContextMenuCommand for every item of the menu
  // and its submenus whose notification a hot-key manager binds;
  // E_INVALIDARG for null, else 0.
  PXRESULT BindContextMenuCommands(const RCPtr<LMenuDescriptor>& menu, bool bind);
  // A chosen context-menu command goes to the hot-key manager that binds
  // it, as if its key was pressed; 1.
  PXRESULT OnContextMenuCommand(const RCPtr<LNotificationDistributor>& source,
                                const RCPtr<LNotification>& notification);
  // Menus from the "CONTEXT_MENU" entries of the string table: one from
  // "CONTEXT_MENU.", else one per "CONTEXT_MENU<name>." in name order
  // (null menus included); 1.
  PXRESULT BuildContextMenu(std::vector<RCPtr<LMenuDescriptor>>& out) const;

  // ---- Scroll motions (ControlDrag.cpp) ----

  // Starts (or retargets) the motion of the scroll offset on an axis at a
  // velocity (pixels per second) between two bounds; a reference control
  // follows the pointer as the content moves. 0; E_INVALIDARG for an axis
  // other than 0 and 1.
  PXRESULT StartMoveAnimation(std::int32_t axis, double velocity, double upper, double lower,
                              const RCPtr<LControl>& reference);
  // Stops an axis's motion: 0 when one was running, else 1.
  PXRESULT CancelMoveAnimation(std::int32_t axis);
  bool IsMoveAnimationActive(std::int32_t axis) const { return MotionOf(axis).active; }
  bool IsFling(std::int32_t axis) const { return MotionOf(axis).fling; }
  double GetMoveVelocity(std::int32_t axis) const { return MotionOf(axis).velocity; }
  // The drop target of a drag in kDragModeDrop; null when none.
  const RCPtr<LControl>& GetDropTarget() const { return m_dropTarget; }

  // Moves the keyboard focus into or on from the control (1 forwards, 0
  // backwards); 0 when a control took it, 1 when none could. The focus
  // holder is asked CanLoseFocus first, unless it can no longer hold the
  // focus (CanHoldFocus): a holder that refuses keeps it (E_FAIL), and when
  // its answer moved the focus itself (a receiver of its notices), the
  // focus stays where that put it.
  virtual PXRESULT MoveFocus(std::int32_t direction);
  // Whether the control could go on holding the focus: usable (visible,
  // which takes some size on both axes, and enabled, with every ancestor).
  // One that could not (hidden, disabled, sized to nothing, closing, or in
  // such a container) is not asked to let the focus go.
  bool CanHoldFocus() const;
  // Marks one focus move on this thread, from the outermost MoveFocus to
  // its return: what a holder answered for the move holds until the move
  // ends, so that one move asks it once however many levels it passes.
  class FocusMoveScope {
   public:
    FocusMoveScope();
    ~FocusMoveScope();
    FocusMoveScope(const FocusMoveScope&) = delete;
    FocusMoveScope& operator=(const FocusMoveScope&) = delete;
  };
  // A nested message loop's own focus moves (a modal dialog run from inside
  // a move, as from a validation's receiver): from its start to its end no
  // move is under way, each move inside is one of its own, and the outer
  // move is given back when it ends.
  class NestedLoopFocusMoves {
   public:
    NestedLoopFocusMoves();
    ~NestedLoopFocusMoves();
    NestedLoopFocusMoves(const NestedLoopFocusMoves&) = delete;
    NestedLoopFocusMoves& operator=(const NestedLoopFocusMoves&) = delete;

   private:
    std::uint32_t m_outerDepth;
    std::uint64_t m_outerMove;
  };
  // The focus move under way on this thread (never 0); 0 between moves.
  static std::uint64_t CurrentFocusMove();
  bool HasFocus() const { return m_hasFocus; }
  bool ContainsFocus() const { return m_containsFocus; }
  bool IsHovered() const { return m_hoverState; }
  bool HasCapture() const { return m_captureState; }
  // The TOOLTIP text of the control's string table.
  virtual void GetToolTipText(WString& out) const { out = m_toolTipText; }
  // Shows or hides the control's tooltip; 0.
  virtual PXRESULT ShowToolTip(bool show);
  bool IsToolTipShown() const { return m_toolTipShown; }
  // Marks the control as one that edits text (the root window tells the
  // native window when its editing starts and ends).
  bool IsTextInput() const { return m_scrollsText; }

  // ---- Conditions (ControlConditions.cpp) ----

  // Bits of GetConditions.
  enum Condition : std::uint32_t {
    kConditionHasFocus = 0x1,
    kConditionContainsFocus = 0x2,
    kConditionHover = 0x4,
    kConditionCapture = 0x8,
    kConditionLeftPressed = 0x10,
    kConditionMiddlePressed = 0x20,
    kConditionRightPressed = 0x40,
    kConditionLeftDrag = 0x80,
    kConditionMiddleDrag = 0x100,
    kConditionRightDrag = 0x200,
    kConditionEnabled = 0x400,
    kConditionVisible = 0x800,
    kConditionHoverShown = 0x1000,
  };
  // The mask of the control's state now.
  std::uint32_t GetConditions() const;
  // Recomputes the mask; when it changed, follows the cursor and the hover,
  // brackets a left drag, calls OnConditionsChanged and announces the change
  // ("NID_CONDITION_CHANGE", then the specific ids).
  void UpdateConditions();
  // Takes the mask now as the stored one, announcing nothing (the first
  // application of a skin).
  void PrimeConditions();
  // The one payload of every condition notification of this control.
  const RCPtr<LConditionsParam>& GetConditionsParam() const { return m_conditionsParam; }
  // Shows the hover look without the pointer (list items).
  void SetHoverOverride(bool forced);
  // The cursor shown while the pointer is over the control; null: the
  // application's arrow.
  void SetCursor(HCURSOR cursor);
  HCURSOR GetCursor() const { return m_cursor; }
  // The layout's Enabled flag; the focus moves out of (or into) the control.
  virtual void SetEnabled(bool enabled);
  // The layout's Enabled flag; recursive: every ancestor's as well.
  bool IsEnabled(bool recursive) const;
  // Visible with every ancestor, enabled, and the parent enabled with every
  // ancestor: the control takes input.
  bool IsUsable() const;

  // ---- Mouse (ControlInput.cpp) ----

  // Captures the pointer for a held button (0: any) pressed at point (own
  // coordinates); 1 when the control is not usable, already holds the
  // capture, or the button is not held.
  PXRESULT BeginMouseCapture(std::int32_t button, const PointT<LONG>& point) override;
  // Drag flags: the axes moved (modes 1 to 3 and 6), the edges dragged (4, 5).
  enum DragFlag : std::int32_t {
    kDragHorizontal = 1,
    kDragVertical = 2,
    kDragRightEdge = 4,
    kDragLeftEdge = 8,
    kDragTopEdge = 0x10,
    kDragBottomEdge = 0x20,
  };
  // The wheel's way from this control: the control itself, its parents,
  // the controls beneath it; the first answer other than 1 (-1 for null).
  PXRESULT RouteWheel(const RCPtr<LMouseWheelParam>& param);
  // Pixels the pointer must move before a press becomes a drag; E_INVALIDARG
  // for a negative count, else 0.
  PXRESULT SetDragThreshold(std::int32_t pixels);
  // The start and end of a left drag in a drag mode (from UpdateConditions).
  virtual void BeginDragMove();
  virtual void EndDragMove();
  // One step of a left drag: the pointer in the control's coordinates.
  virtual void DragMoveBy(const RCPtr<LPointWithModifiersParam>& param);
  // Takes the pending drag offset into the press point and takes a new
  // drag-start snapshot (size, parent's scroll offset, the layout's four
  // absolute values), for a drag that goes on after a re-layout.
  virtual void CommitDragDelta();
  // The control that takes a drop of dragged at point (root coordinates):
  // this control when it accepts, else up through clipped parents and
  // beneath unclipped controls at the point; null when none (ControlDrag.cpp).
  virtual void FindDropTarget(RCPtr<LControl>& out, LControl* dragged, const PointT<double>& point);
  // Where the press happened, in the parent's content coordinates.
  const PointT<double>& GetPressPoint() const { return m_pressPoint; }
  // Bits 1 left, 2 middle, 4 right.
  std::uint32_t GetPressedButtons() const { return m_pressedButtons; }
  std::uint32_t GetDraggingButtons() const { return m_dragButtons; }

  // ---- Keyboard and focus (ControlKeyboard.cpp) ----

  // The control stops the not-focusable inheritance of its ancestors.
  void SetFocusScope(bool scope) { m_focusScope = scope; }
  // recursive: the first control up the tree (to a focus scope) that is not
  // focusable decides.
  bool IsNotFocusable(bool recursive) const;
  virtual bool HasFocusableChild() const;
  bool CanTakeFocus() const;
  // Focus for a click: this control if it may take it, else the parent's answer.
  virtual PXRESULT FocusNearestFocusable(LControl* child);
  // A descendant took the focus; whether the previous holder inside let go.
  bool OnChildFocused(LControl* child);
  // The next usable child in tab order after current, wrapping; null when
  // current is not a child or none is usable.
  virtual LControl* GetNextTabChild(LControl* current, bool backwards) const;
  // Offers a key to the children that hear their siblings' keys; 0 taken, 1 not.
  virtual PXRESULT HandleSiblingKey(const RCPtr<LKeyParam>& key);
  // A key a child did not use: the siblings, then the hot keys.
  virtual void RouteUnhandledKey(const RCPtr<LKeyParam>& key);
  // The order in which subscribers are offered a sibling key (read from the
  // last index to the first).
  virtual void OrderSiblingKeyReceivers(const RCPtr<LKeyParam>& key, const std::vector<LControl*>& receivers,
                                        std::vector<std::int32_t>& order) const;
  // Offers the key to the control's own local hot keys (NID_SIBLING_KEY
  // straight to the control, which fires the bound notification with the
  // offer as payload); whether one took it.
  bool ApplyLocalHotKey(const LKeyParam& key);
  // Tab traversal among the children.
  virtual void HandleTabKey(const RCPtr<LKeyParam>& key);

  // ---- Looks ----

  virtual PXRESULT AddLook(const RCPtr<LLook>& look);
  // An index of the look list: that entry (maybe null). Any other (-1): the
  // first look with an opacity above 0, else the first look, else null.
  LLook* GetLook(std::int32_t index = -1) const;
  // The first look with an opacity above 0, or -1.
  std::int32_t GetActiveLookIndex() const;
  std::uint32_t GetLookCount() const { return static_cast<std::uint32_t>(m_looks.size()); }
  float GetLookOpacity(std::uint32_t index) const;
  // Sets one look's opacity (one outside 0..1 is ignored); exclusive: every
  // other look's to 0. 0, or E_INVALIDARG for an index outside the look list.
  PXRESULT SetLookOpacity(std::int32_t index, float opacity, bool exclusive);
  virtual PXRESULT SelectLook(std::int32_t index, bool exclusive) { return SetLookOpacity(index, 1.0f, exclusive); }
  // Limits drawing of a look to a region of its own coordinates (an empty
  // region: no limit). E_INVALIDARG when GetLook(index) is null; else 0.
  PXRESULT SetLookRegion(std::int32_t index, const RectRegion& region);
  void ClearLookRegion(std::int32_t index);
  void ClearLookRegions();
  // Look a draws only where look b does not: the whole control minus b's
  // region. E_INVALIDARG when either look is null; else 0.
  PXRESULT SetLookRegionExcluding(std::int32_t a, std::int32_t b);

  // ---- Look overrides and the name (ControlLooks.cpp) ----
  //
  // A look is chosen as GetLook chooses it: an index of the look list, any
  // other (-1) the active look.

  // Puts a bitmap (or a visual part) over the client area of a look; null
  // takes it away. The control is invalidated when index names the active
  // look. 1 when there was nothing to take away; E_FAIL without the look; else 0.
  PXRESULT SetLookPartValue(const RCPtr<LBitmap>& bitmap, std::int32_t resizeType, std::int32_t index,
                            bool replacesClient);
  PXRESULT SetLookPartValue(const RCPtr<LVisualPart>& part, std::int32_t index, bool replacesClient);
  // The part whose colour paints a look's text; nothing is invalidated.
  // E_FAIL without the look, E_INVALIDARG for null; else 0.
  PXRESULT SetLookTextForeground(const RCPtr<LVisualPart>& part, std::int32_t index);
  PXRESULT SetLookReference(const RCPtr<LVisualPart>& part, std::int32_t index) {
    return SetLookTextForeground(part, index);
  }
  // That part of a look; null without the look.
  RCPtr<LVisualPart> GetLookTextForeground(std::int32_t index) const;
  // A control with a parent is renamed through the parent's child list
  // (ChildControlList::RenameChild's result); one without takes the name (0).
  PXRESULT SetName(const WString& name);
  // Gives the control the keyboard focus (MoveFocus forwards); MoveFocus's result.
  virtual PXRESULT SetFocus();

  // ---- Geometry ----

  // The look's client rectangle, or (0, 0, width, height) without a look.
  RectT<double> GetClientRect(std::int32_t lookIndex = -1) const;
  const RectT<double>& GetRect() const { return m_rect; }
  const PointT<double>& GetScrollOffset() const { return m_scrollOffset; }
  // (0, 0, client width, client height) of the active look.
  virtual RectT<double> GetClientSizeRect() const;
  // The visible part of the content: (scroll x, scroll y, client width, client height).
  virtual RectT<double> GetViewRect() const;
  // The control's origin in root-window coordinates.
  PointT<double> GetRootPosition() const;
  // The same origin, found by asking the parent for its own first.
  void GetPositionInRoot(PointT<double>& out) const;
  // A point of other's coordinates in this control's (both root positions
  // rounded to whole pixels first).
  PointT<double> MapPointFrom(const LControl& other, const PointT<double>& point) const;
  // The area of the parent in which this control can be seen, in its own
  // coordinates; (0, 0, width, height) for a top-level control.
  RectT<double> GetParentClipRect() const;
  // Set one axis's (or both axes') position and size specs, or one axis's
  // limits, and lay the control out; 0 when the layout then holds what was
  // given, else 1 (E_INVALIDARG for an axis other than 0 and 1). A change
  // of docking re-sorts the parent's child list, where docking is a key.
  PXRESULT SetLayout(const LayoutPositionSpec& xPosition, const LayoutSizeSpec& xSize,
                     const LayoutPositionSpec& yPosition, const LayoutSizeSpec& ySize);
  PXRESULT SetAxisLayout(std::int32_t axis, const LayoutPositionSpec& position, const LayoutSizeSpec& size);
  PXRESULT SetAxisSizeLimits(std::int32_t axis, const LayoutLimitSpec& minimum, const LayoutLimitSpec& maximum);
  // The size the control takes with its own size specs set to 0 on each
  // axis (its minima and text alone); the specs are put back.
  PointT<double> GetPreferredSize();
  RectT<double> GetContentRect() const { return GetClientSizeRect(); }
  bool IsPointTransparent(const PointT<LONG>& point) const { return IsTransparentAt(point); }
  PointT<double> GetMinSize() { return GetPreferredSize(); }
  // Per axis the absolute maximum, or 0 when the maximum refers to a control.
  PointT<double> GetMaxSize() const;
  // Whether an integer point of the control's own coordinates is inside it.
  virtual bool ContainsPoint(const PointT<LONG>& point) const;
  // Shown and of some size; recursive: every ancestor as well.
  bool IsVisible(bool recursive) const;
  // Computes the rectangle from the layout and stores it (SetRect's
  // result); E_FAIL without a layout, or for a top-level control that has
  // no root window to lay out in.
  PXRESULT UpdateLayout();
  // 1 when nothing changed; else stores it and lays out what depends on it; 0.
  PXRESULT SetRect(const PointT<double>& position, const PointT<double>& size);
  // The parent asks a child to lay itself out again.
  void OnParentLayoutChanged(const PointT<LONG>& parentSize) override;
  // A child's rectangle changed: the control lays itself out again (unless
  // its children are being rebuilt), then OnChildLayoutChanged; 0.
  virtual PXRESULT OnChildSizeChanged(LControl* child);
  virtual void OnChildLayoutChanged(LControl* child) { (void)child; }
  // The box of the children not docked on either axis, rounded; (0, 0, 0,
  // 0) when there is none.
  RectT<LONG> GetChildrenBounds() const;
  // The largest of this control's and its ancestors' (ClipToParent ?
  // minimum : Z_Order).
  std::int32_t GetEffectiveZOrder() const;

  // ---- Value, range, text, font, scrolling ----

  // Stores the position clamped to 0..1 (a NaN is ignored) and, when it
  // changed, calls OnValueChanged; the stored position.
  virtual double SetValue(double position);
  virtual void OnValueChanged() {}
  double GetValue() const { return m_value; }
  // taper 0 linear (any bounds, reversed ones too), 1 logarithmic (both
  // bounds above 0); else E_INVALIDARG and the range stays. 0.
  virtual PXRESULT SetValueRange(double rangeMin, double rangeMax, std::int32_t taper);
  double NormalizedToValue(double position) const;
  // The position of a value, the value clamped to the range first.
  double ValueToNormalized(double value) const;
  // ApplyText with re-layout; 0 when the text changed, 1 when it was equal.
  virtual PXRESULT SetText(const WString& text);
  // Stores the text and hands it to every look; re-lays out a control whose
  // size follows its text. Whether it changed.
  bool ApplyText(const WString& text, bool relayout);
  const WString& GetText() const { return m_text; }
  // An explicit font, handed to the looks and the children inheriting it.
  // E_INVALIDARG for null; 1 when it equals the current font; else 0.
  PXRESULT SetFont(const RCPtr<LFont>& font);
  // A font from a font spec, missing parts from the parent's font (when
  // inheriting) or the application's default font. E_FAIL when there is no
  // font to take them from.
  PXRESULT SetFontSpec(const WString& name, float size, std::int32_t style, bool relative);
  virtual void OnFontChanged() {}
  virtual PXRESULT OnParentFontChanged();
  const RCPtr<LFont>& GetFont() const { return m_font; }
  // Where controls find the application's default font (the skin's), null
  // while there is none. Returns the source set before.
  using DefaultFontSource = RCPtr<LFont> (*)();
  static DefaultFontSource SetDefaultFontSource(DefaultFontSource source);
  // Moves the children by a whole-pixel offset; the stored offset.
  virtual const PointT<double>& SetScrollOffset(const PointT<double>& offset);
  virtual PXRESULT OnParentScrolled(const PointT<double>& oldOffset, const PointT<double>& newOffset);
  virtual void OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
    (void)oldOffset;
    (void)newOffset;
  }
  // Switches clipping to the parent, keeping the ancestors' counts; the stored flag.
  virtual bool SetClipToParent(bool clip);

  // ---- Painting ----

  // Draws the control, its looks, its content hooks and its clipped
  // children in the renderer's current coordinates (the parent's content
  // coordinates), within the update region (window pixels); appends the
  // unclipped controls met to overlays, which the caller draws afterwards
  // with overlayPass set. 0; E_INVALIDARG when the pass does not fit the
  // control (clipped controls in the normal pass, unclipped ones in the
  // overlay pass).
  virtual PXRESULT Draw(LRenderer& renderer, const RectRegion& region, std::vector<RCPtr<LControl>>& overlays,
                        bool overlayPass);
  // Called once per update rectangle, clipped to it: after the looks and
  // before the text and the children; after the children. 0.
  virtual PXRESULT DrawContent(LRenderer& renderer) {
    (void)renderer;
    return S_OK;
  }
  virtual PXRESULT DrawOverlay(LRenderer& renderer) {
    (void)renderer;
    return S_OK;
  }
  // Appends the unclipped controls of the subtree (this one when
  // includeSelf), parents before their descendants, in paint order;
  // visibleOnly skips hidden subtrees. The number appended.
  std::int32_t CollectUnclipped(std::vector<RCPtr<LControl>>& list, bool visibleOnly, bool includeSelf);
  // Adds a rectangle of the control's own coordinates to the root window's
  // update region: clipped by every clipped ancestor when clip is set (an
  // unclipped control ends the clipping). 1 when nothing needs repainting,
  // else 0.
  virtual PXRESULT Invalidate(const RectT<double>& rect, bool clip);
  // The same for a rectangle already in root coordinates (root), q being it
  // in the control's own coordinates.
  virtual PXRESULT InvalidateRectInRoot(const RectT<double>& root, bool clip, const RectT<double>& q);
  // The whole control (0, 0, width, height) with its own clipping.
  PXRESULT InvalidateWhole() { return Invalidate({0, 0, m_rect.width, m_rect.height}, ClipsToParent()); }
  // Every unclipped control of the subtree (this one included) invalidates
  // its whole rectangle.
  void InvalidateUnclipped();
  // Draws a look's text moved back by the scroll offset (a text box).
  void SetScrollsText(bool scrollsText) { m_scrollsText = scrollsText; }

  // ---- Hit testing ----

  // The control under an integer point of the control's own coordinates:
  // this control, a descendant or null. local: the point in the hit
  // control; depth: the effective Z order to beat, and the hit's.
  virtual LControl* HitTest(const PointT<LONG>& point, bool inArea, PointT<LONG>& local, std::int32_t& depth);
  // Every visible look is transparent at the point.
  virtual bool IsTransparentAt(const PointT<LONG>& point) const;
  // The look's colour at the point (0xAARRGGBB), 0x00FFFFFF without the look.
  virtual std::uint32_t GetColorAtPoint(const PointT<LONG>& point, std::int32_t lookIndex) const;
  void SetHitTestExcluded(bool excluded) { m_hitTestExcluded = excluded; }

  const WString& GetName() const { return m_name; }
  LControl* GetParent() const { return m_parent; }
  // The root window of the top-level ancestor.
  LRootWindow* GetRootWindow() const;
  LControl* GetTopLevelControl();
  // The descriptor last applied; null before the first.
  const RCPtr<LControlDescriptor>& GetDescriptor() const { return m_descriptor; }
  // The control's own layout; null before the first descriptor.
  const RCPtr<LLayoutDescriptor>& GetLayout() const { return m_layout; }
  bool IsCreated() const { return m_created; }
  void SetCreated() { m_created = true; }

  // ILayoutControl.
  const LLayoutDescriptor* GetLayoutDescriptor() const override { return m_layout.Get(); }
  ILayoutControl* GetLayoutParent() const override { return m_parent; }
  RectT<double> GetLayoutRect() const override { return m_rect; }
  PointT<double> GetLayoutScrollOffset() const override { return m_scrollOffset; }
  RectT<double> GetLayoutClientRect() const override { return GetClientRect(-1); }
  ILayoutControl* FindLayoutChild(const WString& name) const override { return FindChild(name); }
  std::uint32_t GetLayoutChildCount() const override { return m_children.GetCount(); }
  ILayoutControl* GetLayoutChild(std::uint32_t index) const override { return m_children.GetAt(index).Get(); }
  LLook* GetLayoutLook() const override { return GetLook(-1); }

 protected:
  // The control's member-callback table, made by Initialize.
  const RCPtr<LNotificationHandler<LControl>>& GetHandler() const { return m_handler; }
  // The client rectangle kept by the last BeginRectChange, and whether the
  // change it began is still under way (until EndRectChange).
  const RectT<double>& GetRectBeforeChange() const { return m_rectBeforeChange; }
  bool IsRectChangePending() const { return m_rectChangeDepth > 0; }
  // What a derived control does at the end of a change, run outside one
  // (after a skin or a layout of its own): a change of no rectangle, so
  // that it ends no change that is under way.
  PXRESULT RefreshAfterRectChange() {
    BeginRectChange();
    return EndRectChange();
  }
  // True only while SetScrollOffset runs; true only while one child's
  // OnParentScrolled runs and that child is docked on an axis. For derived
  // controls to read inside those calls.
  bool IsScrolling() const { return m_scrolling; }
  bool IsDockedChildScrolling() const { return m_dockedChildScrolling; }
  // The control's own child list, whose modifiable GetAt hands out the
  // children's slots. Children come and go through SetParent, not here.
  ChildControlList& GetChildList() { return m_children; }

 public:
  bool ClipsToParent() const { return m_layout == nullptr || m_layout->ClipToParent; }

 private:
  bool IsDockedOnBothAxes() const { return m_layout != nullptr && m_layout->XIsDocked && m_layout->YIsDocked; }
  // Draws the children through look index, from pos in the paint order.
  void DrawChildren(LRenderer& renderer, const RectRegion& region, std::vector<RCPtr<LControl>>& overlays,
                    std::int32_t index);

  WString m_name;
  RCPtr<LControlDescriptor> m_descriptor;
  RCPtr<LLayoutDescriptor> m_layout;
  RectT<double> m_rect;
  PointT<double> m_scrollOffset;
  std::int32_t m_unclippedDescendants = 0;
  bool m_hitTestExcluded = false;
  std::vector<RCPtr<LLook>> m_looks;
  std::vector<float> m_lookOpacities;
  LControl* m_parent = nullptr;
  LRootWindow* m_rootWindow = nullptr;
  bool m_created = false;
  bool m_scrollsText = false;
  bool m_notFocusable = true;
  bool m_wantsTab = false;
  bool m_usesParentToolTip = false;
  double m_value = 0;
  double m_rangeMin = 0;
  double m_rangeMax = 0;
  std::int32_t m_taper = 0;
  WString m_text;
  RCPtr<LFont> m_font;
  bool m_fontInheritsFromParent = false;
  bool m_fontSizeIsRelative = false;
  bool m_fontNameInherited = false;
  bool m_fontSizeInherited = false;
  bool m_fontStyleInherited = false;
  float m_fontSizeFactor = 1.0f;
  float m_opacity = 1.0f;
  bool m_layoutSuspended = false;
  RCPtr<LStringTable> m_stringTable;
  RCPtr<LNotificationHandler<LControl>> m_handler;
  RCPtr<LNotificationCenter> m_notificationCenter;
  RCPtr<LGlobalHotKeyManager> m_localHotKeys;
  WString m_toolTipText;
  bool m_toolTipShown = false;
  bool m_hasFocus = false;
  bool m_containsFocus = false;
  bool m_hoverState = false;
  bool m_captureState = false;
  // Rectangle changes under way, the outermost first (BeginRectChange).
  std::int32_t m_rectChangeDepth = 0;
  bool m_scrolling = false;
  std::int32_t m_dragMode = kDragModeNone;
  std::int32_t m_dragFlags = 0;
  bool m_dockedChildScrolling = false;
  RectT<double> m_rectBeforeChange;
  // Conditions, mouse and focus state.
  RCPtr<LConditionsParam> m_conditionsParam = LConditionsParam::Create(0, 0, {0, 0});
  bool m_forcedHover = false;
  HCURSOR m_cursor = nullptr;
  HCURSOR m_previousCursor = nullptr;
  std::uint32_t m_pressedButtons = 0;  // 1 left, 2 middle, 4 right
  std::uint32_t m_dragButtons = 0;
  PointT<double> m_pressPoint;
  PointT<double> m_dragDelta;
  std::int32_t m_dragThreshold = 1;
  std::uint32_t m_moveTime = 0;          // ms, of the current move
  std::uint32_t m_previousMoveTime = 0;  // ms
  std::uint32_t m_pressTime = 0;
  std::uint32_t m_releaseTime = 0;
  bool m_focusScope = false;
  bool m_movingToPressPoint = false;
  bool m_moveInProgress = false;
  // At the start of a left drag: the size, the parent's scroll offset, and
  // the layout's X and Y positions and sizes.
  PointT<double> m_dragStartSize;
  PointT<double> m_dragStartScroll;
  double m_dragStartLayout[4] = {0, 0, 0, 0};
  ChildControlList m_children{*this};

  // Idle ticks, closes, menus, drag motions (ControlIdle.cpp, ControlDrag.cpp).
  struct MoveAnimation {
    bool active = false;
    bool fling = false;
    double lastTick = 0;  // s
    double velocity = 0;  // px/s
    double lower = 0;
    double upper = 0;
    RCPtr<LControl> reference;
  };
  const MoveAnimation& MotionOf(std::int32_t axis) const { return m_motions[axis == 0 ? 0 : 1]; }
  // The handler table, made on first use (before Initialize too).
  LNotificationHandler<LControl>& Handler();
  PXRESULT SubscribeIdle();
  // The idle subscriptions of this control and every control inside, at a
  // window the tree leaves or joins (a child taken out of or put into a
  // list, a top-level control given another root window); the requests
  // stay counted. Joining, a subscription that fails forgets its control's
  // requests, as RegisterIdleHandler does.
  void UnsubscribeIdleTree(LRootWindow& root);
  void SubscribeIdleTree();
  // This control and those inside leave root, the window of the tree they
  // hang in (formerParent: where this control hangs or hung; null for a
  // top-level control): a capture held inside ends, and a focus held
  // inside is dropped along the whole chain. Whether the focus was inside.
  bool DropWindowHolds(LRootWindow& root, LControl* formerParent);
  void StepMoveAnimation(std::int32_t axis);
  std::int32_t m_idleRequests = 0;
  std::vector<RCPtr<LControl>> m_deferredCloses;
  RCPtr<LMenuDescriptor> m_contextMenu;
  MoveAnimation m_motions[2];
  double m_deceleration = 1000.0;  // px/s^2
  double m_dragVelocity[2] = {0, 0};
  RCPtr<LControl> m_dropTarget;
  bool m_dragWasUnclipped = false;
  bool m_dragWasDocked[2] = {false, false};

  // The drag-start snapshot (ControlDrag.cpp): the size and the parent's
  // scroll offset; the layout's absolute position and size.
  void TakeDragStartSize();
  void TakeDragStartLayout();

  // The steps of ApplyDescriptor after the looks are built, in their order
  // (Control.cpp): the descriptor and a copy of its layout taken, the root
  // window's place kept, the visible, enabled and focusable state kept on a
  // re-skin, the skin's font and the label; on a re-skin the children the
  // new skin names taken back, the others closed (whether the focus was in
  // one of them), and a top-level control laid over its window again.
  void TakeDescriptorLayout(const RCPtr<LControlDescriptor>& descriptor);
  void KeepWindowPlacement(bool reskin);
  void KeepStateOnReskin(const LControlDescriptor& descriptor, bool wasVisible, bool wasEnabled);
  void ApplySkinFontAndLabel(const LSkinDescriptor* skin, bool reskin);
  void ReskinChildren(const LControlDescriptor& descriptor, std::vector<RCPtr<LControl>>& saved);
  void ReattachNamedChildren(const LControlDescriptor& descriptor, std::vector<RCPtr<LControl>>& saved);
  bool CloseUnnamedChildren(std::vector<RCPtr<LControl>>& saved, LRootWindow* root);
  void FillWindowClientArea();

  // The steps of DragMoveBy, in their order (ControlDrag.cpp): the limits
  // of the parent's visible area and its edge zones, the smallest size of
  // a dragged edge, the offset kept in its limits, the drag applied to the
  // layout or the content's scrolling, the drop target under the pointer
  // (null when none) with its edge zones, and the edge scrolling.
  struct DragStep;
  void LimitDragToParent(DragStep& step, const PointT<double>& pointer, LControl& parent);
  void LimitDraggedEdges(DragStep& step) const;
  void ClampDragOffset(DragStep& step);
  void MoveLayoutByDrag(const DragStep& step, const LControl* parent);
  void ScrollContentByDrag(const DragStep& step, LControl* parent);
  RCPtr<LControl> TrackDropTarget(DragStep& step, const PointT<double>& at);
  void ScrollAtDragEdges(LControl& target, const DragStep& step);
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LControl, "class PX::LControl");
