// A control's idle ticks and closing: the counted requests over one
// subscription to the root window's NID_IDLE, the tick itself, children
// closed at the next tick, and Close. Also the popups a control opens from
// its skin: its tooltip and its context menu, with the menu's commands tied
// to the hot-key managers and the menus built from the string table.
//
// User-interface thread only. A tick may close controls and change the
// tree: each entry holds the control for its call.
#include <algorithm>
#include <set>
#include <vector>

#include "Application/FrameworkApp.h"
#include "Application/GlobalHotKeyManager.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlNotificationIds.h"
#include "ControlBase/PopupControls.h"

namespace PX {

namespace {

constexpr char16_t kToolTipName[] = u"toolTip";
constexpr char16_t kContextMenuName[] = u"contextMenu";
constexpr char16_t kContextMenuPrefix[] = u"CONTEXT_MENU";

// The hot-key manager that binds a command: the root window's, else the
// application's; null when neither does.
LGlobalHotKeyManager* ManagerOf(const LRootWindow* root, const WString& name) {
  if (root != nullptr && root->GetHotKeyManager() != nullptr && root->GetHotKeyManager()->HasHotKey(name)) {
    return root->GetHotKeyManager().Get();
  }
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetHotKeyManager() != nullptr &&
      TheFrameworkApp->GetHotKeyManager()->HasHotKey(name)) {
    return TheFrameworkApp->GetHotKeyManager().Get();
  }
  return nullptr;
}

}  // namespace

LNotificationHandler<LControl>& LControl::Handler() {
  if (m_handler == nullptr) m_handler = RCPtr<LNotificationHandler<LControl>>(new LNotificationHandler<LControl>(this));
  return *m_handler;
}

// ---- Idle requests ----

PXRESULT LControl::SubscribeIdle() {
  LRootWindow* root = GetRootWindow();
  if (root == nullptr) return E_INVALIDARG;
  return Handler().Subscribe(&LControl::OnIdle, RCPtr<LNotificationDistributor>(root), kNidIdle);
}

PXRESULT LControl::RequestIdle() {
  if (m_idleRequests++ != 0) return S_OK;
  // Without a root window the request waits for RegisterIdleHandler.
  if (GetRootWindow() == nullptr) return S_OK;
  const PXRESULT result = SubscribeIdle();
  if (result < 0) m_idleRequests = 0;
  return result;
}

PXRESULT LControl::ReleaseIdle() {
  if (m_idleRequests <= 0) {
    // A release without a request (or after a failed subscription forgot
    // the requests) changes nothing: below 0 no request would subscribe.
    m_idleRequests = 0;
    return 1;
  }
  if (--m_idleRequests != 0) return S_OK;
  LRootWindow* root = GetRootWindow();
  if (root == nullptr) return S_OK;
  const RCPtr<LNotificationDistributor> source(root);
  const PXRESULT result = LNotificationClient::Unsubscribe(source, kNidIdle);
  const bool had = m_handler != nullptr && m_handler->RemoveHandler(source, kNidIdle);
  return had ? result : E_FAIL;
}

void LControl::UnsubscribeIdleTree(LRootWindow& root) {
  RCPtr<LControl> self(this);
  if (m_idleRequests > 0) {
    const RCPtr<LNotificationDistributor> source(&root);
    LNotificationClient::Unsubscribe(source, kNidIdle);
    if (m_handler != nullptr) m_handler->RemoveHandler(source, kNidIdle);
  }
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    const RCPtr<LControl> child = m_children.GetAt(i);
    child->UnsubscribeIdleTree(root);
  }
}

void LControl::SubscribeIdleTree() {
  if (m_idleRequests > 0 && SubscribeIdle() < 0) m_idleRequests = 0;
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    const RCPtr<LControl> child = m_children.GetAt(i);
    child->SubscribeIdleTree();
  }
}

PXRESULT LControl::RegisterIdleHandler() {
  if (m_idleRequests > 0 && SubscribeIdle() < 0) m_idleRequests = 0;
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    const RCPtr<LControl> child = m_children.GetAt(i);
    child->RegisterIdleHandler();
  }
  return S_OK;
}

PXRESULT LControl::OnIdle(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  RCPtr<LControl> self(this);
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    if (m_motions[axis].active) StepMoveAnimation(axis);
  }
  ProcessDeferredCloses();
  OnTick();
  return S_OK;
}

// ---- Closing ----

PXRESULT LControl::DeferChildClose(const RCPtr<LControl>& child) {
  if (child == nullptr || child->m_parent != this) return E_INVALIDARG;
  RCPtr<LControl> self(this);
  if (child->m_captureState) child->EndMouseCapture();
  child->SetVisible(false);
  // Hidden twice, closed once.
  if (std::any_of(m_deferredCloses.begin(), m_deferredCloses.end(),
                  [&](const RCPtr<LControl>& c) { return c == child; })) {
    return S_OK;
  }
  m_deferredCloses.push_back(child);
  if (m_deferredCloses.size() == 1) RequestIdle();
  return S_OK;
}

PXRESULT LControl::ProcessDeferredCloses() {
  if (m_deferredCloses.empty()) return S_OK;
  RCPtr<LControl> self(this);
  // Closes queued while these close wait for the next tick.
  for (std::size_t n = m_deferredCloses.size(); n > 0 && !m_deferredCloses.empty(); --n) {
    const RCPtr<LControl> child = m_deferredCloses.front();
    m_deferredCloses.erase(m_deferredCloses.begin());
    child->Close();
  }
  if (m_deferredCloses.empty()) ReleaseIdle();
  return S_OK;
}

bool LControl::DropWindowHolds(LRootWindow& root, LControl* formerParent) {
  RCPtr<LControl> self(this);
  const auto inside = [this](const LControl* c) {
    for (; c != nullptr; c = c->m_parent) {
      if (c == this) return true;
    }
    return false;
  };
  // Out of the window a control could never hand the capture back, and the
  // window's input would stay with it.
  const RCPtr<LControl> captured = root.GetCaptureControl();
  if (captured != nullptr && inside(captured.Get())) {
    captured->EndMouseCapture();
    // One already out of the tree cannot tell the window itself.
    if (root.GetCaptureControl() == captured) root.ReleaseCaptureControl();
  }
  // Keys would go to a control that is gone. The chain runs from the holder
  // up to this control, then on from where this control hangs.
  const RCPtr<LControl> focus = root.GetFocusControl();
  if (focus == nullptr || !inside(focus.Get())) return false;
  std::vector<RCPtr<LControl>> chain;
  for (LControl* c = focus.Get(); c != nullptr; c = c == this ? formerParent : c->m_parent) chain.emplace_back(c);
  root.SetFocusControl(nullptr);
  for (const RCPtr<LControl>& c : chain) c->m_hasFocus = c->m_containsFocus = false;
  for (const RCPtr<LControl>& c : chain) c->UpdateConditions();
  return true;
}

PXRESULT LControl::Close() {
  RCPtr<LControl> self(this);
  SetVisible(false);
  SetClipToParent(true);
  if (m_captureState) EndMouseCapture();
  // What a control inside holds in the window goes with it. Hiding has
  // moved the focus on already, unless its holder refused to let it go.
  const RCPtr<LRootWindow> root(GetRootWindow());
  const RCPtr<LControl> parent(m_parent);
  const bool focusDropped = root != nullptr && DropWindowHolds(*root, m_parent);
  // Every request ends, whoever asked for it; the queue and the motions
  // that held some go with them, so that nothing releases them again. The
  // children queued to close are closed now: they would stay attached,
  // hidden and holding their names, with nobody left to close them.
  std::vector<RCPtr<LControl>> queued;
  queued.swap(m_deferredCloses);
  for (const RCPtr<LControl>& child : queued) {
    if (child->m_parent == this) child->Close();
  }
  for (MoveAnimation& motion : m_motions) {
    motion.active = false;
    motion.fling = false;
    motion.reference = nullptr;
  }
  while (m_idleRequests > 0) ReleaseIdle();
  // Detaching takes the idle subscriptions of the controls inside along.
  const PXRESULT result = m_parent != nullptr ? SetParent(nullptr) : SetRootWindow(nullptr);
  // The focus goes on as it would have when the control was hidden.
  if (focusDropped && parent != nullptr && parent->GetRootWindow() == root.Get()) parent->MoveFocus(1);
  return result;
}

// ---- Tooltips ----

bool LControl::IsLabelTextClipped() const {
  LLook* look = GetLook(-1);
  if (look == nullptr) return false;
  const float width = static_cast<float>(std::clamp(m_rect.width, -8388608.0, 8388608.0));
  float available = 0;
  const ConstRCPtr<LLookDescriptor>& descriptor = look->GetDescriptor();
  if (descriptor != nullptr && descriptor->HasTextProperties) {
    available = (descriptor->TextRightRel * width + static_cast<float>(descriptor->TextRightAbs)) -
                (descriptor->TextLeftRel * width + static_cast<float>(descriptor->TextLeftAbs));
  }
  const RCPtr<LFontText>& text = look->GetTextBlock();
  if (text == nullptr) return !m_text.IsEmpty();
  const float textWidth = text->GetLineCount() > 0 ? text->GetLineRect(0).width : 0.0f;
  return textWidth > available;
}

PXRESULT LControl::ShowToolTip(bool show) {
  m_toolTipShown = show;
  RCPtr<LControl> self(this);
  if (show) {
    WString text;
    GetToolTipText(text);
    LControlFactory* factory = GetControlFactory();
    if (text.IsEmpty() || factory == nullptr) return S_OK;
    const RCPtr<LControlDescriptor> descriptor = factory->FindControlDescriptor(kToolTipName);
    if (descriptor == nullptr) return S_OK;
    // A new tooltip each time; the one before, hidden, goes first.
    const RCPtr<LControl> tip = factory->CreateControl(descriptor, self);
    if (tip == nullptr) return S_OK;
    tip->SetText(text);
    if (auto* toolTip = dynamic_cast<IToolTipPopup*>(tip.Get())) toolTip->Show();
    return S_OK;
  }
  const RCPtr<LControl> tip(FindChild(kToolTipName));
  if (auto* toolTip = dynamic_cast<IToolTipPopup*>(tip.Get())) toolTip->Hide();
  return S_OK;
}

// ---- Context menus ----

PXRESULT LControl::ShowContextMenu(const RCPtr<LMenuDescriptor>& menu) {
  LControlFactory* factory = GetControlFactory();
  const RCPtr<LControlDescriptor> descriptor =
      factory != nullptr ? factory->FindControlDescriptor(kContextMenuName) : nullptr;
  if (descriptor == nullptr) return E_FAIL;
  RCPtr<LControl> self(this);
  const RCPtr<LControl> created = factory->CreateControl(descriptor, self);
  auto* popup = dynamic_cast<IContextMenuPopup*>(created.Get());
  if (popup == nullptr) {
    // Not a popup menu: it has no place here.
    if (created != nullptr && created->m_parent == this) created->Close();
    return E_FAIL;
  }
  // Nothing is drawn before it is filled and placed.
  created->SetVisible(false);
  popup->SetMenu(menu);
  OnContextMenuCreated(created.Get());
  popup->UpdatePosition();
  return S_OK;
}

PXRESULT LControl::SetContextMenu(const RCPtr<LMenuDescriptor>& menu) {
  if (m_contextMenu != nullptr) BindContextMenuCommands(m_contextMenu, false);
  m_contextMenu = menu;
  if (m_contextMenu != nullptr) BindContextMenuCommands(m_contextMenu, true);
  return S_OK;
}

PXRESULT LControl::BindContextMenuCommands(const RCPtr<LMenuDescriptor>& menu, bool bind) {
  if (menu == nullptr) return E_INVALIDARG;
  const LRootWindow* root = GetRootWindow();
  const LMenuDescriptor::ItemList& items = menu->GetItems();
  for (std::uint32_t i = 0; i < items.GetCount(); ++i) {
    const RCPtr<LMenuItemDescriptor> item = items.GetAt(i);
    if (item == nullptr) continue;
    if (item->GetItemCount() != 0) {
      BindContextMenuCommands(RCPtr<LMenuDescriptor>(item.Get()), bind);
      continue;
    }
    const WString& name = item->NotificationName;
    if (name.IsEmpty() || ManagerOf(root, name) == nullptr) continue;
    if (bind) {
      Handler().RegisterCallback(&LControl::OnContextMenuCommand, name.GetData());
    } else if (m_handler != nullptr) {
      m_handler->RemoveHandler(nullptr, name.GetData());
    }
  }
  return S_OK;
}

PXRESULT LControl::OnContextMenuCommand(const RCPtr<LNotificationDistributor>& source,
                                        const RCPtr<LNotification>& notification) {
  (void)source;
  if (notification == nullptr) return 1;
  const WString name(notification->GetID());
  // Delivered as the command's own key would deliver it.
  if (LGlobalHotKeyManager* manager = ManagerOf(GetRootWindow(), name)) {
    const RCPtr<LGlobalHotKeyManager> held(manager);
    held->HandleKey(held->GetKeyCode(name));
  }
  return 1;
}

PXRESULT LControl::BuildContextMenu(std::vector<RCPtr<LMenuDescriptor>>& out) const {
  RCPtr<LStringTable> table;
  GetStringTable(table);
  if (table == nullptr) return 1;
  const WString prefix(kContextMenuPrefix);
  LStringTable::EntryList entries;
  table->GetEntriesWithPrefix(prefix + u".", entries);
  // The keys without their menu's name and the dot after it.
  auto cut = [](LStringTable::EntryList& list, std::int32_t length) {
    for (std::uint32_t i = 0; i < list.GetCount(); ++i) {
      WString& key = list.GetAt(i).first;
      key = key.GetLength() > length ? key.Mid(length) : WString();
    }
  };
  if (entries.GetCount() != 0) {
    cut(entries, prefix.GetLength() + 1);
    out.push_back(LMenuDescriptor::BuildFromStringPairs(entries));
    return 1;
  }
  table->GetEntriesWithPrefix(prefix, entries);
  std::set<WString> names;
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) {
    const WString& key = entries.GetAt(i).first;
    const std::int32_t dot = key.Find(WString(u"."));
    if (dot >= 0) names.insert(key.Left(dot));
  }
  for (const WString& name : names) {
    LStringTable::EntryList menuEntries;
    table->GetEntriesWithPrefix(name, menuEntries);
    cut(menuEntries, name.GetLength() + 1);
    out.push_back(LMenuDescriptor::BuildFromStringPairs(menuEntries));
  }
  return 1;
}

}  // namespace PX
