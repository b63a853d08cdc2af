// The file dropper: it follows the pointer from the first move, goes at
// the tick after the release with its last place in its layout, stays
// after a press without a move, and never takes the focus.
#include <gtest/gtest.h>

#include "Controls/FileDropper.h"
#include "SkinTreeBuilder.h"

namespace PX {
namespace {

using testing::ControlsWindow;
using testing::SkinNode;

RCPtr<LFileDropper> MakeDropper(ControlsWindow& window) {
  RCPtr<LFileDropper> dropper(
      window.Create(SkinNode(u"Framework.FileDropper", u"dropper", [](LLayoutDescriptor& l) {
        PlaceAt(20, 20, 30, 30)(l);
        l.IsVisible = false;  // shown by the dropper itself
      })));
  EXPECT_NE(dropper, nullptr);
  return dropper;
}

TEST(FileDropper, FollowsThePointerAndGoesAtTheTickAfterTheRelease) {
  ControlsWindow window;
  RCPtr<LFileDropper> dropper = MakeDropper(window);
  EXPECT_TRUE(dropper->IsVisible(false));
  window.input.Press(kMouseButtonLeft, {30, 30});
  window.input.Move({130, 80});  // the whole distance at the first move
  EXPECT_EQ(dropper->GetRect().x, 120);
  EXPECT_EQ(dropper->GetRect().y, 70);
  window.input.Move({140, 90});
  window.input.Release(kMouseButtonLeft, {140, 90});
  EXPECT_FALSE(dropper->IsVisible(false));
  EXPECT_EQ(dropper->GetParent(), window.content.Get());
  window.Tick(10);
  EXPECT_EQ(dropper->GetParent(), nullptr);
  EXPECT_EQ(window.content->FindChild(u"dropper"), nullptr);
  const LLayoutDescriptor& layout = *dropper->GetLayout();
  EXPECT_EQ(layout.XPositionAbs, 130);
  EXPECT_EQ(layout.YPositionAbs, 80);
  EXPECT_FALSE(layout.XIsDocked);
  EXPECT_FALSE(dropper->HasFocus());
}

TEST(FileDropper, APressWithoutAMoveLeavesItAndNeverFocusesIt) {
  ControlsWindow window;
  RCPtr<LFileDropper> dropper = MakeDropper(window);
  window.input.Click(kMouseButtonLeft, {30, 30});
  window.Tick(10);
  EXPECT_EQ(dropper->GetParent(), window.content.Get());
  EXPECT_TRUE(dropper->IsVisible(false));
  EXPECT_EQ(dropper->GetRect().x, 20);
  EXPECT_FALSE(dropper->HasFocus());
  EXPECT_NE(window.root->GetFocusControl().Get(), static_cast<LControl*>(dropper.Get()));
}

}  // namespace
}  // namespace PX
