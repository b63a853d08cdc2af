// The root window: its client area with and without a native window,
// invalidation, painting with the pass for unclipped controls, hover under
// a capture and the tooltip owner, content replacement and closing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/RootWindow.h"
#include "Application/Testing/TestTree.h"

namespace PX {
namespace {

// Gives x, y, width and height separated by spaces; the expected strings in the tests below are
// written in that order.
std::string Text(const RectT<LONG>& r) {
  return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

// The region's nodes hold edges, so each one is turned into a position and a size first. Nodes are
// joined with ", " in list order, and an empty region gives an empty text.
std::string RegionText(const RectRegion& region) {
  std::string text;
  for (const RegionNode* node = region.GetFirstNode(); node != nullptr; node = node->next) {
    if (!text.empty()) text += ", ";
    text += Text({node->left, node->top, node->right - node->left, node->bottom - node->top});
  }
  return text;
}

// A null native window is a supported state: the getters answer with fixed defaults, and a close
// request is refused with E_FAIL instead of being queued.
TEST(RootWindow, WithoutANativeWindowReportsDefaultsAndRefusesToClose) {
  RCPtr<LRootWindow> root(new LRootWindow(nullptr, nullptr));
  EXPECT_EQ(Text(root->GetClientRect()), "0 0 1024 768");
  EXPECT_EQ(root->GetMousePosition().x, 0);
  EXPECT_EQ(root->GetMousePosition().y, 0);
  EXPECT_EQ(root->GetMouseButtons(), 0u);
  EXPECT_EQ(root->SetCursor(nullptr), nullptr);
  EXPECT_EQ(root->RequestClose(3), E_FAIL);
  // There is no native window to take the new size, so the default rectangle remains.
  root->SetClientRect({0, 0, 10, 10});
  EXPECT_EQ(Text(root->GetClientRect()), "0 0 1024 768");
}

TEST(RootWindow, InvalidatesOnlyWhatLiesInTheClientArea) {
  // rect is what gets invalidated, region is what must then be dirty, and native is the exact log
  // of the fake window. The client area is 320 by 200, so {300, 190, 50, 50} is cut to 20 by 10,
  // and {-5, -5, 20, 10} keeps only its part up to x 15 and y 5. Rectangles outside the area or
  // without a positive size leave both texts empty.
  struct Case {
    RectT<LONG> rect;
    const char* region;
    const char* native;
  } cases[] = {
      {{10, 20, 30, 40}, "10 20 30 40", "InvalidateRect(10 20 30 40)"},
      {{-5, -5, 20, 10}, "0 0 15 5", "InvalidateRect(0 0 15 5)"},
      {{300, 190, 50, 50}, "300 190 20 10", "InvalidateRect(300 190 20 10)"},
      {{400, 10, 10, 10}, "", ""},
      {{10, 10, 0, 5}, "", ""},
      {{10, 10, -5, 5}, "", ""},
  };
  // Each case gets a window of its own, so no dirty region or log entry carries over from the case
  // before.
  for (const Case& c : cases) {
    FakeWindowOSServices os;
    RCPtr<LRootWindow> root(new LRootWindow(nullptr, &os));
    root->GetClientRect();
    root->InvalidateRect(c.rect);
    // The streamed rectangle tells which case failed.
    EXPECT_EQ(RegionText(root->GetDirtyRegion()), c.region) << Text(c.rect);
    EXPECT_EQ(os.TakeLog(), c.native) << Text(c.rect);
  }
}

// Size changes travel both ways: a native resize goes down to the content, and a content of fixed
// size goes up to the native window. The test checks that the first does not set off the second.
TEST(RootWindow, ClientRectangleFollowsTheNativeWindowAndATopLevelControlsSize) {
  TestWindow window;
  // The client rectangle keeps the native window's position, 100 50, while the content is laid out
  // from 0 0.
  EXPECT_EQ(Text(window.root->GetClientRect()), "100 50 320 200");
  // The content fills the client area...
  EXPECT_EQ(Text(window.content->GetRect().Round()), "0 0 320 200");
  // A native resize lays the content out again; nothing goes back to the window.
  window.os.client = {100, 50, 300, 150};
  // The fake already has its new rectangle at this point, so the size reported here and the one
  // the root window can read agree.
  window.root->OnNativeSize({300, 150});
  EXPECT_EQ(Text(window.content->GetRect().Round()), "0 0 300 150");
  // TakeLog also empties the log, so the later search sees only what the change of the axis layout
  // causes.
  EXPECT_EQ(window.os.TakeLog().find("SetClientRect"), std::string::npos);
  // A content of a fixed width takes the window's client area with it.
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  // The current specs are read first so that the position is handed back unchanged and only the
  // size differs.
  window.content->GetLayout()->GetAxis(0, position, size);
  // With the relative part at 0 the width is exactly 280. The height is left alone and stays 150.
  size.Kind = kSizeToSelf, size.Rel = 0, size.Abs = 280;
  window.content->SetAxisLayout(0, position, size);
  EXPECT_EQ(Text(window.root->GetClientRect()), "100 50 280 150");
  // The window is asked for a size at origin 0 0, yet the client rectangle above still reports 100
  // 50: the width changes without moving the window.
  EXPECT_NE(window.os.TakeLog().find("SetClientRect(0 0 280 150)"), std::string::npos);
  // Unchanged: nothing asked of the native window.
  window.root->SetClientRect({100, 50, 280, 150});
  EXPECT_EQ(window.os.TakeLog(), "");
}

// Both requests arrive before notifications are processed. The later result replaces the earlier
// one, so EndModal is called once, with 7.
TEST(RootWindow, TwoCloseRequestsEndTheWindowOnceWithTheLastResult) {
  TestWindow window;
  EXPECT_EQ(window.root->RequestClose(1), S_OK);
  EXPECT_EQ(window.root->RequestClose(7), S_OK);
  window.app->ProcessNotifications(true);
  // The second pass would bring out a request left over from the first; the count must still be 1.
  window.app->ProcessNotifications(true);
  EXPECT_EQ(window.os.endModalCount, 1);
  EXPECT_EQ(window.os.lastEndModal, 7);
}

// The capture limits who may be hovered, not what HitTest finds: over b it still returns b, while
// the hover control becomes null.
TEST(RootWindow, HoverStaysWithTheCaptureControl) {
  TestWindow window;
  RCPtr<LControl> a = MakeControl(window.content, u"a", PlaceAt(10, 10, 50, 50));
  RCPtr<LControl> b = MakeControl(window.content, u"b", PlaceAt(100, 10, 50, 50));
  PointT<LONG> local;
  // With true as the last argument the hit also moves the hover. The point comes back relative to
  // the control: 20 - 10 = 10 and 30 - 10 = 20.
  EXPECT_EQ(window.root->HitTest({20, 30}, local, true), a);
  EXPECT_EQ(local.x, 10);
  EXPECT_EQ(local.y, 20);
  EXPECT_TRUE(a->IsHovered());
  ASSERT_EQ(window.root->SetCaptureControl(a), S_OK);
  // Over b during the capture: nobody is hovered.
  EXPECT_EQ(window.root->HitTest({110, 30}, local, true), b);
  EXPECT_EQ(window.root->GetHoverControl(), nullptr);
  EXPECT_FALSE(a->IsHovered());
  EXPECT_FALSE(b->IsHovered());
  // Back over a: a again.
  window.root->HitTest({20, 30}, local, true);
  EXPECT_EQ(window.root->GetHoverControl(), a);
  // Null is rejected as a capture control; ending a capture takes ReleaseCaptureControl, after
  // which b can be hovered again.
  EXPECT_EQ(window.root->SetCaptureControl(nullptr), E_INVALIDARG);
  window.root->ReleaseCaptureControl();
  window.root->HitTest({110, 30}, local, true);
  EXPECT_EQ(window.root->GetHoverControl(), b);
  EXPECT_EQ(CheckTree(*window.content), "");
}

// The owner is searched upwards from the hovered control. A control with USE_PARENT_TOOLTIP passes
// the search to its parent, so deepest leads to inner and inner to outer, the one with a text.
TEST(RootWindow, TheTooltipOwnerIsFoundThroughControlsUsingTheirParentsTooltip) {
  TestWindow window;
  // A null text gives a table without a TOOLTIP entry, so the control has no tooltip of its own.
  auto tip = [](const char16_t* text) {
    RCPtr<LStringTable> strings(new LStringTable);
    if (text != nullptr) strings->SetString(u"TOOLTIP", text);
    return strings;
  };
  // The controls exist already, so the new parameters are put into the descriptor and then applied
  // again. The spaces and the capital in " True " are deliberate input: the value must still count
  // as true.
  auto useParentTip = [](const RCPtr<LControl>& control) {
    RCPtr<LStringTable> params(new LStringTable);
    params->SetString(u"USE_PARENT_TOOLTIP", u" True ");
    control->GetDescriptor()->SetCreateParams(ConstRCPtr<LStringTable>(params));
    control->ApplyCreateParams();
  };
  RCPtr<LControl> outer =
      MakeControl(window.content, u"outer", PlaceAt(0, 0, 200, 100), FlatLookList(0xFF404040), tip(u"Outer tip"));
  RCPtr<LControl> inner = MakeControl(outer, u"inner", PlaceAt(10, 10, 100, 50), FlatLookList(0xFF606060), tip(nullptr));
  RCPtr<LControl> deepest = MakeControl(inner, u"deepest", PlaceAt(0, 0, 10, 10), FlatLookList(0xFF707070), tip(nullptr));
  RCPtr<LControl> silent = MakeControl(window.content, u"silent", PlaceAt(250, 0, 50, 50));
  // Without USE_PARENT_TOOLTIP an empty text means no owner.
  window.root->SetHoverControl(deepest);
  EXPECT_EQ(window.root->GetToolTipOwner(), nullptr);
  useParentTip(inner);
  useParentTip(deepest);
  // The hover goes to another control and back, so that setting deepest is a real change and the
  // owner is looked up with the new parameters.
  window.root->SetHoverControl(silent);
  window.root->SetHoverControl(deepest);
  EXPECT_EQ(window.root->GetToolTipOwner(), outer);
  EXPECT_TRUE(outer->IsToolTipShown());
  // Moving within the same owner keeps it shown.
  window.root->SetHoverControl(inner);
  EXPECT_EQ(window.root->GetToolTipOwner(), outer);
  // This control has no tooltip text and does not use its parent's, so the owner is cleared and
  // the tooltip of outer is hidden.
  window.root->SetHoverControl(silent);
  EXPECT_EQ(window.root->GetToolTipOwner(), nullptr);
  EXPECT_FALSE(outer->IsToolTipShown());
}

// Unclipped controls are left out of the normal walk through the tree and painted afterwards, by
// rising Z_Order and, where that is equal, in order of creation. The fill colours identify the
// controls in the recorded calls.
TEST(RootWindow, PaintsUnclippedControlsAfterTheTreeLowestZOrderFirstAtTheirParentsContentOrigin) {
  TestWindow window;
  // Returns a layout function that holds x and z by value, because it runs after this lambda has
  // returned. PlaceAt is applied first, then clipping and order are set on top.
  auto unclipped = [](double x, std::int32_t z) {
    return [=](LLayoutDescriptor& l) {
      PlaceAt(x, 5, 10, 10)(l);
      l.ClipToParent = false;
      l.Z_Order = z;
    };
  };
  RCPtr<LControl> holder = MakeControl(window.content, u"holder", PlaceAt(20, 30, 200, 100), FlatLookList(0xFF303030, 4));
  // The control with the highest order is created first, so painting in order of creation would
  // fail the test.
  MakeControl(holder, u"two", unclipped(0, 2), FlatLookList(0xFF000002));
  MakeControl(holder, u"oneA", unclipped(20, 1), FlatLookList(0xFF00001A));
  MakeControl(holder, u"oneB", unclipped(40, 1), FlatLookList(0xFF00001B));
  holder->SetScrollOffset({3, 0});
  EXPECT_EQ(CheckTree(*window.content), "");
  // The three sit inside holder, not directly in the content, so the count covers deeper levels
  // too.
  EXPECT_EQ(window.content->GetUnclippedDescendants(), 3);
  // The whole client area is made dirty so that no fill is skipped as lying outside the region.
  window.root->InvalidateRect({0, 0, 320, 200});
  window.Paint();
  std::vector<std::string> fills;
  std::vector<PointT<double>> at;
  for (const RecordedCall& call : window.renderer->GetCalls()) {
    if (call.name == "FillRect") {
      // The text is cut at '#', where the colour begins. A fill without one would make substr
      // throw. The two vectors grow together, so at[i] is the translation in force at fills[i].
      fills.push_back(call.arguments.substr(call.arguments.find('#')));
      at.push_back(call.translation);
    }
  }
  // The content, holder and the three unclipped controls make five fills. ASSERT stops the test
  // here, since the lines below index into the vectors.
  ASSERT_EQ(fills.size(), 5u);
  EXPECT_EQ(fills[0].substr(0, 9), "#FF202020");
  EXPECT_EQ(fills[1].substr(0, 9), "#FF303030");
  EXPECT_EQ(fills[2].substr(0, 9), "#FF00001A");
  EXPECT_EQ(fills[3].substr(0, 9), "#FF00001B");
  EXPECT_EQ(fills[4].substr(0, 9), "#FF000002");
  // oneA: the holder's client origin (20 + 4, 30 + 4) less its scroll offset, plus its own place.
  EXPECT_EQ(at[2].x, 24 - 3 + 20);
  // The vertical scroll offset is 0, so y is simply 39, while x comes to 41.
  EXPECT_EQ(at[2].y, 34 + 5);
}

// Paint must draw nothing on such a context and ask the native window for another paint instead,
// so that the update is not lost.
TEST(RootWindow, AContextThatCannotDrawNowOnlyInvalidatesTheNativeWindow) {
  // Differs from the recording context only in refusing to draw, which leads Paint into its early
  // way out.
  struct Blocked : LRecordingRenderContextInfo {
    using LRecordingRenderContextInfo::LRecordingRenderContextInfo;
    bool CannotDrawNow() const override { return true; }
  };
  TestWindow window;
  RCPtr<LRenderContextInfo> blocked(new Blocked(RectT<LONG>{0, 0, 320, 200}, nullptr, false));
  window.root->InvalidateRect({0, 0, 10, 10});
  RectRegion region;
  window.root->TakeDirtyRegion(region);
  // InvalidateRect above has logged a native call of its own. It is dropped here, because the log
  // is later compared with exactly "Invalidate".
  window.os.TakeLog();
  window.renderer->RenderStart(blocked);
  // Cleared after RenderStart, so that only calls made by Paint are left to check.
  window.renderer->ClearCalls();
  window.root->Paint(region);
  window.renderer->RenderFinish(blocked);
  EXPECT_EQ(window.os.TakeLog(), "Invalidate");
  EXPECT_TRUE(window.renderer->CallsNamed("FillRect").empty());
}

// A full redraw overrides the small rectangle that is pending and applies to one take of the
// region only.
TEST(RootWindow, AResizedWindowRedrawsEverythingAtTheNextPaint) {
  TestWindow window;
  RectRegion region;
  // Empties whatever the set-up of the window left dirty.
  window.root->TakeDirtyRegion(region);
  window.root->InvalidateRect({5, 5, 5, 5});
  window.root->SetFullRedraw();
  window.root->TakeDirtyRegion(region);
  EXPECT_EQ(RegionText(region), "0 0 320 200");
  // The region passed in still holds the full rectangle from the call before. An empty result
  // shows that its contents are replaced, not added to, and that the full redraw was used up.
  window.root->TakeDirtyRegion(region);
  EXPECT_EQ(RegionText(region), "");
}

// The focus and the hover sit on a child of the old content, so the root window has to drop
// references to controls below the control it replaces, not just to that control itself.
TEST(RootWindow, ReplacingTheContentClosesTheOldOneAndForgetsWhatItHeld) {
  TestWindow window;
  // This reference keeps the old content alive, so that it can still be asked for its root window
  // after the replacement.
  RCPtr<LControl> old = window.content;
  RCPtr<LControl> child = MakeControl(old, u"child", PlaceAt(0, 0, 10, 10));
  window.root->SetHoverControl(child);
  window.root->SetFocusControl(child);
  RCPtr<LControl> next = MakeControl(nullptr, u"next", nullptr, FlatLookList(0xFF111111));
  // Must be set before the content is replaced, because SetContentControl then decides whether to
  // ask for the native focus.
  window.os.focused = false;
  window.root->SetContentControl(next);
  EXPECT_EQ(old->GetRootWindow(), nullptr);
  EXPECT_EQ(next->GetRootWindow(), window.root.Get());
  EXPECT_EQ(window.root->GetFocusControl(), nullptr);
  EXPECT_EQ(window.root->GetHoverControl(), nullptr);
  EXPECT_EQ(Text(next->GetRect().Round()), "0 0 320 200");
  // The native window had no focus: it is asked to take it.
  EXPECT_NE(window.os.TakeLog().find("SetFocus"), std::string::npos);
  // Keeps the fixture pointing at the control the window now shows.
  window.content = next;
}

// What the second title receiver was told: the window and the title.
std::vector<std::pair<LRootWindow*, std::string>> g_rootWindowTitles;
// The title receiver is a plain function that cannot carry state, which is why the record is a
// global vector.
void RecordRootWindowTitle(LRootWindow& window, const WString& title) {
  g_rootWindowTitles.push_back({&window, std::string(title.ToUTF8().GetData())});
}

TEST(RootWindow, TheTopLevelTextIsTheTitleOfTheNativeWindowAndOfTheSecondReceiver) {
  // The vector outlives a single run of the test, so entries from an earlier run have to go.
  g_rootWindowTitles.clear();
  TestWindow window;
  window.root->SetTitleReceiver(&RecordRootWindowTitle);
  window.content->SetText(u"Mixer");
  // A control inside gives no title.
  MakeControl(window.content, u"inner", PlaceAt(0, 0, 10, 10))->SetText(u"Inner");
  // New content hands its text over as it comes in.
  RCPtr<LControl> next = MakeControl(nullptr, u"next", nullptr, FlatLookList(0xFF111111));
  // The control is in no window yet, so this text reaches the receiver only when SetContentControl
  // takes the control in.
  next->SetText(u"Routing");
  window.root->SetContentControl(next);
  window.content = next;
  EXPECT_EQ(std::string(window.os.title.ToUTF8().GetData()), "Routing");
  // The comparison is exact: no entry for the inner control, and one entry, not two, for the new
  // content.
  const std::vector<std::pair<LRootWindow*, std::string>> told = {{window.root.Get(), "Mixer"},
                                                                  {window.root.Get(), "Routing"}};
  EXPECT_EQ(g_rootWindowTitles, told);
  // Without a native window the receiver is still told; null ends it.
  RCPtr<LRootWindow> bare(new LRootWindow(nullptr, nullptr));
  bare->SetTitleReceiver(&RecordRootWindowTitle);
  bare->SetWindowTitle(u"Alone");
  bare->SetTitleReceiver(nullptr);
  bare->SetWindowTitle(u"Unheard");
  window.root->SetTitleReceiver(nullptr);
  window.content->SetText(u"Silent");
  // The two titles from above plus "Alone". "Unheard" and "Silent" were set after the receiver had
  // been removed.
  ASSERT_EQ(g_rootWindowTitles.size(), 3u);
  EXPECT_EQ(g_rootWindowTitles[2], std::make_pair(bare.Get(), std::string("Alone")));
}

// ConstrainClientSize corrects the size in place and returns whether it had to change anything,
// each axis on its own.
TEST(RootWindow, ConstrainsAProposedClientSizeByTheContentsLimits) {
  TestWindow window;
  // The last number is the limit that takes effect here: at least 100 and, with the next one, at
  // most 400. Thus {50, 200} becomes {100, 200} and {500, 900} becomes {400, 400}.
  LayoutLimitSpec minimum{false, WString(), 0.0f, 100.0};
  LayoutLimitSpec maximum{false, WString(), 0.0f, 400.0};
  window.content->SetAxisSizeLimits(0, minimum, maximum);
  window.content->SetAxisSizeLimits(1, minimum, maximum);
  struct Case {
    PointT<LONG> proposed, result;
    bool changed;
  } cases[] = {{{320, 200}, {320, 200}, false}, {{50, 200}, {100, 200}, true}, {{500, 900}, {400, 400}, true}};
  for (const Case& c : cases) {
    PointT<LONG> size = c.proposed;
    EXPECT_EQ(window.root->ConstrainClientSize(size), c.changed);
    EXPECT_EQ(size.x, c.result.x);
    EXPECT_EQ(size.y, c.result.y);
  }
  // Without content there are no limits to apply, but each side is still raised to at least 1,
  // from 0 as well as from -4.
  RCPtr<LRootWindow> empty(new LRootWindow(nullptr, nullptr));
  PointT<LONG> tiny{0, -4};
  EXPECT_TRUE(empty->ConstrainClientSize(tiny));
  EXPECT_EQ(tiny.x, 1);
  EXPECT_EQ(tiny.y, 1);
}

// Logs the focus moves the root window asks for.
class FocusProbe : public LControl {
 public:
  FocusProbe(const WString& name, std::vector<std::string>& log) : LControl(nullptr, name), m_log(log) {}
  // The base class is not called, so the log shows what was asked for while the focus itself is
  // not moved by this control.
  PXRESULT MoveFocus(std::int32_t direction) override {
    m_log.push_back(std::string(GetName().ToUTF8().GetData()) + " MoveFocus(" + std::to_string(direction) + ")");
    return S_OK;
  }
  PXRESULT KillFocus() override {
    m_log.push_back(std::string(GetName().ToUTF8().GetData()) + " KillFocus");
    return S_OK;
  }

 private:
  // Held by reference, so the vector must outlive the probe and whatever still keeps the probe
  // alive.
  std::vector<std::string>& m_log;
};

// Makes a FocusProbe without a parent and takes it through the steps of creation by hand: the
// descriptor is applied first, then the control is marked as created. After that it can serve as
// the content of a window.
RCPtr<LControl> Probe(const WString& name, std::vector<std::string>& log) {
  RCPtr<LControl> probe(new FocusProbe(name, log));
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Probe", name, nullptr));
  probe->ApplyDescriptor(descriptor);
  probe->SetCreated();
  return probe;
}

// With a single window the focus is killed and started again inside the content; with several,
// another native window is asked to take it. Both need the calling window to be active and not
// modal.
TEST(RootWindow, TabAtTheTopCyclesThroughTheWindowsOrRoundTheContent) {
  const std::uint32_t shift = 0x02000000;
  auto tab = [](std::uint32_t modifiers) {
    // 9 is the key code of Tab, shifted into the upper half of the word. Plain Tab gives
    // 0x20090000, with Shift 0x22090000.
    const std::uint32_t key[4] = {0x20000000u | (9u << 16) | modifiers, 0, 0, 1};
    return RCPtr<LKeyParam>(new LKeyParam(key));
  };
  std::vector<std::string> log;
  TestWindow window;
  RCPtr<LControl> probe = Probe(u"main", log);
  window.root->SetContentControl(probe);
  window.content = probe;
  // Drops anything the probe logged while it was being taken in as content.
  log.clear();
  // One window: the focus goes round the content.
  window.root->CycleWindowFocus(tab(0));
  window.root->CycleWindowFocus(tab(shift));
  // Each step kills the focus first and then enters the content anew, with 1 for forwards and 0
  // for backwards.
  EXPECT_EQ(log, (std::vector<std::string>{"main KillFocus", "main MoveFocus(1)", "main KillFocus", "main MoveFocus(0)"}));
  // Inactive or modal: nothing.
  log.clear();
  window.os.active = false;
  window.root->CycleWindowFocus(tab(0));
  window.os.active = true;
  // The window is active again by now, so being modal is the only reason left for nothing to
  // happen.
  window.os.modal = true;
  window.root->CycleWindowFocus(tab(0));
  window.os.modal = false;
  EXPECT_TRUE(log.empty());
  // Three windows: the next one, wrapping; Shift the previous one.
  FakeWindowOSServices os1, os2;
  // The targets must be inactive, since a window that is already active is not asked to take the
  // focus.
  os1.active = os2.active = false;
  RCPtr<LRootWindow> second(new LRootWindow(nullptr, &os1));
  RCPtr<LRootWindow> third(new LRootWindow(nullptr, &os2));
  // The order of adding sets the cycle: the fixture's window, second, third. Shift on the first
  // one therefore wraps round to third.
  window.app->AddRootWindow(second);
  window.app->AddRootWindow(third);
  window.os.TakeLog();
  window.root->CycleWindowFocus(tab(0));
  EXPECT_EQ(os1.TakeLog(), "SetFocus");
  window.root->CycleWindowFocus(tab(shift));
  EXPECT_EQ(os2.TakeLog(), "SetFocus");
  // The active state moves to third, because Tab does nothing in a window that is not active. From
  // the last window, forwards wraps to the first.
  os2.active = true;
  window.os.active = false;
  third->CycleWindowFocus(tab(0));
  EXPECT_EQ(window.os.TakeLog(), "SetFocus");
  // The next window is active already: nothing.
  window.os.active = true;
  third->CycleWindowFocus(tab(0));
  EXPECT_EQ(window.os.TakeLog(), "");
  // The fakes behind these windows are destroyed before the fixture, so the application must not
  // still list the windows then.
  window.app->RemoveRootWindow(second);
  window.app->RemoveRootWindow(third);
}

// The content's creation strings carry the hot keys, which come and go with it. The second half
// checks who gets the focus when the native window regains it.
TEST(RootWindow, ContentBringsItsWindowHotKeysAndTheFocusReturnsToItsOwnWindow) {
  std::vector<std::string> log;
  TestWindow window;
  RCPtr<LStringTable> strings(new LStringTable);
  // The part after the number, NID_REFRESH, is the name under which the hot key is found below.
  strings->SetString(u"GHK.1.NID_REFRESH", u"VKEY_F5");
  RCPtr<LControl> first = MakeControl(nullptr, u"first", nullptr, FlatLookList(0xFF111111), strings);
  window.root->SetContentControl(first);
  EXPECT_TRUE(window.root->GetHotKeyManager()->HasHotKey(u"NID_REFRESH"));
  RCPtr<LControl> second = Probe(u"second", log);
  window.root->SetContentControl(second);
  window.content = second;
  EXPECT_FALSE(window.root->GetHotKeyManager()->HasHotKey(u"NID_REFRESH"));
  EXPECT_EQ(first->GetRootWindow(), nullptr);
  // The native window has the focus: the content takes it.
  EXPECT_EQ(log, (std::vector<std::string>{"second MoveFocus(1)"}));
  log.clear();
  // A previous focus holder of another window does not get it back.
  std::vector<std::string> elsewhereLog;
  RCPtr<LControl> elsewhere = Probe(u"elsewhere", elsewhereLog);
  // Setting and then clearing makes this control the previous focus holder. It belongs to no part
  // of this window, so the focus goes to the content instead.
  window.root->SetFocusControl(elsewhere);
  window.root->ClearFocusControl();
  window.root->OnNativeFocusGained();
  EXPECT_TRUE(elsewhereLog.empty());
  EXPECT_EQ(log, (std::vector<std::string>{"second MoveFocus(1)"}));
  // One of its own does.
  log.clear();
  // Here the previous holder is the content itself, so the expected log reads the same as above.
  window.root->SetFocusControl(second);
  window.root->ClearFocusControl();
  window.root->OnNativeFocusGained();
  EXPECT_EQ(log, (std::vector<std::string>{"second MoveFocus(1)"}));
  log.clear();
  window.root->OnNativeFocusLost();
  EXPECT_EQ(log, (std::vector<std::string>{"second MoveFocus(1)", "second KillFocus"}));
}

// A native window that, as a real one does when it is destroyed, drops the
// last references to its root window while the root window is acting on
// the close request.
struct DestroyingWindow : FakeWindowOSServices {
  PXRESULT EndModal(std::int32_t result) override {
    // The base records the result first; the test reads it from the fake after the root window is
    // gone.
    FakeWindowOSServices::EndModal(result);
    // The application lets go first, while root still names the window to remove. Clearing root
    // may then destroy the root window in the middle of its own call to EndModal, so nothing after
    // that may touch it.
    TheFrameworkApp->RemoveRootWindow(root);
    root = nullptr;
    return S_OK;
  }
  RCPtr<LRootWindow> root;
};

// The test itself holds no reference to the dialog's root window, only to its content. That lets
// the root window really die during the close, while the content survives to show that it was
// released.
TEST(RootWindow, ACloseThatDestroysTheWindowLeavesNothingBehind) {
  TestWindow window;
  DestroyingWindow os;
  os.root = RCPtr<LRootWindow>(new LRootWindow(nullptr, &os));
  window.app->AddRootWindow(os.root);
  RCPtr<LControl> content = MakeControl(nullptr, u"dialog", nullptr, FlatLookList(0xFF222222));
  os.root->SetContentControl(content);
  EXPECT_EQ(content->GetRootWindow(), os.root.Get());
  os.root->RequestClose(2);
  window.app->ProcessNotifications(true);
  EXPECT_EQ(os.lastEndModal, 2);
  // Only the fixture's own window is left.
  EXPECT_EQ(window.app->GetRootWindowCount(), 1u);
  // The last reference gone, the window let its content go.
  EXPECT_EQ(content->GetRootWindow(), nullptr);
}

// The exit request sets the exiting state at once, but the windows end only when notifications are
// processed. The first window gets no EndModal.
TEST(FrameworkApp, ExitRequestClosesEveryWindowButTheFirstFromTheLast) {
  TestWindow window;
  FakeWindowOSServices os1, os2;
  RCPtr<LRootWindow> second(new LRootWindow(nullptr, &os1));
  RCPtr<LRootWindow> third(new LRootWindow(nullptr, &os2));
  EXPECT_EQ(window.app->AddRootWindow(second), 1);
  EXPECT_EQ(window.app->AddRootWindow(third), 2);
  // Adding a window a second time returns the index it already has instead of listing it twice.
  EXPECT_EQ(window.app->AddRootWindow(second), 1);
  window.app->ReceiveNotification(nullptr, LNotification::Create(u"NID_OTHER"));
  EXPECT_FALSE(window.app->IsExiting());
  window.app->ReceiveNotification(nullptr, LNotification::Create(u"NID_APP_EXIT_REQ"));
  EXPECT_TRUE(window.app->IsExiting());
  window.app->ProcessNotifications(true);
  EXPECT_EQ(os1.endModalCount, 1);
  EXPECT_EQ(os2.endModalCount, 1);
  EXPECT_EQ(window.os.endModalCount, 0);
  EXPECT_EQ(window.app->RemoveRootWindow(third), S_OK);
  // The window is no longer listed, so removing it again gives a negative result.
  EXPECT_LT(window.app->RemoveRootWindow(third), 0);
  window.app->RemoveRootWindow(second);
}

// Key 2 alone gives 4 and keys 2 and 4 together give 6, so key 4 stands for the bit 2. Once a
// window is active its own button state counts: the result is 1 although key 2 is still down.
TEST(FrameworkApp, MouseButtonsWithoutAnActiveWindowComeFromTheKeyState) {
  TestWindow window;
  window.os.active = false;
  window.app->keysDown = {{2, true}, {4, true}};
  EXPECT_EQ(window.app->GetMouseButtons(), 6u);
  window.app->keysDown = {{2, true}};
  EXPECT_EQ(window.app->GetMouseButtons(), 4u);
  window.os.active = true;
  window.os.buttons = 1;
  EXPECT_EQ(window.app->GetMouseButtons(), 1u);
  EXPECT_EQ(window.app->GetActiveRootWindow(), window.root);
}

// RunMainLoop has to catch the exception itself: the text and caption come from the application's
// strings, and the application then goes into its exiting state.
TEST(FrameworkApp, AnExceptionLeavingTheMessageLoopShowsTheStartupErrorAndExits) {
  RCPtr<LStringTable> strings(new LStringTable);
  strings->SetString(u"STARTUP_ERROR", u"Failed");
  strings->SetString(u"STARTUP_ERROR_CAPTION", u"Panel");
  RCPtr<TestFrameworkApp> app(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Test")), strings));
  // Without this subscription an exit request sent through the notification center would not reach
  // the application, which is built here without the window fixture.
  app->Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ");
  app->messageLoopThrows = true;
  app->RunMainLoop();
  ASSERT_EQ(app->messageBoxes.size(), 1u);
  EXPECT_EQ(app->messageBoxes[0], "Failed|Panel|16");
  EXPECT_TRUE(app->IsExiting());
  // The notification center is shared and outlives this application, so the subscription is taken
  // back before the test ends.
  app->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
