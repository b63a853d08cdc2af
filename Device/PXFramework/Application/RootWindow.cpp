// LRootWindow's content and state: the content control, the client
// rectangle and its limits, the title, invalidation and painting with the
// overlays, the focus, capture and hover controls, the native focus and
// capture events, the cursor, closing and the notification queue. The
// dispatch of key, button, move and wheel events to the controls is in
// InputDispatch.cpp.
#include "Application/RootWindow.h"

#include <algorithm>
#include <climits>

#include "Application/Cursors.h"
#include "Application/FrameworkApp.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlLayout.h"
#include "ControlBase/Dialog.h"
#include "Renderer/RenderContextInfo.h"

namespace PX {

namespace {

// The controls not clipped to their parents met while drawing a tree; one
// list for every window, reused (painting happens on one thread).
std::vector<RCPtr<LControl>>& OverlayList() {
  static std::vector<RCPtr<LControl>> list;
  return list;
}

LONG Round(double v) { return RoundToLong(v); }

bool Detached(const LControl& control) {
  return control.GetParent() == nullptr && control.GetRootWindow() == nullptr;
}

// The Shift bit of a key code.
constexpr std::uint32_t kShiftBit = 0x02000000;

}  // namespace

LRootWindow::LRootWindow(const RCPtr<LRenderer>& renderer, IWindowOSServices* osWindow)
    : m_renderer(renderer), m_osWindow(osWindow) {
  // The queue delivers through the window itself: a reference to itself,
  // counted as circular.
  SetDistributor(RCPtr<LNotificationDistributor>(this));
  AddCircularReferences(1);
  m_hotKeys = RCPtr<LGlobalHotKeyManager>(new LGlobalHotKeyManager(GetPostingReceiver()));
}

LRootWindow::~LRootWindow() { m_dirty.Clear(); }

PXRESULT LRootWindow::ReleaseCircularReferences() {
  RCPtr<LRootWindow> self(this);
  UnsubscribeAllClients();
  m_osWindow = nullptr;
  LoadContentControl(WString());
  AddCircularReferences(-1);
  Shutdown();
  self = nullptr;
  return LRefCountedObject::ReleaseCircularReferences();
}

// ---- Content ----

RCPtr<LControl> LRootWindow::HitTest(const PointT<LONG>& point, PointT<LONG>& out, bool setHover) {
  out = {0, 0};
  RCPtr<LControl> found;
  if (m_content != nullptr) {
    const RectT<double>& r = m_content->GetRect();
    const PointT<LONG> p{static_cast<LONG>(std::int64_t{point.x} - Round(r.x)),
                         static_cast<LONG>(std::int64_t{point.y} - Round(r.y))};
    std::int32_t depth = INT32_MIN;
    found = RCPtr<LControl>(m_content->HitTest(p, true, out, depth));
    if (found == nullptr) out = {0, 0};
  }
  if (setHover) SetHoverControl(found);
  return found;
}

PXRESULT LRootWindow::SetContentControl(const RCPtr<LControl>& control) {
  m_focus = nullptr;
  m_previousFocus = nullptr;
  m_hover = nullptr;
  m_capture = nullptr;
  if (m_content != nullptr) {
    RCPtr<LControl> old = std::move(m_content);
    m_toolTipOwner = nullptr;
    old->Close();
    m_hotKeys->RemoveAllHotKeys();
  }
  if (control == nullptr) return S_OK;
  m_content = control;
  RCPtr<LStringTable> table;
  control->GetStringTable(table);
  if (table != nullptr) m_hotKeys->AddHotKeys(table, u"GHK");
  if (control->GetRootWindow() == nullptr) control->SetRootWindow(this);
  // The content always fills the client area.
  LayoutPositionSpec xPosition, yPosition;
  LayoutSizeSpec xSize, ySize;
  if (control->GetLayout() != nullptr) {
    control->GetLayout()->GetAxis(0, xPosition, xSize);
    control->GetLayout()->GetAxis(1, yPosition, ySize);
  }
  for (auto* p : {&xPosition, &yPosition}) {
    p->Anchor = 0.0f, p->Kind = kPositionToClient, p->Rel = 0.0f, p->Abs = 0.0;
  }
  for (auto* s : {&xSize, &ySize}) {
    s->Kind = kSizeToClient, s->Rel = 1.0f, s->Abs = 0.0;
  }
  control->SetLayout(xPosition, xSize, yPosition, ySize);
  if (m_focus == nullptr && m_osWindow != nullptr) {
    if (m_osWindow->HasFocus()) {
      control->MoveFocus(1);
    } else {
      m_osWindow->SetFocus();
    }
  }
  const RectT<LONG> client = GetClientRect();
  InvalidateRect({0, 0, client.width, client.height});
  return S_OK;
}

PXRESULT LRootWindow::LoadContentControl(const WString& name) {
  // An empty name releases the content.
  if (name.IsEmpty()) return SetContentControl(nullptr);
  RCPtr<LControl> control;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetControlFactory() != nullptr) {
    control = TheFrameworkApp->GetControlFactory()->CreateControlByName(name, this);
  }
  return SetContentControl(control);
}

// ---- Client area ----

RectT<LONG> LRootWindow::GetClientRect() {
  if (m_osWindow != nullptr) {
    RectT<LONG> client{0, 0, m_clientWidth, m_clientHeight};
    m_osWindow->GetClientRect(client);
    PointT<LONG> origin{m_clientX, m_clientY};
    m_osWindow->ClientToScreen(origin, {0, 0});
    m_clientX = origin.x;
    m_clientY = origin.y;
    m_clientWidth = client.width;
    m_clientHeight = client.height;
  }
  return {m_clientX, m_clientY, m_clientWidth, m_clientHeight};
}

PointT<LONG> LRootWindow::GetClientSize() {
  const RectT<LONG> client = GetClientRect();
  return {client.width, client.height};
}

void LRootWindow::SetClientRect(const RectT<LONG>& rect) {
  if (m_osWindow == nullptr) return;
  const RectT<LONG> now = GetClientRect();
  if (rect.x == now.x && rect.y == now.y && rect.width == now.width && rect.height == now.height) return;
  m_osWindow->SetClientRect({rect.x - now.x, rect.y - now.y, rect.width, rect.height});
  GetClientRect();
  if (m_content != nullptr) {
    const RectT<double>& r = m_content->GetRect();
    m_content->Invalidate({0, 0, r.width, r.height}, m_content->ClipsToParent());
  }
}

bool LRootWindow::ConstrainClientSize(PointT<LONG>& size) {
  const PointT<LONG> proposed = size;
  if (m_content != nullptr && m_content->GetLayout() != nullptr) {
    const RectT<LONG> client = GetClientRect();
    RectT<LONG> work{0, 0, 0, 0};
    if (TheFrameworkApp != nullptr) work = TheFrameworkApp->GetWorkArea();
    const RectT<double> screen{static_cast<double>(work.x) - client.x, static_cast<double>(work.y) - client.y,
                               static_cast<double>(work.width), static_cast<double>(work.height)};
    RectT<double> r;
    ControlLayout::ComputeRect(m_content->GetLayout().Get(), nullptr, screen,
                               {static_cast<double>(size.x), static_cast<double>(size.y)}, {}, r);
    PointT<double> position{r.x, r.y};
    PointT<double> extent{r.width, r.height};
    ControlLayout::ApplyMinimumSize(*m_content, position, extent);
    ControlLayout::ApplyMaximumSize(*m_content, position, extent);
    size = {Round(extent.x), Round(extent.y)};
  }
  size.x = std::max<LONG>(size.x, 1);
  size.y = std::max<LONG>(size.y, 1);
  return size.x != proposed.x || size.y != proposed.y;
}

void LRootWindow::OnNativeSize(const PointT<LONG>& size) {
  if (RCPtr<LControl> content = m_content) content->OnParentLayoutChanged(size);
}

void LRootWindow::SetWindowTitle(const WString& title) {
  if (m_osWindow != nullptr) m_osWindow->SetTitle(title);
  if (m_titleReceiver != nullptr) m_titleReceiver(*this, title);
}

// ---- Invalidation and painting ----

void LRootWindow::InvalidateRect(const RectT<LONG>& rect) {
  const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, m_clientWidth);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, m_clientHeight);
  if (!(left < right && top < bottom)) return;
  const RectT<LONG> part{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(right - left),
                         static_cast<LONG>(bottom - top)};
  m_dirty.AddRect({part.x, part.y, part.x + part.width, part.y + part.height});
  if (m_osWindow != nullptr) m_osWindow->InvalidateRect(part);
}

void LRootWindow::RedrawNow() {
  const RectT<LONG> client = GetClientRect();
  InvalidateRect({0, 0, client.width, client.height});
  if (m_osWindow != nullptr) m_osWindow->UpdateNow();
}

void LRootWindow::TakeDirtyRegion(RectRegion& out) {
  if (m_fullRedraw != 0) {
    const RectT<LONG> client = GetClientRect();
    InvalidateRect({0, 0, client.width, client.height});
    m_fullRedraw = 0;
  }
  m_dirty.Coalesce();
  out.Clear();
  out = std::move(m_dirty);
  m_dirty.Clear();
}

void LRootWindow::Paint(const RectRegion& region) {
  if (m_content == nullptr || region.IsEmpty() || m_renderer == nullptr) return;
  LRenderContextInfo* context = m_renderer->GetCurrentContext();
  if (context != nullptr && context->CannotDrawNow()) {
    if (m_osWindow != nullptr) m_osWindow->Invalidate();
    return;
  }
  RCPtr<LControl> content = m_content;
  EdgeRect bounds;
  region.GetBounds(bounds);
  RectT<double> drawn{static_cast<double>(bounds.left), static_cast<double>(bounds.top),
                      static_cast<double>(bounds.right) - bounds.left, static_cast<double>(bounds.bottom) - bounds.top};
  RectT<double>::Intersect(drawn, drawn, content->GetRect());
  std::vector<RCPtr<LControl>>& list = OverlayList();
  list.clear();
  m_renderer->PushClip({0, 0, 0, 0}, drawn, nullptr, false);
  content->Draw(*m_renderer, region, list, false);
  if (!list.empty()) {
    std::vector<RCPtr<LControl>> collected(list);
    list.clear();
    DrawOverlays(collected, region);
  }
  m_renderer->PopState();
  list.clear();
}

void LRootWindow::DrawOverlays(std::vector<RCPtr<LControl>>& collected, const RectRegion& region) {
  if (collected.size() > 1) {
    std::stable_sort(collected.begin(), collected.end(), [](const RCPtr<LControl>& a, const RCPtr<LControl>& b) {
      return a->GetLayout()->Z_Order < b->GetLayout()->Z_Order;
    });
  }
  std::vector<RCPtr<LControl>>& list = OverlayList();
  for (const RCPtr<LControl>& control : collected) {
    // At the parent's content origin, in window pixels.
    PointT<double> origin{0, 0};
    if (LControl* parent = control->GetParent()) {
      const PointT<LONG> at = parent->GetRootPosition().Round();
      const RectT<double> client = parent->GetClientRect(-1);
      origin = {at.x + client.x - parent->GetScrollOffset().x, at.y + client.y - parent->GetScrollOffset().y};
    }
    list.clear();
    m_renderer->PushClip({origin.x, origin.y, 0, 0}, control->GetRect(), nullptr, false);
    control->Draw(*m_renderer, region, list, true);
    m_renderer->PopState();
    if (!list.empty()) {
      std::vector<RCPtr<LControl>> descendants(list);
      list.clear();
      DrawOverlays(descendants, region);
    }
  }
}

// ---- Focus, capture, hover ----

void LRootWindow::SetFocusControl(const RCPtr<LControl>& control) { m_focus = control; }

void LRootWindow::ClearFocusControl() {
  m_previousFocus = m_focus;
  m_focus = nullptr;
}

PXRESULT LRootWindow::SetCaptureControl(const RCPtr<LControl>& control) {
  if (control == nullptr) return E_INVALIDARG;
  // A control taking the capture the window already gives it keeps it:
  // ending it would leave the window pointing at a control that no longer
  // captures, and whose release would then never hand the capture back.
  if (RCPtr<LControl> previous = m_capture; previous != nullptr && previous != control) previous->EndMouseCapture();
  m_capture = control;
  return S_OK;
}

PXRESULT LRootWindow::ReleaseCaptureControl() {
  m_capture = nullptr;
  return S_OK;
}

PXRESULT LRootWindow::SetHoverControl(const RCPtr<LControl>& control) {
  RCPtr<LControl> candidate = control;
  // During a capture only the capturing control can be hovered.
  if (m_capture != nullptr && candidate != m_capture) candidate = nullptr;
  if (candidate == m_hover) return S_OK;
  RCPtr<LControl> owner;
  if (candidate != nullptr && candidate != m_capture) {
    LControl* c = candidate.Get();
    WString text;
    c->GetToolTipText(text);
    while (text.IsEmpty() && c->UsesParentToolTip() && c->GetParent() != nullptr) {
      c = c->GetParent();
      c->GetToolTipText(text);
    }
    if (!text.IsEmpty()) owner = RCPtr<LControl>(c);
  }
  if (owner != m_toolTipOwner) {
    RCPtr<LControl> old = std::move(m_toolTipOwner);
    if (old != nullptr) old->ShowToolTip(false);
    m_toolTipOwner = owner;
    if (owner != nullptr) owner->ShowToolTip(true);
  }
  RCPtr<LControl> old = std::move(m_hover);
  // A control taken out of every tree is only let go.
  if (old != nullptr && !Detached(*old)) old->OnMouseLeave();
  m_hover = candidate;
  if (candidate != nullptr) candidate->OnMouseEnter();
  return S_OK;
}

namespace {

// The window whose holder let the focus go for the Ctrl+Tab that switches to
// another window, and that move.
struct SwitchLetGo {
  const LRootWindow* window = nullptr;
  std::uint64_t move = 0;
};
thread_local SwitchLetGo t_switchLetGo;

}  // namespace

void LRootWindow::CycleWindowFocus(const RCPtr<LKeyParam>& key) {
  if (m_osWindow == nullptr || !m_osWindow->IsActive() || m_osWindow->IsModal()) return;
  const bool shift = key != nullptr && (key->key[0] & kShiftBit) != 0;
  const std::uint32_t count = TheFrameworkApp != nullptr ? TheFrameworkApp->GetRootWindowCount() : 0;
  // The holder is asked first, as by any move. A holder that refuses keeps
  // the focus; one whose answer moved it leaves it there.
  const auto holderLetsGo = [this] {
    if (const RCPtr<LControl> holder = m_focus; holder != nullptr && holder->CanHoldFocus()) {
      if (!holder->CanLoseFocus()) return false;
      if (m_focus != nullptr && m_focus != holder) return false;
    }
    return true;
  };
  if (count <= 1) {
    {
      const LControl::FocusMoveScope move;
      if (!holderLetsGo()) return;
    }
    if (RCPtr<LControl> content = m_content) {
      content->KillFocus();
      content->MoveFocus(shift ? 0 : 1);
    }
    return;
  }
  // The question and the switch are one move: the platform tells this
  // window at once that it lost the focus, and the holder, asked already,
  // is not asked again there.
  const LControl::FocusMoveScope move;
  if (!holderLetsGo()) return;
  t_switchLetGo = {this, LControl::CurrentFocusMove()};
  std::int32_t index = -1;
  for (std::uint32_t i = count; i-- > 0;) {
    if (TheFrameworkApp->GetRootWindow(i).Get() == this) {
      index = static_cast<std::int32_t>(i);
      break;
    }
  }
  std::int32_t next = shift ? index - 1 : index + 1;
  if (next < 0) next = static_cast<std::int32_t>(count) - 1;
  if (next >= static_cast<std::int32_t>(count)) next = 0;
  RCPtr<LRootWindow> window = TheFrameworkApp->GetRootWindow(static_cast<std::uint32_t>(next));
  IWindowOSServices* os = window != nullptr ? window->GetOSWindow() : nullptr;
  if (os == nullptr || os->IsActive()) return;
  os->SetFocus();
}

void LRootWindow::OnNativeFocusLost() {
  SetHoverControl(nullptr);
  if (RCPtr<LControl> content = m_content) {
    // Inside the Ctrl+Tab that switches away the holder has let go already:
    // it is not asked again, and the focus only leaves.
    const bool letGo = m_focus != nullptr && t_switchLetGo.window == this && t_switchLetGo.move != 0 &&
                       t_switchLetGo.move == LControl::CurrentFocusMove();
    if (!letGo) content->MoveFocus(1);
    content->KillFocus();
  }
}

void LRootWindow::OnNativeFocusGained() {
  if (m_focus == nullptr && m_previousFocus != nullptr &&
      m_previousFocus->GetTopLevelControl()->GetRootWindow() == this) {
    RCPtr<LControl> previous = m_previousFocus;
    previous->MoveFocus(1);
  } else if (RCPtr<LControl> content = m_content) {
    content->MoveFocus(1);
  }
}

void LRootWindow::OnCaptureLost() {
  if (RCPtr<LControl> capture = m_capture) capture->EndMouseCapture();
}

// ---- Native window ----

PointT<LONG> LRootWindow::GetMousePosition() {
  if (m_osWindow == nullptr) return {0, 0};
  PointT<LONG> p{0, 0};
  if (m_osWindow->IsActive()) {
    m_osWindow->GetMousePosition(p);
    return p;
  }
  const PointT<LONG> screen = TheFrameworkApp != nullptr ? TheFrameworkApp->GetMousePosition() : PointT<LONG>{0, 0};
  m_osWindow->ScreenToClient(p, screen);
  return p;
}

std::uint32_t LRootWindow::GetMouseButtons() {
  if (m_osWindow == nullptr) return 0;
  if (m_osWindow->IsActive()) return m_osWindow->GetMouseButtons();
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetMouseButtons() : 0;
}

HCURSOR LRootWindow::SetCursor(HCURSOR cursor) {
  if (m_osWindow == nullptr) return nullptr;
  if (cursor == nullptr && TheFrameworkApp != nullptr) cursor = TheFrameworkApp->GetCursor(UI_CURSOR_ARROW_DEFAULT);
  return m_osWindow->SetCursor(cursor);
}

void LRootWindow::SetTextEditing(bool editing, LControl* control, std::intptr_t extra) {
  if (m_osWindow == nullptr) return;
  if (!editing) {
    m_osWindow->NotifyTextEditing(0, extra);
  } else if (control != nullptr && control->IsTextInput()) {
    m_osWindow->NotifyTextEditing(1, extra);
  }
}

PXRESULT LRootWindow::RequestClose(std::int32_t result) {
  if (m_osWindow == nullptr) return E_FAIL;
  m_closeResult = result;
  m_closeRequested = 1;
  return S_OK;
}

void LRootWindow::OnSystemClose() {
  // A dialog decides itself: its listeners may veto, else it ends with 2.
  if (RCPtr<LDialog> dialog{m_content}; dialog != nullptr) {
    dialog->EndDialog(2);
    return;
  }
  if (m_osWindow == nullptr) return;
  m_closeResult = 0;
  m_closeRequested = 1;
}

bool LRootWindow::ProcessNotifications(bool idle) {
  // Ending the window may release it while this call runs.
  RCPtr<LRootWindow> self(this);
  const bool more = Process(idle);
  if (m_closeRequested != 0) {
    m_closeRequested = 0;
    if (m_osWindow != nullptr) m_osWindow->EndModal(m_closeResult);
  }
  return more;
}

}  // namespace PX
