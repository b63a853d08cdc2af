// A script of clicks, drags, wheels and keys played on the test skin's
// tree through the root window, with what each step must change and a
// picture of the window after it (input-script-NN-*.png in the tests'
// output) for review.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "GdiCanvas.h"
#include "LibLoaderApi.h"
#include "SkinTestSupport.h"
#include "TestSkin.h"

namespace PX {
namespace {

// The ids heard from the controls, as "control:ID" without "NID_".
class ScriptSpy : public LNotificationClient {
 public:
  // Entries are appended in order of arrival, so the text also checks order: a focus move reads as
  // the loser's notice, then the gainer's.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    const auto* control = dynamic_cast<const LControl*>(source.Get());
    std::string id = testing::Narrow(WString(n->GetID()));
    // With a start of 0, rfind matches at the front only: NID_LEFT_CLICK becomes LEFT_CLICK, and
    // an id without the prefix stays whole.
    if (id.rfind("NID_", 0) == 0) id = id.substr(4);
    if (!heard.empty()) heard += ' ';
    heard += control != nullptr ? testing::Narrow(control->GetName()) : std::string("?");
    heard += ':';
    heard += id;
    return S_OK;
  }
  // Leaves the text empty, so each call returns only what was heard since the last one.
  std::string Take() { return std::exchange(heard, std::string()); }
  std::string heard;
};

// The casts cut off fractions, so 77.9 reads as 77 and a difference below one pixel may not show.
std::string RectText(const RectT<double>& r) {
  return std::to_string(static_cast<int>(r.x)) + " " + std::to_string(static_cast<int>(r.y)) + " " +
         std::to_string(static_cast<int>(r.width)) + " " + std::to_string(static_cast<int>(r.height));
}

TEST(ControlInputScript, PlaysOnTheTestSkinAndDrawsEachStep) {
  testing::GdiCanvas canvas(160, 96);
  Win32Resources::RemoveAll();
  RCPtr<LControlFactory> factory(new LControlFactory(u"Looks"));
  ASSERT_EQ(testing::LoadTestSkin(*factory), S_OK);
  StandInForUnknownClasses(*factory);
  {
    // The same size as the canvas, so a picture covers the whole window.
    TestWindow window(factory, 160, 96);
    ASSERT_EQ(window.root->LoadContentControl(u"mainControl"), S_OK);
    window.content = window.root->GetContentControl();
    InputDriver input(*window.root, window.os);
    const RCPtr<LControl> main = window.content;
    const RCPtr<LControl> ok(main->FindChild(u"ok"));
    const RCPtr<LControl> rate(main->FindChild(u"rate"));
    const RCPtr<LControl> gain(main->FindChild(u"gain"));
    ASSERT_TRUE(ok != nullptr && rate != nullptr && gain != nullptr);
    RCPtr<ScriptSpy> spy(new ScriptSpy);
    for (const RCPtr<LControl>& c : {ok, rate, gain}) {
      // Hover is not subscribed, so hover-ok expects silence. click-ok expects no focus notice
      // either, because ok already holds the focus by then.
      for (const char16_t* id : {u"NID_LEFT_CLICK", u"NID_RIGHT_CLICK", u"NID_HAS_FOCUS_CONDITION_CHANGE"}) {
        spy->Subscribe(RCPtr<LNotificationDistributor>(c.Get()), id);
      }
    }

    // The panel's client area starts at (3, 3): ok at (9, 9) 64 x 24, rate
    // at (79, 9) 72 x 20, gain at (60, 39) 40 x 40 in the window.
    const struct Step {
      // Also ends the picture's file name, so it must be valid in one.
      const char* name;
      // The steps share one window and depend on their order: the press in resize-ok takes the
      // focus back from gain, and the later Tab starts from ok.
      std::function<void()> act;
      std::string heard;
      std::function<void()> check;
    } steps[] = {
        {"hover-ok", [&] { input.Move({20, 15}); }, "", [&] { EXPECT_TRUE(ok->IsHovered()); }},
        {"click-ok", [&] { input.Click(kMouseButtonLeft, {20, 15}); }, "ok:LEFT_CLICK",
         [&] { EXPECT_TRUE(ok->HasFocus()) << "the window gave it the focus"; }},
        {"drag-gain",
         [&] {
           input.Press(kMouseButtonLeft, {80, 59});
           // Set between the press and the first move, so the whole drag moves the control. In a
           // drag mode the release is no click, hence no LEFT_CLICK in the expected text.
           gain->SetDragMode(LControl::kDragModeMove, LControl::kDragHorizontal | LControl::kDragVertical);
           input.Move({90, 62});
           // The pointer has gone 20 right and 5 down since the press. In the panel's client area
           // gain began at (57, 36), so it ends at (77, 41).
           input.Move({100, 64});
           input.Release(kMouseButtonLeft, {100, 64});
         },
         "ok:HAS_FOCUS_CONDITION_CHANGE gain:HAS_FOCUS_CONDITION_CHANGE",
         [&] { EXPECT_EQ(RectText(gain->GetRect()), "77 41 40 40"); }},
        {"resize-ok",
         [&] {
           // Three pixels inside ok's right edge, which lies at 9 + 64 = 73. Ending at x = 50 is
           // 20 to the left, so the width goes from 64 to 44 while the left edge stays.
           input.Press(kMouseButtonLeft, {70, 20});
           ok->SetDragMode(LControl::kDragModeResize, LControl::kDragRightEdge);
           input.Move({71, 20});
           input.Move({50, 20});
           input.Release(kMouseButtonLeft, {50, 20});
         },
         "gain:HAS_FOCUS_CONDITION_CHANGE ok:HAS_FOCUS_CONDITION_CHANGE",
         [&] { EXPECT_EQ(RectText(ok->GetRect()), "6 6 44 24"); }},
        {"wheel-rate", [&] { input.Wheel(0, {100, 15}); }, "",
         [&] { EXPECT_EQ(window.root->GetHoverControl(), rate); }},
        {"tab", [&] { input.Key(VK_TAB); }, "ok:HAS_FOCUS_CONDITION_CHANGE rate:HAS_FOCUS_CONDITION_CHANGE",
         [&] { EXPECT_TRUE(rate->HasFocus()); }},
        {"right-click-rate", [&] { input.Click(kMouseButtonRight, {100, 15}); }, "rate:RIGHT_CLICK",
         [&] { EXPECT_EQ(window.root->GetCaptureControl(), nullptr); }},
    };
    int index = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.act();
      // Taken before the check and the drawing: a notice either one caused would count towards the
      // next step.
      EXPECT_EQ(spy->Take(), step.heard);
      step.check();
      EXPECT_EQ(CheckTree(*main), "");
      canvas.Begin(0xFF000000);
      std::vector<RCPtr<LControl>> overlays;
      canvas.Renderer().PushState();
      EXPECT_EQ(main->Draw(canvas.Renderer(), canvas.Dirty(), overlays, false), S_OK);
      canvas.Renderer().PopState();
      canvas.End();
      char prefix[32];
      // The index is raised first, so the pictures count from 01.
      std::snprintf(prefix, sizeof prefix, "input-script-%02d-", ++index);
      EXPECT_TRUE(std::filesystem::exists(canvas.WritePng(prefix + std::string(step.name))));
    }
    spy->UnsubscribeAll();
  }
  // The window and its controls went with the scope above; the factory goes next and the resources
  // last.
  factory = nullptr;
  Win32Resources::RemoveAll();
}

}  // namespace
}  // namespace PX
