/*
 * Keeps a row of menu titles as child controls and finds them by counting the LComboMenu children,
 * so the child order is the title order and no second list has to be kept in step. Initialize
 * counts the skin's titles into m_staticTitleCount and settles the template descriptor; AddMenu,
 * InsertMenu and CreateTitle then build run-time titles behind those, and ApplyDescriptor makes
 * them again after a re-skin. Menu indexes are offsets from m_staticTitleCount, so it has to be
 * final before the first menu is added. The remaining methods track the previous focus and connect
 * the popups to the root window's queue.
 */
#include "Controls/MainMenu.h"

#include <vector>

#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "Notification/NotificationQueue.h"

namespace PX {

namespace {

constexpr char16_t kTemplateName[] = u"templateMenu";
constexpr char16_t kLabelPrefix[] = u"MENU_LABEL.";

}  // namespace

// ---- Titles ----

std::int32_t LMainMenu::GetTitleCount() const {
  std::int32_t count = 0;
  for (std::uint32_t i = 0; i < GetChildren().GetCount(); ++i) {
    if (dynamic_cast<LComboMenu*>(GetChildren().GetAt(i).Get()) != nullptr) ++count;
  }
  return count;
}

RCPtr<LComboMenu> LMainMenu::GetTitle(std::int32_t n) const {
  if (n < 0) return RCPtr<LComboMenu>();
  for (std::uint32_t i = 0; i < GetChildren().GetCount(); ++i) {
    LComboMenu* title = dynamic_cast<LComboMenu*>(GetChildren().GetAt(i).Get());
    // n counts down on titles only, because the null test comes first: for n = 1 the first title
    // leaves n at 0 and the second one is returned.
    if (title != nullptr && n-- == 0) return RCPtr<LComboMenu>(title);
  }
  return RCPtr<LComboMenu>();
}

std::int32_t LMainMenu::FindTitle(const WString& name) const {
  std::int32_t found = -1;
  std::int32_t index = 0;
  for (std::uint32_t i = 0; i < GetChildren().GetCount(); ++i) {
    const LComboMenu* title = dynamic_cast<LComboMenu*>(GetChildren().GetAt(i).Get());
    if (title == nullptr) continue;
    // There is no early exit, so a later title of the same name overrides an earlier one.
    if (title->GetName() == name) found = index;
    ++index;
  }
  return found;
}

std::int32_t LMainMenu::FindMenu(const WString& name) const {
  const std::int32_t title = FindTitle(name);
  // With 2 static titles, title 3 gives menu index 1 and title 1 gives -1. A name that is not
  // found is -1 already and stays below the count even when the count is 0.
  return title >= m_staticTitleCount ? title - m_staticTitleCount : -1;
}

WString LMainMenu::GetTitleName(std::int32_t menuIndex) const {
  if (menuIndex < 0) return WString();
  const RCPtr<LComboMenu> title = GetTitle(m_staticTitleCount + menuIndex);
  return title != nullptr ? title->GetName() : WString();
}

RCPtr<LMenuDescriptor> LMainMenu::GetTitleMenu(const LComboMenu& title) {
  const RCPtr<LPopupMenu> popup = title.GetPopupMenu();
  return popup != nullptr ? popup->GetMenu() : RCPtr<LMenuDescriptor>();
}

PXRESULT LMainMenu::CreateTitle(const WString& name) {
  if (FindChild(name) != nullptr) return E_INVALIDARG;
  LControlFactory* factory = GetControlFactory();
  if (m_templateDescriptor == nullptr || factory == nullptr) return E_FAIL;
  // The layout is copied because the position fields below are overwritten for each title; the
  // template's own layout has to stay as it is for the next one.
  RCPtr<LLayoutDescriptor> layout(m_templateDescriptor->GetLayout() != nullptr
                                      ? new LLayoutDescriptor(*m_templateDescriptor->GetLayout())
                                      : new LLayoutDescriptor);
  // A title starts at the right edge of the last one; only the first
  // run-time title made from a "templateMenu" keeps the template's place.
  const std::int32_t count = GetTitleCount();
  // With 2 static titles and a template, the first run-time title sees count 2 and keeps the
  // template's place, and the next sees 3 and is anchored to title 2. Without a template the first
  // one is anchored too, unless the bar has no title to anchor to.
  if ((count > m_staticTitleCount || !m_hasTemplate) && count > 0) {
    layout->XPlacementAnchor = 0.0f;
    layout->XPositionToControl = kPositionToNamed;
    layout->XPositionToControlName = GetTitle(count - 1)->GetName();
    layout->XPositionRel = 1.0f;
    layout->XPositionAbs = 0.0;
  }
  RCPtr<LControl> created =
      factory->CreateControl(factory->CloneControlDescriptor(m_templateDescriptor, layout, name), RCPtr<LControl>(this));
  RCPtr<LComboMenu> title(dynamic_cast<LComboMenu*>(created.Get()));
  if (title == nullptr) {
    // A template of another class makes no title.
    if (created != nullptr) created->Close();
    return E_FAIL;
  }
  title->SetFocusScope(true);
  LRootWindow* root = GetRootWindow();
  // Without a root window the popup gets no target here; RegisterIdleHandler sets it later.
  if (const RCPtr<LPopupMenu> popup = title->GetPopupMenu(); popup != nullptr && root != nullptr) {
    popup->SetNotificationTarget(RCPtr<LNotificationQueue>(root));
  }
  return S_OK;
}

// The new control is made at the end of the row, and then contents move between the controls while
// the controls keep their order. With 1 static title and File and Edit as titles 1 and 2,
// inserting Tools before Edit gives pos 2, moves Edit's contents into title 3, fills title 2 with
// Tools and returns 2 - 1 = 1.
PXRESULT LMainMenu::InsertMenu(const WString& beforeName, const WString& name, const WString& label,
                               const RCPtr<LMenuDescriptor>& menu) {
  std::int32_t pos;
  if (!beforeName.IsEmpty()) {
    pos = FindMenu(beforeName);
    if (pos < 0) return E_INVALIDARG;
    pos += m_staticTitleCount;
  } else {
    pos = GetTitleCount();
  }
  // A name already taken makes no title; nothing may move then, or the
  // last title's menu would be lost.
  const PXRESULT created = CreateTitle(name);
  if (created < 0) return created;
  RCPtr<LMainMenu> self(this);
  // Runs from the last title down, so that each title is read before it is overwritten. The first
  // pass also renames the control just created, which frees the new name for title pos. When
  // appending, pos is the last title and nothing moves.
  for (std::int32_t b = GetTitleCount() - 1; b > pos; --b) {
    const RCPtr<LComboMenu> to = GetTitle(b);
    const RCPtr<LComboMenu> from = GetTitle(b - 1);
    const WString fromName = from->GetName();
    // Two titles never share a name, not even for a moment.
    from->SetName(fromName + WString(u"_"));
    if (const RCPtr<LPopupMenu> popup = to->GetPopupMenu(); popup != nullptr) popup->SetMenu(GetTitleMenu(*from));
    to->SetText(from->GetText());
    to->SetName(fromName);
  }
  const RCPtr<LComboMenu> title = GetTitle(pos);
  title->SetText(label);
  if (const RCPtr<LPopupMenu> popup = title->GetPopupMenu(); popup != nullptr) popup->SetMenu(menu);
  title->SetName(name);
  return pos - m_staticTitleCount;
}

PXRESULT LMainMenu::AddMenu(std::int32_t position, const WString& name, const WString& label,
                            const RCPtr<LMenuDescriptor>& menu) {
  const std::int32_t runTime = GetTitleCount() - m_staticTitleCount;
  if (position < 0 || position > runTime) return E_INVALIDARG;
  // A position inside the row is turned into the name of the title standing there, which
  // InsertMenu looks up again. With 2 run-time titles, positions 0 and 1 insert and 2 appends.
  return InsertMenu(position == runTime ? WString() : GetTitleName(position), name, label, menu);
}

// ---- Creation and re-skin ----

PXRESULT LMainMenu::Initialize() {
  const PXRESULT result = LControl::Initialize();
  SetNotFocusable(true);
  RCPtr<LMainMenu> self(this);
  // Goes backwards so that closing the template cannot shift the children still to be visited.
  for (std::uint32_t i = GetChildren().GetCount(); i-- > 0;) {
    RCPtr<LComboMenu> title(dynamic_cast<LComboMenu*>(GetChildren().GetAt(i).Get()));
    if (title == nullptr) continue;
    if (title->GetName() == WString(kTemplateName)) {
      // Assigned without a test, so the real template replaces a descriptor borrowed from an
      // ordinary title, whichever of the two is met first.
      m_templateDescriptor = title->GetDescriptor();
      title->Close();
      m_hasTemplate = true;
      continue;
    }
    title->SetFocusScope(true);
    ++m_staticTitleCount;
    if (m_templateDescriptor == nullptr) m_templateDescriptor = title->GetDescriptor();
  }
  // Has to follow the loop: AddMenu checks positions against the static count, and CreateTitle
  // needs the template descriptor.
  AddMenusFromStringTable();
  return result;
}

void LMainMenu::AddMenusFromStringTable() {
  RCPtr<LStringTable> table;
  GetStringTable(table);
  if (table == nullptr) return;
  std::vector<WString> labels;
  LStringTable::EntryList entries;
  const WString prefix(kLabelPrefix);
  table->GetEntriesWithPrefix(prefix, entries);
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) {
    const std::int32_t n = entries.GetAt(i).first.Mid(prefix.GetLength()).ToInt();
    // A label number is skin input: a negative or huge one is ignored.
    if (n < 0 || n >= kMaxMenuLabels) continue;
    // The vector grows to the highest number seen, and skipped numbers stay as empty labels:
    // entries 0 and 2 alone give three labels.
    if (static_cast<std::size_t>(n) >= labels.size()) labels.resize(static_cast<std::size_t>(n) + 1);
    labels[static_cast<std::size_t>(n)] = entries.GetAt(i).second;
  }
  std::vector<RCPtr<LMenuDescriptor>> menus;
  // Labels and menus are paired by index, so their counts must agree, gaps included; otherwise no
  // title is added.
  if (BuildContextMenu(menus) < 0 || menus.size() != labels.size()) return;
  // Ascending order matters, since AddMenu refuses a position beyond the run-time titles that
  // exist so far.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    AddMenu(static_cast<std::int32_t>(i), labels[i], labels[i], menus[i]);
  }
}

PXRESULT LMainMenu::AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor) {
  if (descriptor == nullptr) return S_OK;  // not taken back: a run-time title is made again
  // A descriptor can arrive without a control. The template's is kept all the same, because
  // CreateTitle clones the descriptor and needs no live control.
  if (child == nullptr) {
    if (descriptor->GetName() == WString(kTemplateName)) m_templateDescriptor = descriptor;
    return S_OK;
  }
  const PXRESULT result = LControl::AddChildControl(child, descriptor);
  // Until a template descriptor turns up, the first title added serves as the model.
  if (m_templateDescriptor == nullptr && dynamic_cast<LComboMenu*>(child.Get()) != nullptr) {
    m_templateDescriptor = child->GetDescriptor();
  }
  return result;
}

PXRESULT LMainMenu::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  if (!IsCreated()) return LControl::ApplyDescriptor(descriptor);
  RCPtr<LMainMenu> self(this);
  // Cleared before the base call because AddChildControl borrows a title's descriptor only while
  // this is null; the old skin's would otherwise block that.
  m_templateDescriptor = nullptr;
  struct Saved {
    RCPtr<LMenuDescriptor> menu;
    WString label;
    WString name;
  };
  // Menus, labels and names are read out while the old titles still exist, before the base call
  // applies the new descriptor.
  std::vector<Saved> saved;
  for (std::int32_t i = m_staticTitleCount, n = GetTitleCount(); i < n; ++i) {
    const RCPtr<LComboMenu> title = GetTitle(i);
    saved.push_back({GetTitleMenu(*title), title->GetText(), title->GetName()});
  }
  const PXRESULT result = LControl::ApplyDescriptor(descriptor);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (CreateTitle(saved[i].name) < 0) continue;
    const RCPtr<LComboMenu> title = GetTitle(m_staticTitleCount + static_cast<std::int32_t>(i));
    if (title == nullptr) continue;
    // A title saved without a menu leaves the new popup as the template made it.
    if (const RCPtr<LPopupMenu> popup = title->GetPopupMenu(); popup != nullptr && saved[i].menu != nullptr) {
      popup->SetMenu(saved[i].menu);
    }
    title->SetText(saved[i].label);
  }
  return result;
}

// ---- Focus, edit target, notifications ----

void LMainMenu::OnConditionsChanged(std::uint32_t previous) {
  const std::uint32_t now = GetConditionsParam()->conditions;
  // Acts only when the focus enters the bar. Later changes while the focus stays inside must not
  // replace the remembered control with one of the bar's own.
  if ((now & kConditionContainsFocus) != 0 && (previous & kConditionContainsFocus) == 0) {
    LRootWindow* root = GetRootWindow();
    m_previousFocus = root != nullptr ? root->GetPreviousFocusControl() : RCPtr<LControl>();
  }
}

void LMainMenu::RestoreFocusAfterMenu() {
  // The local reference keeps the control alive during MoveFocus, even if a focus change replaces
  // m_previousFocus meanwhile.
  const RCPtr<LControl> previous = m_previousFocus;
  if (previous != nullptr && previous->GetRootWindow() != nullptr) previous->MoveFocus(1);
}

void LMainMenu::GetEditTarget(RCPtr<LControl>& out) {
  if (m_previousFocus != nullptr && m_previousFocus->IsEditTarget()) {
    out = m_previousFocus;
  } else if (LControl* parent = GetParent(); parent != nullptr) {
    parent->GetEditTarget(out);
  } else {
    out = nullptr;
  }
}

PXRESULT LMainMenu::RegisterIdleHandler() {
  if (LRootWindow* root = GetRootWindow(); root != nullptr) {
    const RCPtr<LNotificationQueue> queue(root);
    // Covers the static titles as well as run-time titles that were created before there was a
    // root window.
    for (std::uint32_t i = GetChildren().GetCount(); i-- > 0;) {
      const LComboMenu* title = dynamic_cast<LComboMenu*>(GetChildren().GetAt(i).Get());
      if (title == nullptr) continue;
      // A popup that has its target keeps it.
      if (const RCPtr<LPopupMenu> popup = title->GetPopupMenu(); popup != nullptr) popup->SetNotificationTarget(queue);
    }
  }
  return LControl::RegisterIdleHandler();
}

PXRESULT LMainMenu::ReleaseCircularReferences() {
  // Drops references that could keep controls alive in a cycle. With the template descriptor gone,
  // CreateTitle returns E_FAIL from here on.
  m_previousFocus = nullptr;
  m_templateDescriptor = nullptr;
  return LControl::ReleaseCircularReferences();
}

}  // namespace PX
