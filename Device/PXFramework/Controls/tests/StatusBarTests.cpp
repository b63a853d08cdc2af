// The status bar: texts shown at once and posted, in their order, and its
// teardown.
#include <gtest/gtest.h>

#include "Application/Testing/TestTree.h"
#include "Controls/Label.h"
#include "Controls/StatusBar.h"
#include "TextBoxTestSupport.h"

namespace PX::testing {
namespace {

RCPtr<LControlDescriptor> Descriptor(const WString& className, const WString& name, double width) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  PlaceAt(0, 0, width, 16)(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = FlatLookList(0xFF303030);
  descriptor->SetSkin(skin);
  return descriptor;
}

// A status bar with its "label1" (or without it), created as the factory
// does, up to Initialize when initialize is set.
RCPtr<LStatusBar> MakeStatusBar(const RCPtr<LControl>& parent, bool withLabel, bool initialize = true) {
  // The label is taken through its whole creation before the bar's Initialize, so the bar already
  // has its child by then. The local reference ends with the block, and the bar's tree keeps the
  // label alive.
  RCPtr<LStatusBar> bar(new LStatusBar(parent, u"status"));
  bar->ApplyDescriptor(Descriptor(u"Framework.StatusBar", u"status", 200));
  if (withLabel) {
    RCPtr<LLabel> label(new LLabel(RCPtr<LControl>(bar.Get()), u"label1"));
    label->ApplyDescriptor(Descriptor(u"Framework.Label", u"label1", 200));
    label->Initialize();
    label->OnLayout();
    label->SetCreated();
  }
  // A caller that passes false has to run these steps itself before the bar accepts posted texts.
  if (initialize) {
    bar->Initialize();
    bar->OnLayout();
    bar->SetCreated();
  }
  return bar;
}

// The window is declared before the bar because the bar's initializer uses its content. Members
// are destroyed in reverse, so the bar's reference goes first.
class StatusBarTest : public ::testing::Test {
 protected:
  // Needs a bar with a label, as the label is used without a check.
  std::string Shown() { return Utf8(bar->GetLabel()->GetText()); }
  // Delivers the posted texts; until this runs the label keeps its old one.
  void Tick() { window.root->ProcessNotifications(true); }

  TestWindow window;
  RCPtr<LStatusBar> bar = MakeStatusBar(window.content, true);
};

TEST_F(StatusBarTest, PostedTextsShowAtTheNextTickInTheirOrder) {
  EXPECT_EQ(bar->PostText(u"A"), 0);
  EXPECT_EQ(bar->PostText(u"B"), 0);
  EXPECT_EQ(Shown(), "");
  Tick();
  // Both texts were delivered, so the later one stays.
  EXPECT_EQ(Shown(), "B");
}

TEST_F(StatusBarTest, ATextSetAtOnceIsNotOverwrittenByAnOlderPostedOne) {
  bar->PostText(u"A");
  // Empties the log so that the UpdateNow found below can only come from SetText.
  window.os.TakeLog();
  EXPECT_EQ(bar->SetText(u"B"), 0);
  EXPECT_EQ(Shown(), "B");
  EXPECT_NE(window.os.TakeLog().find("UpdateNow"), std::string::npos);  // painted before returning
  Tick();
  EXPECT_EQ(Shown(), "B");
}

TEST_F(StatusBarTest, NeverTakesTheFocus) {
  EXPECT_TRUE(bar->IsNotFocusable());
  bar->SetNotFocusable(false);
  // The flag is checked only after this call, so the test does not tell whether the setter is
  // ignored or undone here.
  bar->ApplyCreateParams();
  EXPECT_TRUE(bar->IsNotFocusable());
}

TEST(StatusBar, PostingBeforeInitializeFailsAndShowsNothing) {
  TestWindow window;
  RCPtr<LStatusBar> bar = MakeStatusBar(window.content, true, false);
  EXPECT_EQ(bar->PostText(u"early"), E_FAIL);
  bar->Initialize();
  bar->SetCreated();
  window.root->ProcessNotifications(true);
  // The refused text is dropped, not kept for delivery after Initialize.
  EXPECT_EQ(Utf8(bar->GetLabel()->GetText()), "");
  EXPECT_EQ(bar->PostText(u"now"), 0);
  window.root->ProcessNotifications(true);
  EXPECT_EQ(Utf8(bar->GetLabel()->GetText()), "now");
}

TEST(StatusBar, WithoutItsLabelItShowsNothingAndDoesNotFail) {
  TestWindow window;
  RCPtr<LStatusBar> bar = MakeStatusBar(window.content, false);
  EXPECT_EQ(bar->GetLabel(), nullptr);
  EXPECT_EQ(bar->SetText(u"x"), 0);
  EXPECT_EQ(bar->PostText(u"y"), 0);
  window.root->ProcessNotifications(true);
  // GetLabelText copes with the missing label, where going through GetLabel() would use a null
  // pointer.
  EXPECT_EQ(Utf8(bar->GetLabelText()), "");
}

TEST(StatusBar, GoesWhenClosedWithTextsStillQueued) {
  TestWindow window;
  RCPtr<LStatusBar> bar = MakeStatusBar(window.content, true);
  bar->PostText(u"left behind");
  // Taken before Close, so the label outlives the bar and its count can be read afterwards.
  RCPtr<LLabel> label = bar->GetLabel();
  bar->Close();
  bar = nullptr;
  // The label is held here alone: the status bar and its queue let it go.
  EXPECT_EQ(label->GetRefCount(), 1);
}

}  // namespace
}  // namespace PX::testing
