// A menu bar: a row of menu titles (LComboMenu), each dropping down a
// popup menu. Titles come from two places:
//
//   mainMenu
//   +- titleHelp       static title, placed by the skin (any name)
//   +- templateMenu    the skin's model of a run-time title: closed when
//   |                  the bar is created, cloned by AddMenu/InsertMenu
//   +- File, Edit ...  run-time titles, each starting where the one before
//                      it ends
//
// Static titles come first (title indexes 0 .. static count - 1), run-time
// titles after them in the order of the child list; a run-time title's
// menu index is its title index minus the static count. The bar can fill
// itself from its string table: labels under "MENU_LABEL.<n>", menus from
// the "CONTEXT_MENU" entries; each label is also its title's name.
//
//   mainMenu->AddMenu(0, u"File", u"File", fileMenu);        // menu index 0
//   mainMenu->InsertMenu(u"File", u"Tools", u"Tools", tools); // before it
//
// Every title's popup posts its items' notifications into the root
// window's queue. The bar itself never takes the focus; while focus is in
// it (in an open popup), it remembers the control that had the focus
// before, answers edit-target queries (cut, copy, paste) with that control
// and is where an activated item gives the focus back to.
//
// Skin class "Framework.MainMenu".
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Controls/ComboMenu.h"

namespace PX {

class LMainMenu : public LControl, public IMenuFocusKeeper {
 public:
  // Label numbers past this are ignored (string tables are skin input).
  static constexpr std::int32_t kMaxMenuLabels = 1024;

  LMainMenu(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // A run-time title at position (0 .. run-time title count) with the
  // menu; the new title's menu index. E_INVALIDARG for a position outside
  // that range; else InsertMenu's result.
  PXRESULT AddMenu(std::int32_t position, const WString& name, const WString& label,
                   const RCPtr<LMenuDescriptor>& menu);
  // A run-time title before the run-time title beforeName (appended when
  // empty); the titles from there on move one place to the right with
  // their labels, names and menus. The new title's menu index;
  // E_INVALIDARG, with nothing changed, when beforeName names no run-time
  // title or a child already bears name.
  PXRESULT InsertMenu(const WString& beforeName, const WString& name, const WString& label,
                      const RCPtr<LMenuDescriptor>& menu);
  // A new title after the last one, cloned from the template. E_INVALIDARG
  // when a child bears the name, E_FAIL without a template; else 0.
  PXRESULT CreateTitle(const WString& name);

  std::int32_t GetTitleCount() const;
  // Title n; null when there is none.
  RCPtr<LComboMenu> GetTitle(std::int32_t n) const;
  // The highest title index of that name; -1 when none.
  std::int32_t FindTitle(const WString& name) const;
  // The menu index of the run-time title of that name; -1 for a static
  // title or none.
  std::int32_t FindMenu(const WString& name) const;
  // That run-time title's name; empty when out of range.
  WString GetTitleName(std::int32_t menuIndex) const;
  // The menu a title's popup shows; null without a popup or a menu.
  static RCPtr<LMenuDescriptor> GetTitleMenu(const LComboMenu& title);
  std::int32_t GetStaticTitleCount() const { return m_staticTitleCount; }
  // The control that had the focus before the bar came to contain it.
  const RCPtr<LControl>& GetPreviousFocus() const { return m_previousFocus; }

  // An item of a title's popup (or of its submenus) was activated: the
  // remembered control takes the focus back when it is still in a window.
  void RestoreFocusAfterMenu() override;

  // The remembered control when it edits, else the parent's answer.
  void GetEditTarget(RCPtr<LControl>& out) override;
  // Remembers the root window's previous focus when the focus comes in.
  void OnConditionsChanged(std::uint32_t previous) override;
  // Every title's popup posts into the root window's queue; then the base.
  PXRESULT RegisterIdleHandler() override;
  // A re-skin: the run-time titles are made again with their menus,
  // labels and names.
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  // Static titles counted, the template closed, the string table's menus
  // added.
  PXRESULT Initialize() override;
  // The base's, remembering the template's descriptor on the way.
  PXRESULT AddChildControl(const RCPtr<LControl>& child, const RCPtr<LControlDescriptor>& descriptor) override;
  PXRESULT ReleaseCircularReferences() override;

 private:
  // The titles' menus, labels and names from the string table.
  void AddMenusFromStringTable();

  RCPtr<LControl> m_previousFocus;
  RCPtr<LControlDescriptor> m_templateDescriptor;
  std::int32_t m_staticTitleCount = 0;
  bool m_hasTemplate = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LMainMenu, "class PX::LMainMenu");
