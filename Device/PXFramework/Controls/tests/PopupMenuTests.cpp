// The popup menu as the control base uses it: created from the skin under
// the control that opens it, placed at the pointer inside the window, and
// closed through that control at its next tick after an item is chosen.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/KeyCode.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/PopupMenu.h"
#include "LibLoaderApi.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

constexpr const char* kSkin = R"(<r><Skins><Skin Name="s">
  <SubControl Class="Framework.PopupMenu" Name="contextMenu" XSizeAbs="80" YSizeAbs="40" TabStop="1"/>
</Skin></Skins></r>)";

// A window whose skin has the popup menu.
struct PopupWindow {
  PopupWindow() : factory(new LControlFactory(u"Test")) {
    EXPECT_EQ(RegisterFrameworkControlClasses(*factory), S_OK);
    EXPECT_EQ(testing::LoadSkinText(*factory, kSkin), S_OK);
    window = std::make_unique<TestWindow>(factory);
    owner = MakeControl(window->content, u"owner", PlaceAt(20, 30, 100, 40));
  }
  ~PopupWindow() {
    owner = nullptr;
    window.reset();
    Win32Resources::RemoveAll();
  }

  RCPtr<LControlFactory> factory;
  std::unique_ptr<TestWindow> window;
  RCPtr<LControl> owner;
};

std::string At(const PointT<double>& p) {
  return std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y));
}

// Hears the notifications the window's hot keys post.
class Heard : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    ids.push_back(testing::Narrow(WString(n->GetID())));
    return S_OK;
  }
  std::vector<std::string> ids;
};

TEST(PopupMenu, OpensAtThePointerTakesTheFocusAndDeliversTheChosenCommand) {
  PopupWindow p;
  TestWindow& w = *p.window;
  ASSERT_EQ(w.root->GetHotKeyManager()->RegisterHotKey(ParseKeyCode(u"Ctrl+VKEY_F7"), u"NID_COPY"), S_OK);
  RCPtr<Heard> heard(new Heard);
  heard->Subscribe(RCPtr<LNotificationDistributor>(w.root.Get()), u"NID_COPY");
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"Copy", u"NID_COPY", true, false);
  menu->InsertSeparator(1);
  menu->AddItem(2, u"Off", u"NID_OFF", false, false);
  p.owner->SetContextMenu(menu);
  w.os.mouse = {290, 180};
  ASSERT_EQ(p.owner->ShowContextMenu(menu), S_OK);
  auto* popup = dynamic_cast<LPopupMenu*>(p.owner->FindChild(u"contextMenu"));
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->GetMenu(), menu);
  EXPECT_TRUE(popup->IsVisible(false));
  EXPECT_EQ(At(popup->GetRootPosition()), "240,160") << "kept inside the window";
  EXPECT_EQ(w.root->GetFocusControl().Get(), popup);
  EXPECT_EQ(popup->SetMenu(nullptr), E_INVALIDARG);
  EXPECT_EQ(popup->ChooseItem(1), E_FAIL) << "a separator";
  EXPECT_EQ(popup->ChooseItem(2), E_FAIL) << "a disabled item";
  EXPECT_EQ(popup->ChooseItem(3), E_INVALIDARG);
  const RCPtr<LControl> held(popup);
  EXPECT_EQ(popup->ChooseItem(0), S_OK);
  EXPECT_FALSE(held->IsVisible(false));
  w.root->ProcessNotifications(true);
  EXPECT_EQ(heard->ids, (std::vector<std::string>{"NID_COPY"}));
  EXPECT_EQ(held->GetParent(), nullptr);
  EXPECT_EQ(p.owner->GetIdleRequests(), 0);
  heard->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
