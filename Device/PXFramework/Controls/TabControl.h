// Tabbed pages. The skin gives the tab control two holders: "buttonHolder",
// whose children are the tab buttons, and "pageHolder", whose children are
// the pages; a button and its page share a control name.
//
//   tabControl
//   +- buttonHolder: general  advanced  about     (buttons, value 1 = on)
//   +- pageHolder:   general  advanced  about     (pages, one shown)
//
// Selecting a tab by name turns its button on and every other one off,
// shows its page alone and sends "NID_TAB_SELECTED" with the page (null
// when no page has the name). A click on a button present at creation
// selects its tab; at creation the first button in the holder's tab order
// is selected, and a re-skin keeps the selection.
//
// Skin class "Framework.TabControl". Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Panel.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LTabControl : public LNotificationLevel<LTabControl, LPanel, HearsOnceCreated> {
 public:
  LTabControl(const RCPtr<LControl>& parent, const WString& name);

  // Its own callbacks first, then the base's.
  PXRESULT ReleaseCircularReferences() override;
  // The scroll view's, then on a re-skin the selection again.
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  // Finds the holders, selects the first tab (E_FAIL without buttons) and
  // listens to the buttons' clicks.
  PXRESULT Initialize() override;

  // The number of pages; 0 without the page holder.
  virtual std::int32_t GetTabCount() const;
  // The insertion index of the button of that name; -1 when none.
  virtual std::int32_t FindTab(const WString& name) const;
  virtual std::int32_t GetSelectedIndex() const;
  // The page named like the selected tab; null when none.
  virtual RCPtr<LControl> GetSelectedPage() const;
  virtual const WString& GetSelectedName() const { return m_selectedName; }
  // The page of that name; null when none.
  virtual RCPtr<LControl> GetPage(const WString& name) const;
  // The page at an insertion index; null outside the pages.
  virtual RCPtr<LControl> GetPageAt(std::int32_t index) const;
  // E_FAIL without the button holder, or without the page holder (after
  // the buttons were switched); else 0.
  virtual PXRESULT SelectTab(const WString& name);
  // The tab of the button at index in the holder's tab order; E_FAIL
  // without the holder or for an index outside its buttons.
  virtual PXRESULT SelectTabAt(std::int32_t index);
  // Called by SelectTab with the selected index; empty.
  virtual void OnTabSelected(std::int32_t index) { (void)index; }

 private:
  PXRESULT OnTabButtonClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LControl> m_buttonHolder;
  RCPtr<LControl> m_pageHolder;
  WString m_selectedName;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LTabControl, "class PX::LTabControl");
