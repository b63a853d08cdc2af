/*
 * Switches a set of pages by the name a button shares with its page. Initialize looks up the two
 * holders, selects the first button in tab order and subscribes to the clicks. Clicks, indexes and
 * re-skins all go through SelectTab, which sets the button values, shows the matching page, stores
 * the name and then tells the hook and the subscribers. Only the name is stored, so the selected
 * index and page are looked up afresh at each call.
 */
#include "Controls/TabControl.h"

namespace PX {

namespace {

constexpr char16_t kNidTabSelected[] = u"NID_TAB_SELECTED";

}  // namespace

LTabControl::LTabControl(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

// With both holders null, SelectTab and SelectTabAt answer E_FAIL and the lookups answer -1, 0 or
// null.
PXRESULT LTabControl::ReleaseCircularReferences() {
  m_buttonHolder = nullptr;
  m_pageHolder = nullptr;
  return LPanel::ReleaseCircularReferences();
}

PXRESULT LTabControl::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  const PXRESULT result = LPanel::ApplyDescriptor(descriptor);
  // SelectTab runs in full even for the same name, so OnTabSelected and the notification come
  // again. Its result is dropped.
  if (IsCreated()) SelectTab(m_selectedName);
  return result;
}

PXRESULT LTabControl::Initialize() {
  if (LPanel::Initialize() < 0) return E_FAIL;
  m_buttonHolder = RCPtr<LControl>(FindChild(u"buttonHolder"));
  m_pageHolder = RCPtr<LControl>(FindChild(u"pageHolder"));
  // Comes before the subscriptions: a failure leaves without a handler, and success proves
  // m_buttonHolder non-null for the loop below.
  const PXRESULT result = SelectTabAt(0);
  if (result < 0) return result;
  CreateHandler();
  // Only the buttons there now: ones added later select nothing.
  const LControl::ChildControlList& buttons = m_buttonHolder->GetChildren();
  for (std::uint32_t i = 0; i < buttons.GetCount(); ++i) {
    m_handler->Subscribe(&LTabControl::OnTabButtonClick, RCPtr<LNotificationDistributor>(buttons.GetAt(i).Get()),
                            u"NID_LEFT_CLICK");
  }
  return result;
}

std::int32_t LTabControl::GetTabCount() const {
  return m_pageHolder != nullptr ? static_cast<std::int32_t>(m_pageHolder->GetChildren().GetCount()) : 0;
}

std::int32_t LTabControl::FindTab(const WString& name) const {
  if (m_buttonHolder == nullptr) return -1;
  const LControl::ChildControlList& buttons = m_buttonHolder->GetChildren();
  // Searched from the end, so of two equal names the higher index wins: a, b, a gives 2 for a.
  for (std::uint32_t i = buttons.GetCount(); i-- > 0;) {
    if (buttons.GetAt(i)->GetName() == name) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::int32_t LTabControl::GetSelectedIndex() const { return FindTab(m_selectedName); }

// The holders may list buttons and pages in different orders: a page is
// found by its name, never by its button's index.
RCPtr<LControl> LTabControl::GetSelectedPage() const { return GetPage(m_selectedName); }

RCPtr<LControl> LTabControl::GetPage(const WString& name) const {
  // A page without a button of its name is not found here, though GetPageAt still reaches it.
  if (m_pageHolder == nullptr || FindTab(name) < 0) return nullptr;
  return RCPtr<LControl>(m_pageHolder->FindChild(name));
}

RCPtr<LControl> LTabControl::GetPageAt(std::int32_t index) const {
  if (index < 0 || index >= GetTabCount()) return nullptr;
  return m_pageHolder->GetChildren().GetAt(static_cast<std::uint32_t>(index));
}

PXRESULT LTabControl::SelectTab(const WString& name) {
  if (m_buttonHolder == nullptr) return E_FAIL;
  RCPtr<LControl> self(this);
  // Copies: a subscriber may change a holder while it hears of the change.
  const WString selected = name;
  RCPtr<LControl> buttonHolder = m_buttonHolder;
  for (std::uint32_t i = buttonHolder->GetChildren().GetCount(); i-- > 0;) {
    // A callback may have removed children: if the count falls from 5 to 2 during pass 4, passes 3
    // and 2 are skipped.
    if (i >= buttonHolder->GetChildren().GetCount()) continue;
    RCPtr<LControl> button = buttonHolder->GetChildren().GetAt(i);
    button->SetValue(button->GetName() == selected ? 1.0 : 0.0);
  }
  if (m_pageHolder == nullptr) return E_FAIL;
  RCPtr<LControl> pageHolder = m_pageHolder;
  for (std::uint32_t i = pageHolder->GetChildren().GetCount(); i-- > 0;) {
    if (i >= pageHolder->GetChildren().GetCount()) continue;
    RCPtr<LControl> page = pageHolder->GetChildren().GetAt(i);
    page->SetVisible(page->GetName() == selected);
  }
  // Stored before the hook and the notification, so both see the new selection through the
  // getters. An unknown name is stored too, giving index -1.
  m_selectedName = selected;
  OnTabSelected(GetSelectedIndex());
  Notify(LNotification::Create(kNidTabSelected, RCPtr<LRefCountedObject>(GetSelectedPage())));
  return S_OK;
}

PXRESULT LTabControl::SelectTabAt(std::int32_t index) {
  if (m_buttonHolder == nullptr || index < 0 ||
      static_cast<std::uint32_t>(index) >= m_buttonHolder->GetChildren().GetCount()) {
    return E_FAIL;
  }
  // This index counts in tab order, FindTab's in insertion order, so SelectTabAt(0) may well leave
  // GetSelectedIndex() at 2.
  const WString name = m_buttonHolder->GetChildren().GetAt(static_cast<std::uint32_t>(index), kTabOrder)->GetName();
  return SelectTab(name);
}

PXRESULT LTabControl::OnTabButtonClick(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  (void)notification;
  RCPtr<LControl> button(source);
  if (button != nullptr) SelectTab(button->GetName());
  return 1;
}

}  // namespace PX
