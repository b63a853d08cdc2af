// LControl's tree and body: parent, children and root window; the skin
// descriptor applied and the children created from it; the looks with their
// opacity and regions; geometry and layout; value, text and font; the scroll
// offset and clipping; drawing, hit testing and invalidation; the click
// handlers and the notifications received. The rest of the class is in its
// sibling files: ControlConditions.cpp (interactive state, cursor, enabled
// and visible), ControlInput.cpp (mouse input), ControlKeyboard.cpp (focus
// and keys), ControlDrag.cpp (drag modes and scroll motions),
// ControlIdle.cpp (idle ticks, closing, tooltip and context menu) and
// ControlLooks.cpp (run-time changes to what the skin set).
#include "ControlBase/Control.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/FrameworkApp.h"
#include "Application/GlobalHotKeyManager.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlNotificationIds.h"

namespace PX {

namespace {

constexpr const char* kControlSource = "ControlBase\\Control";
// A size change smaller than this moves a control without laying out its children.
constexpr double kSizeEpsilon = 2.220446049250313e-15;

// Yields 0, 1 or 2, the two flags added up: docked in x only gives 1. Sort and DrawChildren group
// the children by these three values, and a control without a layout counts as docked on no axis.
std::int32_t DockedAxes(const LControl& c) {
  const LLayoutDescriptor* l = c.GetLayout().Get();
  return l == nullptr ? 0 : static_cast<std::int32_t>(l->XIsDocked) + static_cast<std::int32_t>(l->YIsDocked);
}

// A control without a layout counts as clipped. Where this returns false the layout therefore
// exists and may be read without a test, as GetEffectiveZOrder does.
bool IsClipped(const LControl& c) { return c.GetLayout() == nullptr || c.GetLayout()->ClipToParent; }

// Blanks at the ends and letter case do not matter: " True " is true. Other text, such as "1",
// "yes" or nothing, is false.
bool FlagIsTrue(const WString& value) { return value.Trim().ToLower() == u"true"; }

// The looks of a descriptor's skin, in its order (null where the list
// holds none); a skin part that cannot be built raises its error.
std::vector<RCPtr<LLook>> MakeLooks(const LControlDescriptor& descriptor) {
  std::vector<RCPtr<LLook>> looks;
  const LSkinDescriptor* skin = descriptor.GetSkin().Get();
  if (skin == nullptr || skin->LookList == nullptr) return looks;
  // Read from the descriptor, not from the control: ApplyDescriptor calls this before the control
  // has taken its new layout.
  const LLayoutDescriptor* skinLayout = descriptor.GetLayout().Get();
  const bool wrap = skinLayout != nullptr && skinLayout->TextOverflowXType == kTextOverflowWrap;
  const LLookList& list = *skin->LookList;
  for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
    const RCPtr<LLookDescriptor>& entry = list.GetAt(i);
    // A null entry keeps its place, so that a look's index here is its index in the descriptor's
    // list and in the control's opacities.
    looks.push_back(entry != nullptr ? LLook::Create(entry.Get(), wrap) : nullptr);
  }
  return looks;
}

LControl::ControlFactorySource g_factorySource = nullptr;
LControl::DefaultFontSource g_defaultFontSource = nullptr;

// The factory and the default font: those of a source set by a test, else
// the application's.
LControlFactory* Factory() {
  // The result is null when there is neither a source nor an application. Callers test for it and
  // then go without a string table or without children.
  if (g_factorySource != nullptr) return g_factorySource();
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetControlFactory().Get() : nullptr;
}

RCPtr<LFont> DefaultFont() {
  if (g_defaultFontSource != nullptr) return g_defaultFontSource();
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetDefaultFont() : nullptr;
}

}  // namespace

// Hands back the source it replaces, so that the caller can put it back afterwards; null returns
// to the application's factory.
LControl::ControlFactorySource LControl::SetControlFactorySource(ControlFactorySource source) {
  return std::exchange(g_factorySource, source);
}

LControlFactory* LControl::GetControlFactory() { return Factory(); }

LControl::DefaultFontSource LControl::SetDefaultFontSource(DefaultFontSource source) {
  return std::exchange(g_defaultFontSource, source);
}

// ---- The child list ----

RCPtr<LControl>& LControl::ChildControlList::GetAt(std::uint32_t index, std::int32_t order) {
  // The order is checked before the index, so an unknown order raises its error even on an empty
  // list.
  if (order != kInsertionOrder && order != kPaintOrder && order != kTabOrder) {
    ThrowError<std::runtime_error>({"PX::LControl::ChildControlList::GetAt", kControlSource, 3296});
  }
  if (index >= m_list.size())
    ThrowError<std::runtime_error>({"PX::LControl::ChildControlList::GetAt", kControlSource, 3276});
  // This is a reference into the vector, which an Add or Remove can make invalid. Loops that call
  // out to handlers copy the pointer first.
  return m_list[SlotOf(index, order)];
}

const RCPtr<LControl>& LControl::ChildControlList::GetAt(std::uint32_t index, std::int32_t order) const {
  if (order != kInsertionOrder && order != kPaintOrder && order != kTabOrder) {
    ThrowError<std::runtime_error>({"PX::LControl::ChildControlList::GetAt", kControlSource, 3324});
  }
  if (index >= m_list.size())
    ThrowError<std::runtime_error>({"PX::LControl::ChildControlList::GetAt", kControlSource, 3304});
  return m_list[SlotOf(index, order)];
}

// The index must already have been checked against the list. The two sorted orders are caches:
// they are rebuilt on the first request after the modification count has moved on, so a run of
// changes costs one sort.
std::size_t LControl::ChildControlList::SlotOf(std::uint32_t index, std::int32_t order) const {
  if (order == kInsertionOrder) return index;
  if (m_sortedAt != m_modificationCount) Sort();
  const std::vector<std::int32_t>& indices = order == kPaintOrder ? m_paintOrder : m_tabOrder;
  return static_cast<std::size_t>(indices[index]);
}

// Const because it only refills the cached orders: both hold indices into the list, which itself
// stays in insertion order.
void LControl::ChildControlList::Sort() const {
  const size_t n = m_list.size();
  m_paintOrder.resize(n);
  m_tabOrder.resize(n);
  for (size_t i = 0; i < n; ++i) m_paintOrder[i] = m_tabOrder[i] = static_cast<std::int32_t>(i);
  auto at = [this](std::int32_t i) -> const LControl& { return *m_list[static_cast<size_t>(i)]; };
  auto z = [](const LControl& c) { return c.GetLayout() != nullptr ? c.GetLayout()->Z_Order : 0; };
  auto tab = [](const LControl& c) { return c.GetLayout() != nullptr ? c.GetLayout()->TabStop : 0; };
  // Clipped children come before unclipped ones, then those docked on fewer axes, then the lower
  // Z_Order; equal ones keep their insertion order. A clipped undocked child with Z_Order 5 is
  // thus painted before a clipped one docked on one axis with Z_Order 1. DrawChildren reads the
  // children as consecutive runs and depends on this sequence.
  std::stable_sort(m_paintOrder.begin(), m_paintOrder.end(), [&](std::int32_t a, std::int32_t b) {
    const LControl& ca = at(a);
    const LControl& cb = at(b);
    if (IsClipped(ca) != IsClipped(cb)) return IsClipped(ca);
    if (DockedAxes(ca) != DockedAxes(cb)) return DockedAxes(ca) < DockedAxes(cb);
    return z(ca) < z(cb);
  });
  std::stable_sort(m_tabOrder.begin(), m_tabOrder.end(),
                   [&](std::int32_t a, std::int32_t b) { return tab(at(a)) < tab(at(b)); });
  m_sortedAt = m_modificationCount;
}

PXRESULT LControl::ChildControlList::Add(const RCPtr<LControl>& child) {
  if (child == nullptr) return E_INVALIDARG;
  // Names are unique within one list. A duplicate is refused here, before a counter or the child
  // has been changed.
  for (auto it = m_list.rbegin(); it != m_list.rend(); ++it) {
    if ((*it)->GetName() == child->GetName()) return E_FAIL;
  }
  // The owner and its ancestors take over what the child brings along. An unclipped child with 2
  // unclipped descendants raises each of their counters by 3.
  for (std::int32_t n = child->m_unclippedDescendants + (IsClipped(*child) ? 0 : 1); n > 0; --n) {
    m_owner.IncrementAncestorCounter();
  }
  // The list owns the child, while the child only points back at its parent. Remove and the
  // parent's destructor therefore clear this pointer.
  child->m_parent = &m_owner;
  m_list.push_back(child);
  ++m_modificationCount;
  // The idle ticks come from the window the control is in.
  if (m_owner.GetRootWindow() != nullptr) child->SubscribeIdleTree();
  return S_OK;
}

// Returns the insertion index the child had, or -1 when the list does not hold it.
std::int32_t LControl::ChildControlList::Remove(LControl* child) {
  for (size_t i = m_list.size(); i-- > 0;) {
    if (m_list[i].Get() != child) continue;
    // Held until the owner has heard of the removal.
    RCPtr<LControl> held = m_list[i];
    // Takes back from the owner and its ancestors what Add put on their counters, by the child's
    // present clipping and count.
    for (std::int32_t n = child->m_unclippedDescendants + (IsClipped(*child) ? 0 : 1); n > 0; --n) {
      m_owner.DecrementAncestorCounter();
    }
    // The window is found through the owner and passed in: once the parent pointer is cleared, the
    // child can no longer reach it.
    if (LRootWindow* root = m_owner.GetRootWindow()) child->UnsubscribeIdleTree(*root);
    child->m_parent = nullptr;
    m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(i));
    ++m_modificationCount;
    // Told last, when the child is already out of the list; the index is the place it had before.
    m_owner.OnChildRemoved(held, static_cast<std::int32_t>(i));
    return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Returns whether the list was empty to begin with. The children leave one by one from the end
// through Remove, so the counters, the idle ticks and OnChildRemoved are served for each.
bool LControl::ChildControlList::RemoveAll() {
  const bool wasEmpty = m_list.empty();
  while (!m_list.empty()) Remove(m_list.back().Get());
  return wasEmpty;
}

// ---- Construction and the tree ----

LControl::LControl(const RCPtr<LControl>& parent, const WString& name) : m_name(name) {
  // No reference to this control may be taken and dropped here: its count
  // is still 0. The parent's list takes the first one.
  // Children closed but not yet gone leave first, as in SetParent.
  if (parent != nullptr) parent->ProcessDeferredCloses();
  // The name is tested first because a refused Add would take and drop the only reference to a
  // control still under construction. With a taken name the control starts without a parent.
  if (parent != nullptr && parent->FindChild(name) == nullptr) parent->m_children.Add(RCPtr<LControl>(this));
  if (LControlFactory* factory = Factory()) m_stringTable = factory->GetStringTable(parent.Get(), name);
}

LControl::~LControl() {
  // The children may outlive their parent when held elsewhere.
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) m_children.GetAt(i)->m_parent = nullptr;
}

// Adds one unclipped control to this control's count and to that of each ancestor. The count
// covers what lies below a control, not the control itself. Drawing, hit testing and invalidation
// read it to decide whether to look for descendants outside a control's own area.
void LControl::IncrementAncestorCounter() {
  for (LControl* c = this; c != nullptr; c = c->m_parent) ++c->m_unclippedDescendants;
}

// Must be matched one for one with the increments. A count too low would make drawing and hit
// testing pass over an unclipped control; one too high would make them search for nothing.
void LControl::DecrementAncestorCounter() {
  for (LControl* c = this; c != nullptr; c = c->m_parent) --c->m_unclippedDescendants;
}

PXRESULT LControl::SetParent(const RCPtr<LControl>& parent) {
  // The value 1 says that nothing changed; it still counts as success, so AddChildControl goes on
  // to apply the descriptor.
  if (parent.Get() == m_parent) return 1;
  // Leaving the old parent's list may drop the last other reference to this control.
  RCPtr<LControl> self(this);
  if (m_parent != nullptr) {
    // Done while the control is still in the tree: afterwards it has no way up to the window whose
    // area must be redrawn.
    InvalidateWhole();
    m_parent->m_children.Remove(this);
  } else if (m_rootWindow != nullptr) {
    // A top-level control leaving its window takes the idle subscriptions
    // of its tree along, as SetRootWindow does; the new parent's list
    // subscribes them where it is.
    const RCPtr<LRootWindow> oldRoot(m_rootWindow);
    UnsubscribeIdleTree(*oldRoot);
    m_rootWindow = nullptr;
  }
  // A parent with a child of this name refuses the control, which then has
  // none. Children closed but not yet gone leave first (a new tooltip takes
  // the name of the one before).
  if (parent != nullptr) {
    parent->ProcessDeferredCloses();
    parent->m_children.Add(self);
  }
  return S_OK;
}

PXRESULT LControl::SetRootWindow(LRootWindow* rootWindow) {
  // Only a control without a parent holds a window itself; the others find it through the top of
  // their tree.
  if (m_parent != nullptr) return E_FAIL;
  if (m_rootWindow != nullptr && m_rootWindow != rootWindow) {
    // Held because the window may lose its last other reference while the idle handlers of the
    // tree are taken away.
    const RCPtr<LRootWindow> oldRoot(m_rootWindow);
    UnsubscribeIdleTree(*oldRoot);
  }
  m_rootWindow = rootWindow;
  if (rootWindow != nullptr) {
    // The title of the window is the text of its top-level control; ApplyText keeps the two equal
    // from here on.
    rootWindow->SetWindowTitle(m_text);
    RegisterIdleHandler();
  }
  return S_OK;
}

// Climbs to the top of the tree, which alone holds the window. Null means that the tree is in no
// window.
LRootWindow* LControl::GetRootWindow() const {
  const LControl* c = this;
  while (c->m_parent != nullptr) c = c->m_parent;
  return c->m_rootWindow;
}

LControl* LControl::GetTopLevelControl() {
  LControl* c = this;
  while (c->m_parent != nullptr) c = c->m_parent;
  return c;
}

PXRESULT LControl::AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor) {
  // Both refusals are relied upon by a re-skin: ReattachNamedChildren passes a null child for a
  // name it did not find, and CloseUnnamedChildren passes a null descriptor. Either leaves the
  // tree as it is.
  if (child == nullptr || descriptor == nullptr) return E_FAIL;
  const PXRESULT result = child->SetParent(RCPtr<LControl>(this));
  if (SUCCEEDED(result)) child->ApplyDescriptor(descriptor);
  return result;
}

// A hook that does nothing here; the child list calls it after a child has left.
void LControl::OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index) {
  (void)child;
  (void)index;
}

// Looks among the direct children only, not further down, and returns null when none has the name.
LControl* LControl::FindChild(const WString& name) const {
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    LControl* child = m_children.GetAt(i).Get();
    if (child->m_name == name) return child;
  }
  return nullptr;
}

// The index counts in the order asked for, so the same child may have different indices in
// insertion, paint and tab order. A control that is not a child gives -1.
std::int32_t LControl::GetChildIndex(const LControl* child, std::int32_t order) const {
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    if (m_children.GetAt(i, order).Get() == child) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Serves both the first skin and a later change of skin, told apart by whether the control is
// already created. The first time it selects look 0 and leaves the children to
// CreateChildControls; on a re-skin it keeps the state and takes the present children back by
// name.
PXRESULT LControl::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  if (descriptor == nullptr) return E_INVALIDARG;
  RCPtr<LControl> self(this);
  // The looks first: a skin part that cannot be built raises its error
  // before anything of the control has changed.
  const std::vector<RCPtr<LLook>> looks = MakeLooks(*descriptor);
  // Children closed but not yet gone leave first, while they are still in
  // the window: the children are let go below until the new skin takes
  // them back, and one closed out of the tree could not hand the window's
  // capture or focus back, which would then stay with it.
  ProcessDeferredCloses();
  const LSkinDescriptor* skin = descriptor->GetSkin().Get();
  const bool reskin = m_created;
  // Read before the new layout replaces the old one. A control without a layout yet counts as
  // visible and enabled.
  const bool wasVisible = m_layout == nullptr || m_layout->IsVisible;
  const bool wasEnabled = m_layout == nullptr || m_layout->IsEnabled;
  // The ancestors count this control by its new layout from here on.
  if (reskin) {
    // On a re-skin this takes the control out of the ancestors' counts and also has the area it
    // drew outside its parent redrawn. Before creation only the count needs correcting.
    SetClipToParent(true);
  } else if (m_parent != nullptr && !IsClipped(*this)) {
    m_parent->DecrementAncestorCounter();
  }
  TakeDescriptorLayout(descriptor);
  if (m_rootWindow != nullptr) KeepWindowPlacement(reskin);
  if (reskin) KeepStateOnReskin(*descriptor, wasVisible, wasEnabled);

  // The opacities are not cleared with the looks: on a re-skin the new look at an index takes over
  // the opacity of the old one there.
  m_looks.clear();
  for (const RCPtr<LLook>& look : looks) AddLook(look);
  ApplySkinFontAndLabel(skin, reskin);
  // Counted again by the new layout; together with the step before TakeDescriptorLayout this keeps
  // the ancestors' counters right whichever way the clipping changed.
  if (m_parent != nullptr && !IsClipped(*this)) m_parent->IncrementAncestorCounter();

  // These references keep the children alive while the list is emptied.
  std::vector<RCPtr<LControl>> saved;
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) saved.push_back(m_children.GetAt(i));
  m_children.RemoveAll();
  // With the rectangle at zero, SetRect sees a change and does its full work even when the new
  // layout gives the same place and size as before.
  m_rect = {};
  UpdateLayout();
  if (!reskin) {
    SelectLook(0, true);
    PrimeConditions();
  } else {
    ReskinChildren(*descriptor, saved);
  }
  return S_OK;
}

// The layout is copied, so that run-time changes such as those of SetAxisLayout or SetClipToParent
// stay with this control and do not alter the descriptor, which others may share.
void LControl::TakeDescriptorLayout(const RCPtr<LControlDescriptor>& descriptor) {
  m_descriptor = descriptor;
  // A descriptor without a layout lays the control out by the defaults.
  m_layout = RCPtr<LLayoutDescriptor>(descriptor->GetLayout() != nullptr
                                          ? new LLayoutDescriptor(*descriptor->GetLayout())
                                          : new LLayoutDescriptor);
}

// Called only for a control that holds a window, after TakeDescriptorLayout has given it a layout.
// Whatever the skin says, such a control is visible.
void LControl::KeepWindowPlacement(bool reskin) {
  m_layout->IsVisible = true;
  if (!reskin) return;
  // The window keeps its place and the control its size, unless the
  // control asks for another rectangle.
  RCPtr<LRootWindow> root(m_rootWindow);
  const RectT<LONG> client = root->GetClientRect();
  RectT<double> rect{static_cast<double>(client.x), static_cast<double>(client.y), m_rect.width, m_rect.height};
  // Only a result of 1 moves the window; with another result it stays where it is.
  if (AdjustWindowRect(rect) == 1) root->SetClientRect(rect.Round());
  LayoutPositionSpec x, y;
  LayoutSizeSpec w, h;
  m_layout->GetAxis(0, x, w);
  m_layout->GetAxis(1, y, h);
  // The new skin's place and size are replaced by absolute numbers with no relative part. With the
  // client area at 100, 50 and a control of 400 by 300, the offsets become 100 and 50 and the
  // sizes 400 and 300.
  x.Abs = rect.x, x.Rel = 0, y.Abs = rect.y, y.Rel = 0;
  w.Abs = rect.width, w.Rel = 0, h.Abs = rect.height, h.Rel = 0;
  m_layout->SetAxis(0, x, w);
  m_layout->SetAxis(1, y, h);
}

void LControl::KeepStateOnReskin(const LControlDescriptor& descriptor, bool wasVisible, bool wasEnabled) {
  // Enabled as before first: showing the control may give it the focus,
  // which a control disabled again afterwards would keep.
  const bool visible = m_layout->IsVisible;
  // The old visibility is put back so that SetVisible meets a real change and does everything that
  // goes with it. The enabled state simply stays as it was; the new skin's is not taken.
  m_layout->IsVisible = wasVisible;
  m_layout->IsEnabled = wasEnabled;
  if (visible != wasVisible) SetVisible(visible);
  WString notFocusable;
  const LStringTable* params = descriptor.GetCreateParams().Get();
  // An explicit NOT_FOCUSABLE decides, even when it is false; without it a negative TabStop makes
  // the control not focusable. ApplyCreateParams follows the same rule.
  SetNotFocusable(params != nullptr && params->GetString(u"NOT_FOCUSABLE", notFocusable) ? FlagIsTrue(notFocusable)
                                                                                        : m_layout->TabStop < 0);
}

void LControl::ApplySkinFontAndLabel(const LSkinDescriptor* skin, bool reskin) {
  if (skin != nullptr) {
    // Both flags must be set before SetFontSpec, which reads them to choose the base font and to
    // tell whether the size is inherited. A descriptor without a skin leaves the font alone.
    m_fontInheritsFromParent = skin->FontInheritsFromParent;
    m_fontSizeIsRelative = skin->FontSizeIsRelative;
    SetFontSpec(skin->FontName, skin->FontSize, skin->FontStyle, skin->FontSizeIsRelative);
  }
  if (!reskin) {
    // No layout is asked for here, since ApplyDescriptor runs one itself a little later. A missing
    // LABEL gives an empty text.
    if (m_stringTable != nullptr) ApplyText(GetString(u"LABEL"), false);
  } else {
    // Applied again, so that the new looks take it.
    const WString text = m_text;
    // ApplyText returns at once when the text is the same. Adding a character makes the stored
    // text differ, and the call then puts the real text back and hands it to the looks.
    m_text = text + WString(u"~");
    ApplyText(text, false);
  }
}

void LControl::ReskinChildren(const LControlDescriptor& descriptor, std::vector<RCPtr<LControl>>& saved) {
  // While this is set, a child that changes size does not lay this control out again; one layout
  // for all of them follows below.
  m_layoutSuspended = true;
  ReattachNamedChildren(descriptor, saved);
  // Found and held before any child is closed, since closing may run code that takes this control
  // out of its window. The focus is moved on only if it is still in the same one.
  const RCPtr<LRootWindow> root(GetRootWindow());
  const bool focusDropped = CloseUnnamedChildren(saved, root.Get());
  m_layoutSuspended = false;
  if (m_children.GetCount() != 0) UpdateLayout();
  // The new layout may have shown or hidden the control (a size of 0).
  UpdateConditions();
  OnLayout();
  // The children have new layouts, and with them perhaps another Z_Order, docking or clipping, on
  // which the sorted orders depend.
  m_children.Touch();
  if (m_parent == nullptr && m_rootWindow != nullptr) FillWindowClientArea();
  InvalidateWhole();
  // The focus was in a child the new skin has not: it goes on as when a
  // focused child is hidden.
  if (focusDropped && GetRootWindow() == root.Get()) MoveFocus(1);
}

void LControl::ReattachNamedChildren(const LControlDescriptor& descriptor, std::vector<RCPtr<LControl>>& saved) {
  // A re-skin keeps the children the new skin names, re-skinned, drops the
  // others and makes none.
  for (std::uint32_t i = 0; i < descriptor.GetChildren().GetCount(); ++i) {
    const RCPtr<LControlDescriptor>& childDescriptor = descriptor.GetChildren().GetAt(i);
    if (childDescriptor == nullptr) continue;
    // Matched by name alone. The children are added back in the new descriptor's sequence, which
    // becomes their insertion order.
    auto found = std::find_if(saved.begin(), saved.end(), [&](const RCPtr<LControl>& c) {
      return c->GetName() == childDescriptor->GetName();
    });
    RCPtr<LControl> child;
    if (found != saved.end()) {
      child = *found;
      // What is left in the list afterwards are the children the new skin does not name;
      // CloseUnnamedChildren deals with those.
      saved.erase(found);
    }
    // The descriptor is applied to the child as well, so the re-skin runs down the whole tree. A
    // null child is refused and nothing is created for it.
    AddChildControl(child, childDescriptor);
  }
}

bool LControl::CloseUnnamedChildren(std::vector<RCPtr<LControl>>& saved, LRootWindow* root) {
  // A class that takes children back without a descriptor may keep them.
  // The others are closed: out of the tree, one could keep the window's
  // focus or capture and its idle ticks.
  bool focusDropped = false;
  for (const RCPtr<LControl>& child : saved) {
    // In this class the null descriptor is refused and the child stays out; a derived class may
    // accept it, which the next test finds out.
    AddChildControl(child, nullptr);
    if (child->m_parent != nullptr || child->m_rootWindow != nullptr) continue;
    // The call stands before the "or" on purpose: each closed child must give up what it holds of
    // the window, even when an earlier one has already reported the focus.
    if (root != nullptr) focusDropped = child->DropWindowHolds(*root, this) || focusDropped;
    child->Close();
  }
  saved.clear();
  return focusDropped;
}

void LControl::FillWindowClientArea() {
  // A top-level control fills its window's client area again.
  LayoutPositionSpec x, y;
  LayoutSizeSpec w, h;
  m_layout->GetAxis(0, x, w);
  m_layout->GetAxis(1, y, h);
  // Both axes start at the client area's origin without an offset and take its full extent,
  // replacing the absolute numbers set by KeepWindowPlacement.
  for (LayoutPositionSpec* p : {&x, &y}) p->Anchor = 0.0f, p->Kind = kPositionToClient, p->Rel = 0.0f, p->Abs = 0.0;
  for (LayoutSizeSpec* z : {&w, &h}) z->Kind = kSizeToClient, z->Rel = 1.0f, z->Abs = 0.0;
  m_layout->SetAxis(0, x, w);
  m_layout->SetAxis(1, y, h);
  UpdateLayout();
}

// A control is shown or hidden; what shows stays or goes.
PXRESULT LControl::CreateChildControls(const RCPtr<LControlDescriptor>& descriptor) {
  // Present children go first; otherwise a second call would meet their names in the list and the
  // new ones would be refused.
  m_children.RemoveAll();
  LControlFactory* factory = Factory();
  if (descriptor != nullptr && factory != nullptr) {
    for (std::uint32_t i = 0; i < descriptor->GetChildren().GetCount(); ++i) {
      const RCPtr<LControlDescriptor>& child = descriptor->GetChildren().GetAt(i);
      if (child == nullptr) continue;
      WString deferred;
      // A child marked DEFER_CREATE is passed over here and does not exist until other code
      // creates it.
      if (child->GetCreateParams() != nullptr && child->GetCreateParams()->GetString(u"DEFER_CREATE", deferred) &&
          FlagIsTrue(deferred)) {
        continue;
      }
      factory->CreateControl(child, RCPtr<LControl>(this));
    }
  }
  // Runs even when no child was made, since the control's own size may depend on what it contains.
  UpdateLayout();
  return S_OK;
}

PXRESULT LControl::ApplyCreateParams() {
  const LStringTable* params = m_descriptor != nullptr ? m_descriptor->GetCreateParams().Get() : nullptr;
  const bool byTabStop = m_layout != nullptr && m_layout->TabStop < 0;
  // Through SetNotFocusable, so that the TabStop's sign follows the flag
  // and the parent's tab order is sorted again.
  if (params == nullptr) {
    SetNotFocusable(byTabStop);
    return S_OK;
  }
  WString value;
  // The number is a position from 0 to 1, not a value in the control's range: SetValue cuts "1.5"
  // down to 1.
  if (params->GetString(u"INITIAL_VALUE", value)) SetValue(value.ToDouble());
  SetNotFocusable(params->GetString(u"NOT_FOCUSABLE", value) ? FlagIsTrue(value) : byTabStop);
  // This and the next flag change only when the parameter is present; without it they keep what
  // they had.
  if (params->GetString(u"USE_PARENT_TOOLTIP", value)) m_usesParentToolTip = FlagIsTrue(value);
  if (params->GetString(u"WANTS_TAB", value)) m_wantsTab = FlagIsTrue(value);
  return S_OK;
}

// ---- Looks ----

PXRESULT LControl::AddLook(const RCPtr<LLook>& look) {
  m_looks.push_back(look);
  // Grown along with the looks so that one index serves both lists. A new entry starts at 0, which
  // means its look is not drawn until its opacity is raised.
  if (m_lookOpacities.size() < m_looks.size()) m_lookOpacities.resize(m_looks.size(), 0.0f);
  if (look != nullptr) look->SetSize(RoundToLong(m_rect.width), RoundToLong(m_rect.height));
  return S_OK;
}

// A valid index returns its look, even a null one. Any other index, commonly -1, means the active
// look: the first with an opacity above 0, else the first that exists, else null.
LLook* LControl::GetLook(std::int32_t index) const {
  if (index >= 0 && static_cast<size_t>(index) < m_looks.size()) return m_looks[static_cast<size_t>(index)].Get();
  const std::int32_t active = GetActiveLookIndex();
  if (active >= 0) return m_looks[static_cast<size_t>(active)].Get();
  for (const RCPtr<LLook>& look : m_looks) {
    if (look != nullptr) return look.Get();
  }
  return nullptr;
}

// During a cross-fade several looks have an opacity above 0; the one with the lowest index counts
// as active.
std::int32_t LControl::GetActiveLookIndex() const {
  for (size_t i = 0; i < m_looks.size(); ++i) {
    if (m_looks[i] != nullptr && m_lookOpacities[i] > 0) return static_cast<std::int32_t>(i);
  }
  return -1;
}

float LControl::GetLookOpacity(std::uint32_t index) const {
  return index < m_lookOpacities.size() ? m_lookOpacities[index] : 0.0f;
}

PXRESULT LControl::SetLookOpacity(std::int32_t index, float opacity, bool exclusive) {
  if (index < 0 || static_cast<size_t>(index) >= m_lookOpacities.size()) return E_INVALIDARG;
  bool changed = false;
  auto set = [&](size_t i, float value) {
    if (m_lookOpacities[i] != value) changed = true;
    m_lookOpacities[i] = value;
  };
  // An opacity outside 0 to 1, or not a number, means "leave this one as it is". With opacities
  // 0.5 and 0.8, the call for index 1 with -1 and exclusive gives 0 and 0.8.
  const float kept = m_lookOpacities[static_cast<size_t>(index)];
  if (exclusive) {
    for (size_t i = 0; i < m_lookOpacities.size(); ++i) {
      if (i != static_cast<size_t>(index)) set(i, 0.0f);
    }
  }
  set(static_cast<size_t>(index), opacity >= 0.0f && opacity <= 1.0f ? opacity : kept);
  // Redrawn only when a stored opacity really changed, so repeated calls with the same values cost
  // nothing.
  if (changed) InvalidateWhole();
  return S_OK;
}

// The region replaces the look's former one. The index goes through GetLook, so one out of range
// acts on the active look.
PXRESULT LControl::SetLookRegion(std::int32_t index, const RectRegion& region) {
  LLook* look = GetLook(index);
  if (look == nullptr) return E_INVALIDARG;
  look->GetClipRegion().Clear();
  look->GetClipRegion().Append(region);
  InvalidateWhole();
  return S_OK;
}

void LControl::ClearLookRegion(std::int32_t index) {
  if (LLook* look = GetLook(index)) look->GetClipRegion().Clear();
}

void LControl::ClearLookRegions() {
  for (const RCPtr<LLook>& look : m_looks) {
    if (look != nullptr) look->GetClipRegion().Clear();
  }
}

// Look a is left showing wherever look b's region is not. If b's region covers the left 10 of a
// control 40 wide, a keeps the columns from 10 to 40. With the same look for both, the whole
// control remains.
PXRESULT LControl::SetLookRegionExcluding(std::int32_t a, std::int32_t b) {
  LLook* lookA = GetLook(a);
  LLook* lookB = GetLook(b);
  if (lookA == nullptr || lookB == nullptr) return E_INVALIDARG;
  RectRegion& region = lookA->GetClipRegion();
  region.Clear();
  // Clamped before the conversion, because turning a double outside the 32-bit range into an
  // integer is undefined. Adding 0.5 rounds: 10.6 gives 11.
  auto whole = [](double v) { return static_cast<std::int32_t>(std::clamp(v + 0.5, -2147483648.0, 2147483647.0)); };
  region.AddRect({0, 0, whole(m_rect.width), whole(m_rect.height)});
  if (lookA != lookB) region.SubtractRegion(lookB->GetClipRegion());
  InvalidateWhole();
  return S_OK;
}

// ---- Geometry ----

RectT<double> LControl::GetClientSizeRect() const {
  const RectT<double> client = GetClientRect(-1);
  return {0, 0, client.width, client.height};
}

// The part of the content now in view, in content coordinates: an offset of 0, 30 with a client
// area of 100 by 50 gives 0, 30, 100, 50.
RectT<double> LControl::GetViewRect() const {
  const RectT<double> client = GetClientRect(-1);
  return {m_scrollOffset.x, m_scrollOffset.y, client.width, client.height};
}

PointT<double> LControl::MapPointFrom(const LControl& other, const PointT<double>& point) const {
  // Both positions are rounded before the subtraction, so the shift is a whole number of pixels.
  // From a control at x 100.4 to one at 30.6, a point at 5 goes to 5 + 100 - 31 = 74.
  const PointT<LONG> theirs = other.GetRootPosition().Round();
  const PointT<LONG> mine = GetRootPosition().Round();
  return {point.x + theirs.x - mine.x, point.y + theirs.y - mine.y};
}

// The parent's whole area, not just its client area, seen from this control. At x 40 in a parent
// whose client area starts at 5 and is scrolled by 20, the control sits at 25, so the rectangle
// begins at -25.
RectT<double> LControl::GetParentClipRect() const {
  if (m_parent == nullptr) return {0, 0, m_rect.width, m_rect.height};
  const RectT<double> client = m_parent->GetClientRect(-1);
  const double px = m_rect.x - m_parent->m_scrollOffset.x + client.x;
  const double py = m_rect.y - m_parent->m_scrollOffset.y + client.y;
  return {-px, -py, m_parent->m_rect.width, m_parent->m_rect.height};
}

PXRESULT LControl::SetAxisLayout(std::int32_t axis, const LayoutPositionSpec& position, const LayoutSizeSpec& size) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  if (m_layout == nullptr) m_layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor);
  LayoutPositionSpec oldPosition;
  LayoutSizeSpec oldSize;
  m_layout->GetAxis(axis, oldPosition, oldSize);
  m_layout->SetAxis(axis, position, size);
  // The parent's paint order sorts by docking, so a change there makes its cached order stale.
  if (oldPosition.Docked != position.Docked && m_parent != nullptr) m_parent->m_children.Touch();
  UpdateLayout();
  LayoutPositionSpec nowPosition;
  LayoutSizeSpec nowSize;
  m_layout->GetAxis(axis, nowPosition, nowSize);
  // Read back after the layout: 0 says the axis still holds what was asked for, 1 that it was
  // altered while the layout ran.
  return nowPosition == position && nowSize == size ? 0 : 1;
}

PXRESULT LControl::SetLayout(const LayoutPositionSpec& xPosition, const LayoutSizeSpec& xSize,
                             const LayoutPositionSpec& yPosition, const LayoutSizeSpec& ySize) {
  if (m_layout == nullptr) m_layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor);
  LayoutPositionSpec oldX, oldY;
  LayoutSizeSpec oldXSize, oldYSize;
  m_layout->GetAxis(0, oldX, oldXSize);
  m_layout->GetAxis(1, oldY, oldYSize);
  // Both axes are set before the one layout, so that nobody sees the control with one new axis and
  // one old, as two calls of SetAxisLayout would show it.
  m_layout->SetAxis(0, xPosition, xSize);
  m_layout->SetAxis(1, yPosition, ySize);
  if ((oldX.Docked != xPosition.Docked || oldY.Docked != yPosition.Docked) && m_parent != nullptr) {
    m_parent->m_children.Touch();
  }
  UpdateLayout();
  LayoutPositionSpec nowX, nowY;
  LayoutSizeSpec nowXSize, nowYSize;
  m_layout->GetAxis(0, nowX, nowXSize);
  m_layout->GetAxis(1, nowY, nowYSize);
  return nowX == xPosition && nowXSize == xSize && nowY == yPosition && nowYSize == ySize ? 0 : 1;
}

PXRESULT LControl::SetAxisSizeLimits(std::int32_t axis, const LayoutLimitSpec& minimum,
                                     const LayoutLimitSpec& maximum) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  if (m_layout == nullptr) m_layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor);
  m_layout->SetAxisLimits(axis, minimum, maximum);
  UpdateLayout();
  LayoutLimitSpec nowMinimum, nowMaximum;
  m_layout->GetAxisLimits(axis, nowMinimum, nowMaximum);
  // As with the axes, 1 reports that the limits read back after the layout differ from those asked
  // for.
  return nowMinimum == minimum && nowMaximum == maximum ? 0 : 1;
}

// Measures by really laying the control out: each axis in turn is set to size itself, its extent
// is read, and the old setting is put back. Children, siblings and a top-level control's window go
// through these changes too, so it is no plain query.
PointT<double> LControl::GetPreferredSize() {
  PointT<double> preferred;
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    if (m_layout == nullptr || FAILED(m_layout->GetAxis(axis, position, size))) return {};
    SetAxisLayout(axis, position, LayoutSizeSpec{kSizeToSelf, size.Name, 0.0f, 0.0});
    (axis == 0 ? preferred.x : preferred.y) = axis == 0 ? m_rect.width : m_rect.height;
    // Put back before the other axis is measured, so the height is taken at the control's normal
    // width and not at its preferred one.
    SetAxisLayout(axis, position, size);
  }
  return preferred;
}

// An axis whose limit refers to a control reports 0 rather than a number.
PointT<double> LControl::GetMaxSize() const {
  if (m_layout == nullptr) return {0, 0};
  return {m_layout->XMaxSizeToControl ? 0.0 : m_layout->XMaxSizeAbs,
          m_layout->YMaxSizeToControl ? 0.0 : m_layout->YMaxSizeAbs};
}

// In the control's own coordinates, and by the look chosen as in GetLook; -1 asks for the active
// one. With no look at all, the whole control is client area.
RectT<double> LControl::GetClientRect(std::int32_t lookIndex) const {
  const LLook* look = GetLook(lookIndex);
  if (look == nullptr) return {0, 0, m_rect.width, m_rect.height};
  return look->GetClientRect().ToDouble();
}

PointT<double> LControl::GetRootPosition() const {
  PointT<double> p{m_rect.x, m_rect.y};
  for (const LControl* a = m_parent; a != nullptr; a = a->m_parent) {
    const RectT<double> client = a->GetClientRect(-1);
    // Each step goes from the parent's content to the parent's own container. A control at 10 in a
    // parent at 50, whose client area starts at 4 and is scrolled by 20, ends up at 10 + 4 - 20 +
    // 50 = 44.
    p.x += client.x - a->m_scrollOffset.x + a->m_rect.x;
    p.y += client.y - a->m_scrollOffset.y + a->m_rect.y;
  }
  return p;
}

// The same sum as in GetRootPosition, built from the top of the tree downwards by recursion.
void LControl::GetPositionInRoot(PointT<double>& out) const {
  if (m_parent == nullptr) {
    out = {m_rect.x, m_rect.y};
    return;
  }
  m_parent->GetPositionInRoot(out);
  const RectT<double> client = m_parent->GetClientRect(-1);
  out.x += client.x - m_parent->m_scrollOffset.x + m_rect.x;
  out.y += client.y - m_parent->m_scrollOffset.y + m_rect.y;
}

bool LControl::ContainsPoint(const PointT<LONG>& point) const {
  // The point is relative to the rounded position, which is added back before the test against the
  // exact rectangle. At x 9.6 and width 20, point 0 becomes 10 and is inside, while point 20
  // becomes 30 and is past the edge at 29.6.
  const double qx = static_cast<double>(point.x) + RoundToLong(m_rect.x);
  const double qy = static_cast<double>(point.y) + RoundToLong(m_rect.y);
  return m_rect.x <= qx && qx < m_rect.x + m_rect.width && m_rect.y <= qy && qy < m_rect.y + m_rect.height;
}

bool LControl::IsVisible(bool recursive) const {
  for (const LControl* c = this; c != nullptr; c = recursive ? c->m_parent : nullptr) {
    // A control without a layout, or with no extent on either axis, is not visible. The negated
    // comparison also catches an extent that is not a number.
    if (c->m_layout == nullptr || !c->m_layout->IsVisible || !(c->m_rect.width > 0) || !(c->m_rect.height > 0)) {
      return false;
    }
  }
  return true;
}

// Passes on the result of SetRect: 1 when nothing moved and S_OK when something did, or E_FAIL
// when there is nothing to lay out by. The sibling loop in SetRect depends on this difference.
PXRESULT LControl::UpdateLayout() {
  if (m_layout == nullptr) return E_FAIL;
  RectT<double> r;
  if (m_parent != nullptr) {
    ControlLayout::ComputeRect(m_layout.Get(), m_parent, {}, {}, {}, r);
  } else {
    // A top-level control is laid out in a root window's client area: its
    // own, else the active one, else the first.
    if (m_created && m_rootWindow == nullptr) return E_FAIL;
    RCPtr<LRootWindow> root(m_rootWindow);
    if (root == nullptr && TheFrameworkApp != nullptr) root = TheFrameworkApp->GetActiveRootWindow();
    if (root == nullptr && TheFrameworkApp != nullptr) root = TheFrameworkApp->GetRootWindow(0);
    if (root == nullptr) return E_FAIL;
    PointT<LONG> origin{0, 0};
    // The client area's origin on the screen, used to turn the work area and the mouse into client
    // coordinates: with the origin at 200, 100 a mouse at 250, 130 becomes 50, 30.
    if (IWindowOSServices* os = root->GetOSWindow()) os->ClientToScreen(origin, {0, 0});
    const RectT<LONG> work = TheFrameworkApp != nullptr ? TheFrameworkApp->GetWorkArea() : RectT<LONG>{};
    const PointT<LONG> mouse = TheFrameworkApp != nullptr ? TheFrameworkApp->GetMousePosition() : PointT<LONG>{};
    const PointT<LONG> client = root->GetClientSize();
    ControlLayout::ComputeRect(m_layout.Get(), nullptr,
                               {-static_cast<double>(origin.x), -static_cast<double>(origin.y),
                                static_cast<double>(work.width), static_cast<double>(work.height)},
                               {static_cast<double>(client.x), static_cast<double>(client.y)},
                               {static_cast<double>(mouse.x) - origin.x, static_cast<double>(mouse.y) - origin.y}, r);
  }
  PointT<double> position{r.x, r.y};
  PointT<double> size{r.width, r.height};
  // The minimum is applied first and the maximum to its outcome; swapping the two would change the
  // result where the limits contradict each other.
  ControlLayout::ApplyMinimumSize(*this, position, size);
  ControlLayout::ApplyMaximumSize(*this, position, size);
  RectT<double> rect{position.x, position.y, size.x, size.y};
  rect.Normalize();
  return SetRect({rect.x, rect.y}, {rect.width, rect.height});
}

PXRESULT LControl::SetRect(const PointT<double>& position, const PointT<double>& size) {
  // This exact comparison ends the mutual calls between parent, children and siblings: a layout
  // that arrives at the same rectangle goes no further.
  if (position.x == m_rect.x && position.y == m_rect.y && size.x == m_rect.width && size.y == m_rect.height) {
    return 1;
  }
  // Children, siblings and handlers called below may let go of this control.
  RCPtr<LControl> self(this);
  BeginRectChange();
  // The change's mark is given back on every way out: an exception from a
  // child's re-layout or a handler must not leave the change under way
  // (a scroll view would never lay its bars out again). That way skips the
  // end's refresh, which could throw in turn.
  struct PendingChange {
    std::int32_t& depth;
    bool ended = false;
    ~PendingChange() {
      if (!ended && depth > 0) --depth;
    }
  } pending{m_rectChangeDepth};
  // Worked out before the new rectangle is stored. A mere move leaves the children alone, because
  // their positions are relative to this control.
  const bool sizeChanged =
      std::fabs(size.x - m_rect.width) >= kSizeEpsilon || std::fabs(size.y - m_rect.height) >= kSizeEpsilon;
  // Has the old area redrawn while the rectangle still describes it; the same two calls at the end
  // do so for the new one.
  InvalidateWhole();
  if (m_unclippedDescendants > 0) InvalidateUnclipped();
  m_rect = {position.x, position.y, size.x, size.y};
  const PointT<LONG> rounded{RoundToLong(size.x), RoundToLong(size.y)};
  // The looks are resized before the children are laid out, because the client area the children
  // are placed in comes from a look.
  for (const RCPtr<LLook>& look : m_looks) {
    if (look != nullptr) look->SetSize(rounded.x, rounded.y);
  }
  if (sizeChanged && !m_layoutSuspended) {
    // Releases the suspension when the block is left, also by an exception; otherwise this control
    // would no longer react to its children's sizes.
    struct SuspendedLayout {
      bool& suspended;
      ~SuspendedLayout() { suspended = false; }
    } suspendedLayout{m_layoutSuspended = true};
    for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
      // Held, and the count read anew each round, because a child's layout may add or remove
      // children.
      RCPtr<LControl> child = m_children.GetAt(i);
      child->OnParentLayoutChanged(rounded);
    }
    // Takes in what the children's new sizes mean for this control. The suspension is still on, so
    // a further change of size here does not lay the children out once more.
    UpdateLayout();
  }
  if (m_parent != nullptr) {
    RCPtr<LControl> parent(m_parent);
    // This is -1, which keeps the loop from running, when the parent's list does not hold this
    // control.
    const std::int32_t index = parent->GetChildIndex(this);
    // The siblings after this one, until one moves: its own SetRect goes on.
    for (std::uint32_t i = static_cast<std::uint32_t>(index + 1); index >= 0 && i < parent->m_children.GetCount();
         ++i) {
      RCPtr<LControl> sibling = parent->m_children.GetAt(i);
      if (sibling->UpdateLayout() != 1) break;
    }
    parent->OnChildSizeChanged(this);
  } else if (m_rootWindow != nullptr) {
    // The window's client area follows its top-level control.
    RCPtr<LRootWindow> root(m_rootWindow);
    // The rectangle's corner is turned into screen coordinates for the window; without an OS
    // window it stays at 0, 0.
    PointT<LONG> screen{0, 0};
    const RectT<LONG> r = m_rect.Round();
    if (IWindowOSServices* os = root->GetOSWindow()) os->ClientToScreen(screen, {r.x, r.y});
    root->SetClientRect({screen.x, screen.y, r.width, r.height});
  }
  // A control of no size cannot keep the focus.
  if ((!(m_rect.width > 0) || !(m_rect.height > 0)) && (m_hasFocus || m_containsFocus) && m_parent != nullptr) {
    RCPtr<LControl> parent(m_parent);
    parent->MoveFocus(1);
  }
  InvalidateWhole();
  if (m_unclippedDescendants > 0) InvalidateUnclipped();
  // Set before EndRectChange, which lowers the depth itself; otherwise the guard would lower it a
  // second time.
  pending.ended = true;
  EndRectChange();
  return S_OK;
}

void LControl::OnParentLayoutChanged(const PointT<LONG>& parentSize) {
  (void)parentSize;
  UpdateLayout();
}

PXRESULT LControl::OnChildSizeChanged(LControl* child) {
  // Skipped while the children are being laid out one after another, since the caller runs one
  // layout at the end. The notice below goes out either way.
  if (!m_layoutSuspended) UpdateLayout();
  OnChildLayoutChanged(child);
  return S_OK;
}

RectT<LONG> LControl::GetChildrenBounds() const {
  // Kept in 64 bits so that a position plus an extent cannot overflow. Children at 10, 10 of 20 by
  // 20 and at 50, 5 of 10 by 10 give the edges 10, 5, 60 and 30, hence a box at 10, 5 of 50 by 25.
  std::int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  bool any = false;
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
    const LControl& child = *m_children.GetAt(i);
    // Docked children are left out of the box, on whichever axis they are docked.
    if (DockedAxes(child) != 0) continue;
    const RectT<LONG> r = child.m_rect.Round();
    left = std::min<std::int64_t>(left, r.x);
    top = std::min<std::int64_t>(top, r.y);
    right = std::max<std::int64_t>(right, std::int64_t{r.x} + r.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{r.y} + r.height);
    any = true;
  }
  // No undocked child: an empty box, not a span of the whole 32-bit range.
  if (!any) return {};
  auto narrow = [](std::int64_t v) { return static_cast<LONG>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); };
  return {narrow(left), narrow(top), narrow(right - left), narrow(bottom - top)};
}

// The highest Z_Order among this control and its ancestors that are not clipped, or INT32_MIN when
// all of them are. A clipped control inside an unclipped one with Z_Order 3 gets 3. HitTest uses
// the minimum as the sign of a control painted in the ordinary pass.
std::int32_t LControl::GetEffectiveZOrder() const {
  std::int32_t z = INT32_MIN;
  for (const LControl* c = this; c != nullptr; c = c->m_parent) {
    z = std::max(z, IsClipped(*c) ? INT32_MIN : c->m_layout->Z_Order);
  }
  return z;
}

// ---- Value, range, text, font, scrolling ----

double LControl::SetValue(double position) {
  // Not a position at all: kept out rather than stored.
  if (std::isnan(position)) return m_value;
  // The position runs from 0 to 1 whatever the range is; 1.2 is stored as 1. An unchanged position
  // tells nobody.
  const double x = std::clamp(position, 0.0, 1.0);
  if (x == m_value) return m_value;
  m_value = x;
  // The hook runs before the subscribers are told, and the notification is built from the value as
  // the hook left it.
  OnValueChanged();
  Notify(LNotification::Create(kNidValueChange,
                               RCPtr<LRefCountedObject>(LValueParam::Create(m_value, NormalizedToValue(m_value)))));
  return m_value;
}

PXRESULT LControl::SetValueRange(double rangeMin, double rangeMax, std::int32_t taper) {
  // Taper 0 is linear and 1 logarithmic. The latter needs both ends above 0, because their ratio
  // and its logarithm are taken. The lower end need not be the smaller one.
  if (taper != 0 && !(taper == 1 && rangeMin > 0 && rangeMax > 0)) return E_INVALIDARG;
  m_rangeMin = rangeMin;
  m_rangeMax = rangeMax;
  m_taper = taper;
  return S_OK;
}

double LControl::NormalizedToValue(double position) const {
  // Equal steps of the position multiply the value by equal factors. For a range of 20 to 20000,
  // position 0.5 gives about 632, where the linear form would give 10010.
  if (m_taper == 1) return m_rangeMin * std::pow(m_rangeMax / m_rangeMin, position);
  return m_rangeMin + (m_rangeMax - m_rangeMin) * position;
}

double LControl::ValueToNormalized(double value) const {
  // Limited by the smaller and larger end, so a reversed range works too: from 10 down to 0, the
  // value 4 gives (4 - 10) / (0 - 10) = 0.6.
  double v = std::min(value, std::max(m_rangeMin, m_rangeMax));
  v = std::max(v, std::min(m_rangeMin, m_rangeMax));
  // Equal ends would divide by zero in both forms below.
  if (m_rangeMin == m_rangeMax) return 0;
  if (m_taper == 1) return std::log(v / m_rangeMin) / std::log(m_rangeMax / m_rangeMin);
  return (v - m_rangeMin) / (m_rangeMax - m_rangeMin);
}

PXRESULT LControl::SetText(const WString& text) { return ApplyText(text, true) ? 0 : 1; }

// Returns whether the text changed, which SetText turns into 0 for changed and 1 for the same.
// Callers that lay the control out themselves pass false for the layout.
bool LControl::ApplyText(const WString& text, bool relayout) {
  if (text == m_text) return false;
  if (m_parent == nullptr && m_rootWindow != nullptr) m_rootWindow->SetWindowTitle(text);
  m_text = text;
  for (size_t i = m_looks.size(); i-- > 0;) {
    if (m_looks[i] != nullptr) m_looks[i]->SetText(text);
  }
  // A new layout is needed only if, on one of the axes, the text is not simply cut off and the
  // minimum size does not refer to a control.
  if (relayout && m_layout != nullptr &&
      ((m_layout->TextOverflowXType != kTextOverflowClip && !m_layout->XMinSizeToControl) ||
       (m_layout->TextOverflowYType != kTextOverflowClip && !m_layout->YMinSizeToControl))) {
    UpdateLayout();
  }
  InvalidateWhole();
  return true;
}

PXRESULT LControl::SetFont(const RCPtr<LFont>& font) {
  if (font == nullptr) return E_INVALIDARG;
  // The looks take the font even when it equals the present one, since looks added by a new skin
  // have not been given it yet.
  for (size_t i = m_looks.size(); i-- > 0;) {
    if (m_looks[i] != nullptr) m_looks[i]->SetFont(font);
  }
  if (m_font != nullptr && (m_font.Get() == font.Get() || *m_font == *font)) return 1;
  m_font = font;
  // A font set directly inherits nothing. SetFontSpec sets these flags after this call, so the
  // order there matters.
  m_fontNameInherited = m_fontSizeInherited = m_fontStyleInherited = false;
  OnFontChanged();
  // Told after the font is stored, because a child that inherits reads it from here in
  // SetFontSpec.
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
    RCPtr<LControl> child = m_children.GetAt(i);
    child->OnParentFontChanged();
  }
  UpdateLayout();
  InvalidateWhole();
  return S_OK;
}

// Each part can be inherited on its own: an empty name, a size not above 0 and a style of -1 take
// the base font's. The base is the parent's font if the control inherits, else the default.
PXRESULT LControl::SetFontSpec(const WString& name, float size, std::int32_t style, bool relative) {
  RCPtr<LFont> base = m_fontInheritsFromParent && m_parent != nullptr ? m_parent->m_font
                                                                   : DefaultFont();
  // Nothing to take the missing parts from: no font rather than a guess.
  if (base == nullptr) return E_FAIL;
  const bool nameInherited = name.IsEmpty();
  const bool sizeInherited = !(size > 0) || m_fontSizeIsRelative;
  const bool styleInherited = style == -1;
  const float factor = relative && size > 0 ? size : 1.0f;
  const WString face = nameInherited ? base->GetFaceName() : name;
  // A relative size is a factor on the base font: 1.5 on a base of 10 gives 15. An absolute 12
  // stays 12.
  const float points = sizeInherited ? base->GetSize() * factor : size;
  const std::int32_t fontStyle = styleInherited ? base->GetStyle() : style;
  RCPtr<LFont> font = base->Matches(face, points, fontStyle) ? base : LFont::Create(face, points, fontStyle);
  if (font == nullptr) return E_FAIL;
  const PXRESULT result = SetFont(font);
  // Also true when SetFont returns 1 for an equal font; what is inherited may have changed even
  // so.
  if (SUCCEEDED(result)) {
    m_fontNameInherited = nameInherited;
    m_fontSizeInherited = sizeInherited;
    m_fontStyleInherited = styleInherited;
    m_fontSizeIsRelative = relative;
    m_fontSizeFactor = factor;
  }
  return result;
}

PXRESULT LControl::OnParentFontChanged() {
  if (!m_fontInheritsFromParent || !(m_fontNameInherited || m_fontSizeInherited || m_fontStyleInherited)) {
    return S_OK;
  }
  const bool relativeSize = m_fontSizeInherited && m_fontSizeIsRelative;
  // Inherited parts are passed as empty, 0 and -1, or as the stored factor, and the others as they
  // are now. With a factor of 1.5 and a parent going from 10 to 12, the size goes from 15 to 18.
  // SetFont then tells this control's own children, so the change runs down the tree.
  SetFontSpec(m_fontNameInherited || m_font == nullptr ? WString() : m_font->GetFaceName(),
              m_fontSizeInherited ? (m_fontSizeIsRelative ? m_fontSizeFactor : 0.0f)
                                  : (m_font != nullptr ? m_font->GetSize() : 0.0f),
              m_fontStyleInherited || m_font == nullptr ? -1 : m_font->GetStyle(), relativeSize);
  return S_OK;
}

const PointT<double>& LControl::SetScrollOffset(const PointT<double>& offset) {
  // A scroll started from inside another (a subscriber scrolling again)
  // leaves the flags as the outer call has them.
  const bool wasScrolling = m_scrolling;
  m_scrolling = true;
  const PointT<double> rounded{ControlLayout::Round(offset.x), ControlLayout::Round(offset.y)};
  // Compared after rounding, so a shift too small to change the rounded offset moves nothing and
  // tells nobody.
  if (rounded.x == m_scrollOffset.x && rounded.y == m_scrollOffset.y) {
    m_scrolling = wasScrolling;
    return m_scrollOffset;
  }
  RCPtr<LControl> self(this);
  // Unclipped descendants may be drawn outside this control, where its own redraw does not reach;
  // their old places are marked before the offset changes.
  if (m_unclippedDescendants > 0) InvalidateUnclipped();
  const PointT<double> old = m_scrollOffset;
  m_scrollOffset = rounded;
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
    RCPtr<LControl> child = m_children.GetAt(i);
    const bool wasDocked = m_dockedChildScrolling;
    // Tells, during the call below, whether the child being informed is docked. The earlier value
    // is put back in case one scroll runs inside another.
    m_dockedChildScrolling =
        child->m_layout != nullptr && (child->m_layout->XIsDocked || child->m_layout->YIsDocked);
    child->OnParentScrolled(old, rounded);
    m_dockedChildScrolling = wasDocked;
  }
  InvalidateWhole();
  OnScrollOffsetChanged(old, rounded);
  Notify(LNotification::Create(kNidScrollOffsetChange));
  // Content that moved under a still pointer takes the hover.
  if (LRootWindow* root = GetRootWindow()) {
    RCPtr<LRootWindow> held(root);
    const PointT<LONG> pointer = root->GetMousePosition();
    if (root->GetContentControl() != nullptr) {
      const PointT<LONG> mine = GetRootPosition().Round();
      const double x = static_cast<double>(pointer.x) - mine.x;
      const double y = static_cast<double>(pointer.y) - mine.y;
      // Only when the pointer is over this control can its scrolling have put something else
      // beneath it.
      if (0 <= x && x < RoundToLong(m_rect.width) && 0 <= y && y < RoundToLong(m_rect.height)) {
        PointT<LONG> local;
        // Called for what the window does with the hit; the control found and the local point are
        // not used.
        root->HitTest(pointer, local, true);
      }
    }
  }
  m_scrolling = wasScrolling;
  return m_scrollOffset;
}

PXRESULT LControl::OnParentScrolled(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  (void)oldOffset;
  (void)newOffset;
  // Only a docked child needs a new layout. The others keep their rectangles, as the offset is
  // subtracted wherever positions are worked out.
  if (m_layout != nullptr && (m_layout->XIsDocked || m_layout->YIsDocked)) UpdateLayout();
  return S_OK;
}

bool LControl::SetClipToParent(bool clip) {
  if (m_layout == nullptr) m_layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor);
  if (m_layout->ClipToParent == clip) return clip;
  // Erase what was drawn outside the parent.
  if (clip) InvalidateWhole();
  // The redraw is asked for while the control is unclipped, before the change when clipping begins
  // and after it when clipping ends, because only then does it reach beyond the parent.
  m_layout->ClipToParent = clip;
  if (m_parent != nullptr) {
    // Clipping is the first key of the paint order, and the ancestors' counts must follow it as
    // well.
    m_parent->m_children.Touch();
    if (clip) {
      m_parent->DecrementAncestorCounter();
    } else {
      m_parent->IncrementAncestorCounter();
    }
  }
  if (!clip) InvalidateWhole();
  return clip;
}

// ---- Painting ----

namespace {

// Extents at or below this draw nothing.
constexpr double kTinyExtent = 2.220446049250313e-16;

// Gives StateOf something to refer to when the renderer has no current context.
RenderState g_noState;

RenderState& StateOf(LRenderer& renderer) {
  LRenderContextInfo* context = renderer.GetCurrentContext();
  return context != nullptr ? context->GetState() : g_noState;
}

// Areas that only share an edge do not overlap: 0 to 10 and 10 to 20 have nothing in common.
bool Overlaps(const RectT<double>& a, const RectT<double>& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Pushes one render state for its scope.
class ScopedState {
 public:
  // Each constructor pushes exactly one state and the destructor pops one, so nested scopes undo
  // themselves in reverse order on every way out.
  explicit ScopedState(LRenderer& renderer) : m_renderer(renderer) { m_renderer.PushState(); }
  ScopedState(LRenderer& renderer, const RectT<double>& origin, const RectT<double>& clip) : m_renderer(renderer) {
    m_renderer.PushClip(origin, clip, nullptr, true);
  }
  ScopedState(LRenderer& renderer, const PointT<double>& translation) : m_renderer(renderer) {
    m_renderer.PushTranslation(translation);
  }
  ~ScopedState() { m_renderer.PopState(); }
  // A copy would pop the same state a second time.
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;

 private:
  LRenderer& m_renderer;
};

}  // namespace

// Appends the unclipped controls of this branch in paint order, each before its own descendants,
// and returns how many were added. With visibleOnly a hidden control ends the search for
// everything below it.
std::int32_t LControl::CollectUnclipped(std::vector<RCPtr<LControl>>& list, bool visibleOnly, bool includeSelf) {
  const bool visible = IsVisible(false);
  if (visibleOnly && !visible) return 0;
  std::int32_t added = 0;
  if (includeSelf && !IsClipped(*this)) {
    list.emplace_back(this);
    ++added;
  }
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
    added += m_children.GetAt(i, kPaintOrder)->CollectUnclipped(list, visibleOnly, true);
  }
  return added;
}

// A control is drawn in one of two passes: clipped ones within their parents, unclipped ones
// afterwards as overlays. The unclipped controls met on the way are put in the list for the
// caller, not drawn here.
PXRESULT LControl::Draw(LRenderer& renderer, const RectRegion& region, std::vector<RCPtr<LControl>>& overlays,
                        bool overlayPass) {
  if (IsClipped(*this) == overlayPass) return E_INVALIDARG;
  if (!IsVisible(false)) return S_OK;
  RectT<double> v = m_rect;
  // An overlay is not cut to the clip in force, since it may reach beyond its parent.
  if (!overlayPass) RectT<double>::Intersect(v, v, StateOf(renderer).clip);
  if (!(v.width > kTinyExtent) || !(v.height > kTinyExtent)) {
    // Nothing of this control shows, but an unclipped descendant may lie outside it and still has
    // to be drawn.
    if (m_unclippedDescendants > 0) CollectUnclipped(overlays, true, false);
    return S_OK;
  }
  ScopedState own(renderer, m_rect.Round().ToDouble(), v);
  // Opacities multiply down the tree: a control at 0.5 inside one at 0.5 is drawn at 0.25. The
  // scope above restores the former value.
  StateOf(renderer).opacity *= m_opacity;
  const RectT<double> whole{0, 0, m_rect.width, m_rect.height};
  if (!region.IntersectsRectD(whole, StateOf(renderer).translation.x, StateOf(renderer).translation.y)) {
    if (m_unclippedDescendants > 0) CollectUnclipped(overlays, true, false);
    return S_OK;
  }
  auto eachLook = [&](auto&& draw) {
    for (size_t i = 0; i < m_looks.size(); ++i) {
      if (m_looks[i] == nullptr || !(m_lookOpacities[i] > 0)) continue;
      ScopedState look(renderer);
      StateOf(renderer).opacity *= m_lookOpacities[i];
      draw(*m_looks[i]);
    }
  };
  // All looks draw their client part before any draws the rest, so during a cross-fade one look's
  // client part does not cover another's frame.
  eachLook([&](LLook& look) { look.DrawClient(renderer, region); });
  eachLook([&](LLook& look) { look.Draw(renderer, region); });
  auto eachUpdateRect = [&](PXRESULT (LControl::*hook)(LRenderer&)) {
    const RectT<double> clip = StateOf(renderer).clip;
    const PointT<double> t = StateOf(renderer).translation;
    for (const RegionNode* node = region.GetFirstNode(); node != nullptr; node = node->next) {
      // The region is in the renderer's untranslated coordinates and is brought into the control's
      // own: a piece from 100 to 150 under a translation of 90 starts at 10 and is 50 wide.
      RectT<double> r{node->left - t.x, node->top - t.y, static_cast<double>(node->right) - node->left,
                      static_cast<double>(node->bottom) - node->top};
      RectT<double>::Intersect(r, r, clip);
      if (!(r.width > kTinyExtent) || !(r.height > kTinyExtent)) continue;
      ScopedState piece(renderer, whole, r);
      (this->*hook)(renderer);
    }
  };
  // Drawn above the looks and below the labels and the children; DrawOverlay further down comes
  // above the children.
  eachUpdateRect(&LControl::DrawContent);
  // Label and children are drawn once for each look in view, at that look's opacity and in its
  // client area, so they fade together with it. A null look with an opacity still has the children
  // drawn.
  for (size_t i = 0; i < m_looks.size(); ++i) {
    if (!(m_lookOpacities[i] > 0)) continue;
    ScopedState look(renderer);
    StateOf(renderer).opacity *= m_lookOpacities[i];
    if (m_looks[i] != nullptr) {
      m_looks[i]->DrawLabelText(renderer, region, m_scrollsText ? m_scrollOffset : PointT<double>{0, 0});
    }
    if (m_children.GetCount() != 0) DrawChildren(renderer, region, overlays, static_cast<std::int32_t>(i));
  }
  eachUpdateRect(&LControl::DrawOverlay);
  // Only the direct children are queued; what is unclipped further down is queued when its own
  // parent is drawn or passed over.
  for (std::uint32_t i = 0; i < m_children.GetCount(); ++i) {
    const RCPtr<LControl>& child = m_children.GetAt(i, kPaintOrder);
    if (child->IsVisible(false) && !IsClipped(*child)) overlays.push_back(child);
  }
  return S_OK;
}

void LControl::DrawChildren(LRenderer& renderer, const RectRegion& region, std::vector<RCPtr<LControl>>& overlays,
                            std::int32_t index) {
  const RectT<LONG> c = GetClientRect(index).Round();
  const RectT<double> client = c.ToDouble();
  // The origin moves back by the scroll offset and the extent grows by as much, so the far edge
  // stays put: a client area at 5 of width 100, scrolled by 20, gives an origin at -15 of width
  // 120, still ending at 105.
  const RectT<double> origin{client.x - m_scrollOffset.x, client.y - m_scrollOffset.y,
                             client.width + m_scrollOffset.x, client.height + m_scrollOffset.y};
  const std::uint32_t n = m_children.GetCount();
  // One cursor runs through the paint order, in which the three groups of clipped children follow
  // one another. The unclipped ones come last and stop it.
  std::uint32_t pos = 0;
  // Clipped children docked on no axis, then on one: inside the client area.
  for (std::int32_t docked = 0; docked < 2 && pos < n; ++docked) {
    const std::uint32_t first = pos;
    while (pos < n) {
      const LControl& child = *m_children.GetAt(pos, kPaintOrder);
      if (!IsClipped(child) || DockedAxes(child) != docked) break;
      ++pos;
    }
    if (client.width > kTinyExtent && client.height > kTinyExtent && Overlaps(client, StateOf(renderer).clip)) {
      ScopedState clip(renderer, origin, client);
      for (std::uint32_t i = first; i < pos; ++i) m_children.GetAt(i, kPaintOrder)->Draw(renderer, region, overlays, false);
    } else {
      for (std::uint32_t i = first; i < pos; ++i) {
        const RCPtr<LControl>& child = m_children.GetAt(i, kPaintOrder);
        // The client area is out of view, so these children are not drawn, but their unclipped
        // descendants may still show elsewhere.
        if (child->m_unclippedDescendants > 0) child->CollectUnclipped(overlays, true, false);
      }
    }
  }
  // Clipped children docked on both axes: over the whole control, unmoved by scrolling.
  if (pos < n) {
    // Only the origin is shifted here; the children are not cut to the client area as those above
    // are.
    ScopedState moved(renderer, PointT<double>{client.x - m_scrollOffset.x, client.y - m_scrollOffset.y});
    while (pos < n) {
      const RCPtr<LControl>& child = m_children.GetAt(pos, kPaintOrder);
      if (!IsClipped(*child) || DockedAxes(*child) != 2) break;
      child->Draw(renderer, region, overlays, false);
      ++pos;
    }
  }
}

// ---- Hit testing ----

LControl* LControl::HitTest(const PointT<LONG>& point, bool inArea, PointT<LONG>& local, std::int32_t& depth) {
  // The point is relative to this control's rounded position, and the result is given relative to
  // the control that was hit. The depth carries the highest overlay order found so far in and out.
  local = {0, 0};
  if (m_layout == nullptr || !m_layout->IsVisible || !(m_rect.width > 0) || !(m_rect.height > 0)) return nullptr;
  const bool inside = ContainsPoint(point);
  // Outside its own area only an unclipped descendant can still be hit.
  if (!inside && m_unclippedDescendants < 1) return nullptr;
  const std::int32_t z = GetEffectiveZOrder();
  LControl* best = nullptr;
  const std::uint32_t count = m_children.GetCount();
  for (size_t i = 0; count != 0 && i < m_looks.size(); ++i) {
    if (!(m_lookOpacities[i] > 0)) continue;
    const RectT<LONG> c = GetClientRect(static_cast<std::int32_t>(i)).Round();
    const bool inClient = c.x <= point.x && point.x < std::int64_t{c.x} + c.width && c.y <= point.y &&
                          point.y < std::int64_t{c.y} + c.height;
    const PointT<LONG> scroll = m_scrollOffset.Round();
    // Into content coordinates: point 30 with the client area at 5 and a scroll of 20 gives 45.
    const PointT<LONG> q{point.x - c.x + scroll.x, point.y - c.y + scroll.y};
    // From the child painted last to the first, so the topmost one is asked first.
    for (std::uint32_t j = count; j-- > 0;) {
      LControl* child = m_children.GetAt(j, kPaintOrder).Get();
      const bool allowed = inside && inArea && (inClient || child->IsDockedOnBothAxes());
      // Once something is hit, the remaining clipped children without unclipped descendants are
      // skipped, as they lie beneath it. Unclipped ones are still asked, since a higher order may
      // put them above.
      if (!((best == nullptr && (allowed || z > INT32_MIN)) || !IsClipped(*child) ||
            child->m_unclippedDescendants > 0)) {
        continue;
      }
      const PointT<LONG> at = PointT<double>{child->m_rect.x, child->m_rect.y}.Round();
      PointT<LONG> childLocal;
      LControl* hit = child->HitTest({q.x - at.x, q.y - at.y}, inside && inArea, childLocal, depth);
      // Only a higher order displaces the earlier hit; on a tie the one painted later, and so
      // asked first, keeps it.
      if (hit != nullptr && (best == nullptr || hit->GetEffectiveZOrder() > best->GetEffectiveZOrder())) {
        best = hit;
        local = childLocal;
      }
    }
  }
  if (best != nullptr) {
    depth = best->GetEffectiveZOrder();
    return best;
  }
  bool outside = false;
  // A clipped control may reach past its parent's client area, where it is not drawn, so a point
  // there is no hit. Children docked on both axes are exempt, as they are not confined to that
  // area.
  if (m_parent != nullptr && !IsDockedOnBothAxes() && IsClipped(*this)) {
    const PointT<LONG> mine = GetRootPosition().Round();
    const PointT<LONG> theirs = m_parent->GetRootPosition().Round();
    const std::int64_t px = std::int64_t{point.x} + mine.x - theirs.x;
    const std::int64_t py = std::int64_t{point.y} + mine.y - theirs.y;
    const RectT<LONG> c = m_parent->GetClientRect(-1).Round();
    outside = !(c.x <= px && px < std::int64_t{c.x} + c.width && c.y <= py && py < std::int64_t{c.y} + c.height);
  }
  // The control itself is hit only where a look is not fully transparent. An ordinary one also
  // needs the point to be within its ancestors' areas; one in an overlay needs an order above the
  // best found so far.
  if (!IsTransparentAt(point) && !m_hitTestExcluded && inside && !outside &&
      ((z == INT32_MIN && inArea) || (z > INT32_MIN && depth < z))) {
    local = point;
    depth = z;
    return this;
  }
  return nullptr;
}

bool LControl::IsTransparentAt(const PointT<LONG>& point) const {
  for (size_t i = 0; i < m_looks.size(); ++i) {
    if (!(m_lookOpacities[i] > 0)) continue;
    // The top byte is the alpha value. Any value above 0 in a visible look is enough, so a nearly
    // invisible pixel still takes the mouse.
    if ((GetColorAtPoint(point, static_cast<std::int32_t>(i)) >> 24) != 0) return false;
  }
  return true;
}

std::uint32_t LControl::GetColorAtPoint(const PointT<LONG>& point, std::int32_t lookIndex) const {
  const LLook* look = GetLook(lookIndex);
  // White with an alpha of 0: a control without looks counts as transparent for hit testing.
  if (look == nullptr) return 0x00FFFFFF;
  return look->GetColorAtPoint(point.x, point.y);
}

}  // namespace PX

namespace PX {

// ---- Creation, notifications, lifetime ----

PXRESULT LControl::Initialize() {
  m_notificationCenter = GetApplicationNotificationCenter();
  // Comes before the callbacks are registered below, which need the handler.
  Handler();
  ApplyCreateParams();
  RCPtr<LStringTable> table;
  GetStringTable(table);
  if (table != nullptr) {
    WString text;
    if (table->GetString(u"TOOLTIP", text)) m_toolTipText = text;
    RCPtr<LGlobalHotKeyManager> keys(new LGlobalHotKeyManager(nullptr));
    keys->AddHotKeys(table, u"LHK");
    LStringTable::EntryList entries;
    table->GetEntriesWithPrefix(u"LHK", entries);
    // The keys are kept only when the table has entries with this prefix. A control without any
    // does not listen for its siblings' keys.
    if (entries.GetCount() != 0) m_localHotKeys = keys;
  }
  if (m_localHotKeys != nullptr) {
    // The control's own keys, and its siblings' through their parent.
    m_handler->RegisterCallback(&LControl::OnSiblingKey, kNidSiblingKey);
    if (m_parent != nullptr) {
      m_handler->Subscribe(&LControl::OnSiblingKey, RCPtr<LNotificationDistributor>(m_parent), kNidSiblingKey);
    }
  }
  return S_OK;
}

// Returns 1 in every case. Whether the key was taken is told through the result in the parameter,
// which is set to 0 when one of this control's keys matches.
PXRESULT LControl::OnSiblingKey(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LSiblingKeyParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (param == nullptr || m_localHotKeys == nullptr || !IsUsable()) return 1;
  const KeyCode code{param->key[0], param->key[1], static_cast<std::uint8_t>(param->key[2])};
  const WString name = m_localHotKeys->FindNotification(code);
  if (!name.IsEmpty()) {
    param->result = 0;
    // The key's notification goes to this control itself, with the key parameter attached, as if
    // it had been received from outside.
    ReceiveNotification(nullptr, LNotification::Create(name.GetData(), RCPtr<LRefCountedObject>(param)));
  }
  return 1;
}

PXRESULT LControl::GetStringTable(RCPtr<LStringTable>& out) const {
  out = m_stringTable;
  return S_OK;
}

// A missing table and a missing key both give an empty text, so the caller cannot tell them from
// an empty entry.
WString LControl::GetString(const WString& key) const {
  WString text;
  if (m_stringTable != nullptr) m_stringTable->GetString(key, text);
  return text;
}

PXRESULT LControl::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  // Nothing reaches a control before its creation is complete.
  if (m_handler == nullptr || !m_created) return S_OK;
  return m_handler->Dispatch(source, notification);
}

PXRESULT LControl::Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) {
  // The subscription is recorded twice, in the handler and in the client base class, and must
  // leave both.
  if (m_handler != nullptr) m_handler->RemoveHandler(distributor, id);
  return LNotificationClient::Unsubscribe(distributor, id);
}

// Lets go of the clients, the children and the control's own subscriptions, so that objects
// holding one another can be freed. The control has no children afterwards.
PXRESULT LControl::ReleaseCircularReferences() {
  UnsubscribeAllClients();
  m_children.RemoveAll();
  UnsubscribeAll();
  return LRefCountedObject::ReleaseCircularReferences();
}

PXRESULT LControl::BeginRectChange() {
  // Changes can nest, and only the outermost one remembers the client rectangle: a change begun
  // inside another must not overwrite the state before the first.
  if (m_rectChangeDepth++ == 0) m_rectBeforeChange = GetClientRect(-1);
  return S_OK;
}

PXRESULT LControl::EndRectChange() {
  // An end without a beginning leaves the depth at 0 instead of making it negative.
  if (m_rectChangeDepth > 0) --m_rectChangeDepth;
  return S_OK;
}

// ---- Input and focus entries ----
//
// The pointer state the root window hands over; what a control does with
// the press, the move and the key comes with the input handling.

PXRESULT LControl::OnClick(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return E_INVALIDARG;
  switch (param->button) {
    case kMouseButtonLeft:
      return OnLeftClick(param);
    case kMouseButtonMiddle:
      return OnMiddleClick(param);
    case kMouseButtonRight:
      return OnRightClick(param);
    default:
      return E_INVALIDARG;
  }
}

PXRESULT LControl::OnLeftClick(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return E_INVALIDARG;
  // The hook or a subscriber may close the control, so it is held until both have run. The other
  // two buttons work alike.
  RCPtr<LControl> self(this);
  OnLeftClickHook(param);
  Notify(LNotification::Create(kNidLeftClick, RCPtr<LRefCountedObject>(param)));
  return S_OK;
}

PXRESULT LControl::OnMiddleClick(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return E_INVALIDARG;
  RCPtr<LControl> self(this);
  OnMiddleClickHook(param);
  Notify(LNotification::Create(kNidMiddleClick, RCPtr<LRefCountedObject>(param)));
  return S_OK;
}

PXRESULT LControl::OnRightClick(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr) return E_INVALIDARG;
  RCPtr<LControl> self(this);
  OnRightClickHook(param);
  Notify(LNotification::Create(kNidRightClick, RCPtr<LRefCountedObject>(param)));
  // Asked after the subscribers have been told, so one of them can still set or remove the menu
  // for this very click.
  if (GetContextMenu() != nullptr) {
    const RCPtr<LMenuDescriptor> menu = GetContextMenu();
    ShowContextMenu(menu);
  }
  return S_OK;
}

// ---- Editing and dragging ----

void LControl::GetEditTarget(RCPtr<LControl>& out) {
  // The nearest control upwards, starting with this one, that says it is an edit target; null when
  // none does.
  if (IsEditTarget()) {
    out = RCPtr<LControl>(this);
  } else if (m_parent != nullptr) {
    m_parent->GetEditTarget(out);
  } else {
    out = nullptr;
  }
}

PXRESULT LControl::PerformEdit(std::int32_t request) {
  (void)request;
  // A class that says it is an edit target must override this, since edits are sent to it; the
  // base has nothing to edit.
  ThrowError<std::logic_error>({"PX::LControl::PerformEdit", kControlSource, 0},
                               "LControl::PerformEdit must be overridden");
}

PXRESULT LControl::SetDragMode(std::int32_t mode, std::int32_t flags) {
  m_dragMode = mode;
  m_dragFlags = flags;
  return S_OK;
}

void LControl::GetScrollRange(RectT<double>& out, LControl* asking) {
  (void)asking;
  // In effect no limit. Up to this size a double still holds every whole number exactly, so
  // scrolling by whole pixels stays exact.
  constexpr double kWhole = 4503599627370496.0;  // 2^52
  out = {0, 0, kWhole, kWhole};
}

// ---- Invalidation ----

PXRESULT LControl::Invalidate(const RectT<double>& rect, bool clip) {
  PointT<double> at{m_rect.x, m_rect.y};
  if (m_parent != nullptr) {
    PointT<double> parent;
    m_parent->GetPositionInRoot(parent);
    const RectT<double> client = m_parent->GetClientRect(-1);
    at = {parent.x + m_rect.x - m_parent->m_scrollOffset.x + client.x,
          parent.y + m_rect.y - m_parent->m_scrollOffset.y + client.y};
  }
  // The rectangle is passed twice, in root coordinates and in the control's own. The first stays
  // as it is on the way up, while the second is clipped and shifted at each level.
  return InvalidateRectInRoot({rect.x + at.x, rect.y + at.y, rect.width, rect.height}, clip, rect);
}

PXRESULT LControl::InvalidateRectInRoot(const RectT<double>& root, bool clip, const RectT<double>& q) {
  // Tested again at each level, so a hidden ancestor ends the request with 1 and nothing is
  // redrawn.
  if (!IsVisible(false)) return 1;
  RectT<double> own = q;
  if (clip && ClipsToParent()) {
    RectT<double>::Intersect(own, own, GetParentClipRect());
    if (!(own.width > 0) || !(own.height > 0)) return 1;
  } else {
    // An unclipped control ends the clipping for the rest of the way up.
    clip = false;
  }
  if (m_parent != nullptr) {
    const RectT<double> client = m_parent->GetClientRect(-1);
    // Into the parent's coordinates, for the clipping at the next level.
    own.x += m_rect.x - m_parent->m_scrollOffset.x + client.x;
    own.y += m_rect.y - m_parent->m_scrollOffset.y + client.y;
    return m_parent->InvalidateRectInRoot(root, clip, own);
  }
  // Outside a window there is nothing to redraw, which is not an error.
  if (m_rootWindow == nullptr) return S_OK;
  RectT<double> area = root;
  // The clipping is still on only if no control on the way up ended it; otherwise the full
  // rectangle goes to the window.
  if (clip) RectT<double>::Intersect(area, area, own);
  m_rootWindow->InvalidateRect(area.Round());
  return S_OK;
}

// Redraws this branch's visible unclipped controls, this one included if it is unclipped. Without
// unclipped descendants there is only the control itself to consider.
void LControl::InvalidateUnclipped() {
  if (m_unclippedDescendants < 1) {
    if (!ClipsToParent()) Invalidate({0, 0, m_rect.width, m_rect.height}, false);
    return;
  }
  // One list for every call, emptied after use.
  static std::vector<RCPtr<LControl>> collected;
  // A call made from within another appends behind the outer call's entries and cuts the list back
  // to this mark, leaving those entries alone.
  const size_t start = collected.size();
  CollectUnclipped(collected, true, true);
  for (size_t i = collected.size(); i-- > start;) {
    // Copied, because a nested call may make the list grow and move its elements.
    RCPtr<LControl> control = collected[i];
    control->InvalidateWhole();
  }
  collected.resize(start);
}

}  // namespace PX
