// The layout engine on plain records standing in for controls: positions and
// sizes by each reference kind, anchors, docking under scroll, rounding,
// minima and maxima, text growth and the children's box.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ControlBase/ControlLayout.h"
#include "ControlBase/FontText.h"
#include "ControlBase/Look.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {
namespace {

// A control as the engine sees it.
struct Node final : ILayoutControl {
  explicit Node(const char16_t* n = u"node", RectT<double> r = {}) : name(n), rect(r) {}

  const LLayoutDescriptor* GetLayoutDescriptor() const override { return layout.Get(); }
  ILayoutControl* GetLayoutParent() const override { return parent; }
  RectT<double> GetLayoutRect() const override { return rect; }
  PointT<double> GetLayoutScrollOffset() const override { return scroll; }
  // Without a look the whole control counts as client area, placed at the origin, because client
  // coordinates start at the control's own corner and not at its place in the parent.
  RectT<double> GetLayoutClientRect() const override {
    if (look != nullptr) return look->GetClientRect().ToDouble();
    return {0, 0, rect.width, rect.height};
  }
  // Searches from the last child back, so of two children with one name the later added one is
  // found. Gives null when no child has the name.
  ILayoutControl* FindLayoutChild(const WString& childName) const override {
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if ((*it)->name == childName) return it->get();
    }
    return nullptr;
  }
  std::uint32_t GetLayoutChildCount() const override { return static_cast<std::uint32_t>(children.size()); }
  // There is no range check: i must be below GetLayoutChildCount().
  ILayoutControl* GetLayoutChild(std::uint32_t i) const override { return children[i].get(); }
  LLook* GetLayoutLook() const override { return look.Get(); }

  // The reference returned stays good when more children are added: the vector may move its
  // pointers, but the nodes stay where they are on the heap.
  Node& Add(const char16_t* childName, RectT<double> r) {
    children.push_back(std::make_unique<Node>(childName, r));
    children.back()->parent = this;
    return *children.back();
  }

  WString name;
  RectT<double> rect;
  // Each node gets a descriptor of its own from the start, so a test can set fields straight away
  // without affecting other nodes.
  RCPtr<LLayoutDescriptor> layout{new LLayoutDescriptor};
  // Not owned: the parent owns this node through its children list and has to outlive it.
  Node* parent = nullptr;
  PointT<double> scroll;
  std::vector<std::unique_ptr<Node>> children;
  RCPtr<LLook> look;
};

// A full pass as a control runs it: compute, minimum, maximum, normalise.
RectT<double> LayOut(Node& control, PXRESULT* minResult = nullptr) {
  RectT<double> r;
  // The three empty arguments stand for the frame, client size and reference point used when there
  // is no parent. The controls laid out here all have one.
  EXPECT_EQ(ControlLayout::ComputeRect(control.layout.Get(), control.parent, {}, {}, {}, r), S_OK);
  PointT<double> position{r.x, r.y}, size{r.width, r.height};
  // The status is kept and not asserted, since one test expects a refused minimum. The pass goes
  // on to the maximum either way.
  const PXRESULT result = ControlLayout::ApplyMinimumSize(control, position, size);
  if (minResult != nullptr) *minResult = result;
  // Has to come after the minimum, so that the maximum wins when the two conflict: a minimum of
  // 150 and a maximum of 100 end at 100.
  ControlLayout::ApplyMaximumSize(control, position, size);
  // The result is returned and not stored in control.rect, so a second call on the same control
  // starts from the same rectangle.
  RectT<double> out{position.x, position.y, size.x, size.y};
  out.Normalize();
  return out;
}

// A look whose client area is inset by frame on every side, at a size.
RCPtr<LLook> FramedLook(std::int32_t frame, std::int32_t width, std::int32_t height) {
  RCPtr<LLookDescriptor> framed(new LLookDescriptor(u"framed"));
  LDockedPart::Placement inset;
  inset.AnchoredEdges = LDockedPart::kAnchorAll;
  // The right and bottom offsets are negative because they count from the far edges. A frame of 2
  // on a look of 20 x 20 leaves a client area of 16 x 16.
  inset.OffsetLeft = frame, inset.OffsetTop = frame, inset.OffsetRight = -frame, inset.OffsetBottom = -frame;
  framed->SetClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(nullptr, inset)));
  RCPtr<LLook> look = LLook::Create(framed.Get(), false);
  look->SetSize(width, height);
  return look;
}

// Comparing as text makes failures readable and is also stricter about zero: -0.0 prints as
// "-0.000000" and so differs from 0, while == on doubles takes the two as equal. Differences
// beyond six decimals don't show.
std::string Text(const RectT<double>& r) {
  return std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) + " " +
         std::to_string(r.height);
}

TEST(ControlLayoutRounding, RoundsHalfAwayFromZeroAndNeverGivesNegativeZero) {
  EXPECT_EQ(ControlLayout::Round(2.5), 3);
  EXPECT_EQ(ControlLayout::Round(-2.5), -3);
  EXPECT_EQ(ControlLayout::Round(2.4999), 2);
  // The sign bit has to be looked at directly, because -0.0 == 0 would pass an ordinary
  // comparison.
  EXPECT_FALSE(std::signbit(ControlLayout::Round(-0.0)));
  EXPECT_EQ(ControlLayout::Round(std::nan("")), 0);
  RectT<double> r{99.5, -0.5, 101, 2};
  // The edges are rounded and the size is then their difference, so a size can change: the height
  // of 2 becomes 2 - (-1) = 3.
  ControlLayout::RoundEdges(r);
  EXPECT_EQ(r, (RectT<double>{100, -1, 101, 3}));  // R(99.5) = 100, R(200.5) = 201; R(-0.5) = -1, R(1.5) = 2
}

TEST(ControlLayoutCompute, PlacesAndSizesByEachReference) {
  const struct {
    const char* name;
    // The parent is passed too, because some cases resize or scroll it, give it a look or add
    // siblings.
    std::function<void(Node& parent, LLayoutDescriptor& l)> setUp;
    RectT<double> expected;
  } cases[] = {
      {"centred 101 in a client of 300",
       [](Node&, LLayoutDescriptor& l) {
         // The placement point is 0.5 * 300 = 150; half the width, 50.5, is taken off, and 99.5
         // rounds to 100.
         l.XPositionRel = 0.5f, l.XPlacementAnchor = 0.5f, l.XSizeAbs = 101;
       },
       {100, 0, 101, 40}},
      {"halves of an odd client round away from zero",
       [](Node& p, LLayoutDescriptor& l) {
         // 0.5 * 5 = 2.5 becomes 3 and -2.5 becomes -3. The height stays 40, whereas rounding both
         // edges, -2.5 and 37.5, would have made it 41.
         p.rect.width = 5, l.XPositionRel = 0.5f, l.YPositionRel = -0.5f, p.rect.height = 5;
       },
       {3, -3, 16, 40}},
      {"a relative -0.0 is 0",
       [](Node&, LLayoutDescriptor& l) { l.XPositionRel = -0.0f, l.XPositionAbs = 7; },
       {7, 0, 16, 40}},
      {"to 10 before the parent's right edge",
       [](Node&, LLayoutDescriptor& l) {
         // With a size reference the size fields give an edge, not a length: 1 * 300 - 10 = 290,
         // and from 20 to 290 is 270.
         l.XPositionAbs = 20, l.XSizeToControl = kSizeToParent, l.XSizeRel = 1, l.XSizeAbs = -10;
       },
       {20, 0, 270, 40}},
      {"right-anchored with its edge after its placement point: no width",
       [](Node&, LLayoutDescriptor& l) {
         l.XPositionAbs = 20, l.XSizeToControl = kSizeToParent, l.XSizeRel = 1, l.XSizeAbs = -10;
         // With the anchor at the right, the width runs from the size edge to the placement point:
         // 20 - 290 is negative, so it becomes 0 and x stays at 20.
         l.XPlacementAnchor = 1;
       },
       {20, 0, 0, 40}},
      {"right-anchored with its edge before its placement point: grows back to it",
       [](Node&, LLayoutDescriptor& l) {
         // The placement point is 300 and the size edge 250, so the width is 300 - 250 = 50 and
         // the left side lands on 250.
         l.XPositionRel = 1, l.XSizeToControl = kSizeToClient, l.XSizeAbs = 250, l.XPlacementAnchor = 1;
       },
       {250, 0, 50, 40}},
      {"a negative own size is none", [](Node&, LLayoutDescriptor& l) { l.XSizeAbs = -5; }, {0, 0, 0, 40}},
      {"the parent's frame: Parent positions count from its corner",
       [](Node& p, LLayoutDescriptor& l) {
         // Results are in the parent's client coordinates. The client area starts 3 inside the
         // frame, so the parent's own corner is at (-3, -3).
         p.look = FramedLook(3, 300, 100);
         l.XPositionToControl = kPositionToParent, l.YPositionToControl = kPositionToParent;
       },
       {-3, -3, 16, 40}},
      {"docked under a scroll of (0, 40): 40 lower",
       [](Node& p, LLayoutDescriptor& l) { p.scroll = {0, 40}, l.YIsDocked = true; },
       {0, 40, 16, 40}},
      {"an unknown sibling: the absolute part alone",
       [](Node&, LLayoutDescriptor& l) {
         // The relative part of 1 has nothing to scale when the name isn't found and is dropped,
         // leaving 12.
         l.XPositionToControl = kPositionToNamed, l.XPositionToControlName = u"nobody", l.XPositionRel = 1;
         l.XPositionAbs = 12;
       },
       {12, 0, 16, 40}},
      {"of two siblings of one name the later one counts",
       [](Node& p, LLayoutDescriptor& l) {
         p.Add(u"twin", {10, 0, 20, 10});
         // The far edge of this one is 100 + 1 * 30 = 130; the first twin would have given 30.
         p.Add(u"twin", {100, 0, 30, 10});
         l.XPositionToControl = kPositionToNamed, l.XPositionToControlName = u"twin", l.XPositionRel = 1;
       },
       {130, 0, 16, 40}},
      {"a docked sibling is seen where it sits before scrolling",
       [](Node& p, LLayoutDescriptor& l) {
         p.scroll = {0, 25};
         Node& bar = p.Add(u"bar", {0, 30, 10, 10});
         // A docked control's rectangle already includes the scroll, so it is taken off again for
         // the undocked child: the far edge is 30 + 10 = 40, less 25 gives 15.
         bar.layout->YIsDocked = true;
         l.YPositionToControl = kPositionToNamed, l.YPositionToControlName = u"bar", l.YPositionRel = 1;
       },
       {0, 15, 16, 40}},
      {"a size to a sibling's far edge",
       [](Node& p, LLayoutDescriptor& l) {
         p.Add(u"left", {0, 0, 40, 10});
         // The sibling's far edge is at 0 + 1 * 40 = 40, and from 10 to 40 is 30.
         l.XPositionAbs = 10, l.XSizeAbs = 0, l.XSizeToControl = kSizeToNamed, l.XSizeToControlName = u"left", l.XSizeRel = 1;
       },
       {10, 0, 30, 40}},
  };
  for (const auto& c : cases) {
    Node parent(u"parent", {0, 0, 300, 100});
    // Added before setUp runs, so siblings made by a case come later in the list. The size of 16 x
    // 40 in many expected results is the descriptor's default.
    Node& child = parent.Add(u"child", {});
    c.setUp(parent, *child.layout);
    RectT<double> r;
    // Calls the engine directly and not through LayOut, so no minimum or maximum plays a part in
    // these results.
    ASSERT_EQ(ControlLayout::ComputeRect(child.layout.Get(), &parent, {}, {}, {}, r), S_OK) << c.name;
    EXPECT_EQ(Text(r), Text(c.expected)) << c.name;
  }
}

TEST(ControlLayoutCompute, WithoutAParentUsesTheGivenFrameAndRefusesNoLayout) {
  LLayoutDescriptor l;
  l.XPositionToControl = kPositionToParent;  // "Screen": the work area, in window coordinates
  l.YPositionToControl = kPositionToNamed;   // a sibling name: the reference point
  l.YPositionToControlName = u"Active Menu";
  l.XSizeToControl = kSizeToClient, l.XSizeRel = 1, l.XSizeAbs = 0;
  RectT<double> r;
  // x is the frame's left, -100; y is the reference point's 44. The width runs to the client's
  // right edge at 640, so it is 640 - (-100) = 740.
  ASSERT_EQ(ControlLayout::ComputeRect(&l, nullptr, {-100, -50, 1920, 1080}, {640, 480}, {33, 44}, r), S_OK);
  EXPECT_EQ(Text(r), Text({-100, 44, 740, 40}));
  // Four different values, so that a write to any field on the refused call would show.
  RectT<double> untouched{1, 2, 3, 4};
  EXPECT_EQ(ControlLayout::ComputeRect(nullptr, nullptr, {}, {}, {}, untouched), E_INVALIDARG);
  EXPECT_EQ(untouched, (RectT<double>{1, 2, 3, 4}));
}

TEST(ControlLayoutBounds, AbsoluteMinimaAndMaxima) {
  const struct {
    const char* name;
    std::function<void(LLayoutDescriptor& l)> setUp;
    RectT<double> expected;
  } cases[] = {
      {"a maximum of 0 never limits", [](LLayoutDescriptor& l) { l.XSizeAbs = 120, l.XMaxSizeAbs = 0; },
       {0, 0, 120, 40}},
      {"a maximum below the minimum wins",
       [](LLayoutDescriptor& l) { l.XMinSizeAbs = 150, l.XMaxSizeAbs = 100; },
       {0, 0, 100, 40}},
      {"shrinking 120 to 100 about the centre moves forward by 10",
       [](LLayoutDescriptor& l) {
         // Before the limit the left side is 60 - 0.5 * 120 = 0. Losing 20 in width moves it by
         // 0.5 * 20 = 10, which keeps the centre at 60.
         l.XPositionAbs = 60, l.XPlacementAnchor = 0.5f, l.XSizeAbs = 120, l.XMaxSizeAbs = 100;
       },
       {10, 0, 100, 40}},
      {"growing about the bottom keeps the bottom",
       [](LLayoutDescriptor& l) { l.YPositionAbs = 80, l.YPlacementAnchor = 1, l.YMinSizeAbs = 60; },
       {0, 20, 16, 60}},
  };
  for (const auto& c : cases) {
    Node parent(u"parent", {0, 0, 300, 100});
    Node& child = parent.Add(u"child", {});
    c.setUp(*child.layout);
    EXPECT_EQ(Text(LayOut(child)), Text(c.expected)) << c.name;
  }
}

TEST(ControlLayoutBounds, ABoundByAChild) {
  Node parent(u"parent", {0, 0, 300, 100});
  Node& box = parent.Add(u"box", {});
  box.Add(u"kid", {0, 0, 60, 10});
  // The flag switches the bound on and the name picks the child; the limit is the kid's far edge,
  // 0 + 1 * 60 = 60, which cuts the width of 100.
  box.layout->XMaxSizeToControl = true, box.layout->XMaxSizeToControlName = u"kid", box.layout->XMaxSizeRel = 1;
  box.layout->XSizeAbs = 100;
  EXPECT_EQ(Text(LayOut(box)), Text({0, 0, 60, 40}));

  // The child's edge lies beyond a right-anchored control's far edge: the
  // anchor cannot reach it; that axis is refused and left alone.
  Node other(u"parent", {0, 0, 300, 100});
  Node& anchored = other.Add(u"anchored", {});
  anchored.Add(u"kid", {0, 0, 300, 10});
  // The default width of 16 puts the control at 100 - 16 = 84, with its far edge on 100.
  anchored.layout->XPositionAbs = 100, anchored.layout->XPlacementAnchor = 1;
  anchored.layout->XMinSizeToControl = true, anchored.layout->XMinSizeToControlName = u"kid";
  anchored.layout->XMinSizeRel = 1;
  PXRESULT result = S_OK;
  EXPECT_EQ(Text(LayOut(anchored, &result)), Text({84, 0, 16, 40}));
  EXPECT_EQ(result, E_FAIL);
  // An unknown name bounds nothing.
  anchored.layout->XMinSizeToControlName = u"nobody";
  // The same rectangle as before, so the status is what tells an ignored bound from a refused one.
  EXPECT_EQ(Text(LayOut(anchored, &result)), Text({84, 0, 16, 40}));
  EXPECT_EQ(result, S_OK);
}

// A look of descriptor d at (width, height) with a text block of the text.
RCPtr<LLook> TextLook(const RCPtr<LLookDescriptor>& d, std::int32_t width, std::int32_t height, const char16_t* text,
                      const RCPtr<LFont>& font) {
  RCPtr<LLook> look = LLook::Create(d.Get(), false);
  look->SetSize(width, height);
  look->SetText(text);
  look->SetFont(font);
  return look;
}

RCPtr<LRecordingRenderer> g_measurer;
// The source is a plain function without arguments, so the renderer it hands out has to live at
// namespace scope. It gives null outside a running fixture test.
RCPtr<LMeasurementRenderer> TheMeasurer() { return g_measurer.Get(); }

class ControlLayoutText : public ::testing::Test {
 protected:
  void SetUp() override {
    g_measurer = new LRecordingRenderer;
    // A fixed width per character makes text widths easy to work out: 13 characters are 130 wide.
    g_measurer->SetCharWidth(10);
    g_measurer->SetFontMetrics(16, -12, 4);
    previousText_ = LFontText::SetMeasurementRendererSource(&TheMeasurer);
    previousFont_ = LFont::SetMeasurementRendererSource(&TheMeasurer);
    // Made after both sources are installed, so that any measuring the font does goes to the
    // recording renderer.
    font_ = new LFont(u"Test Sans", 9, 0);
  }
  void TearDown() override {
    // The earlier sources go back before the renderer is released, so neither class is left with a
    // source that returns null, and later tests find what was there before.
    LFontText::SetMeasurementRendererSource(previousText_);
    LFont::SetMeasurementRendererSource(previousFont_);
    g_measurer = nullptr;
  }
  RCPtr<LFont> font_;
  LFontText::MeasurementRendererSource previousText_ = nullptr;
  LFont::MeasurementRendererSource previousFont_ = nullptr;
};

TEST_F(ControlLayoutText, ExpandGrowsByTheTextsNeedAndAMaximumSwitchesToWrapping) {
  const struct {
    const char* name;
    float leftRel, rightRel;
    std::int32_t leftAbs, rightAbs;
    double maxWidth;
    double expectedWidth;
    bool wraps;
  } cases[] = {
      {"a text 30 wider than its area", 0, 1, 0, 0, 0, 130, false},
      {"half the control is text: twice the need", 0, 0.5f, 0, 0, 0, 260, false},  // area 50, need 80
      {"an area of absolute edges grows one for one", 0, 0, 0, 100, 0, 130, false},
      {"capped by a maximum: wraps instead", 0, 1, 0, 0, 110, 110, true},
  };
  for (const auto& c : cases) {
    RCPtr<LLookDescriptor> d(new LLookDescriptor(u"label"));
    // The table groups the relative parts and then the absolute parts, while this call takes them
    // in pairs, edge by edge.
    d->SetTextProperties(c.leftRel, c.leftAbs, c.rightRel, c.rightAbs, 0, 0, 0, 1, 0, 0, nullptr);
    Node parent(u"parent", {0, 0, 300, 100});
    Node& label = parent.Add(u"label", {0, 0, 100, 20});
    label.look = TextLook(d, 100, 20, u"thirteen char", font_);  // 130 wide
    // The wanted growth is divided by the share of the control that the text area takes. With a
    // share of 0.5 the need of 80 becomes 160, so 100 grows to 260, half of which is 130.
    label.layout->XSizeAbs = 100, label.layout->YSizeAbs = 20;
    label.layout->TextOverflowXType = kTextOverflowExpand;
    // A value of 0 sets no limit, so the first three cases grow freely; 110 stops the last one
    // short of the 130 it needs.
    label.layout->XMaxSizeAbs = c.maxWidth;
    EXPECT_EQ(LayOut(label).width, c.expectedWidth) << c.name;
    // Read after LayOut, because it is the layout pass that switches the text block to wrapping.
    EXPECT_EQ(label.look->GetTextBlock()->GetWrap(), c.wraps) << c.name;
  }
}

TEST_F(ControlLayoutText, ExpandHeightensTheControlForItsWrappedLines) {
  RCPtr<LLookDescriptor> d(new LLookDescriptor(u"label"));
  d->SetTextProperties(0, 0, 1, 0, 0, 0, 0, 0, 20, 0, nullptr);  // a text area 20 high, absolute
  Node parent(u"parent", {0, 0, 300, 100});
  Node& label = parent.Add(u"label", {0, 0, 60, 20});
  label.look = LLook::Create(d.Get(), true);
  label.look->SetSize(60, 20);
  // At 10 per character a line of 60 holds six characters. "one two" needs seven, so each word
  // gets its own line.
  label.look->SetText(u"one two three");
  label.look->SetFont(font_);
  label.layout->XSizeAbs = 60, label.layout->YSizeAbs = 20;
  // The text area's height doesn't depend on the control's, so the missing 28 is added one for
  // one: 20 + 28 = 48.
  label.layout->TextOverflowYType = kTextOverflowExpand;
  // Three lines of 16 at a width of 60, 48 in a text area of 20: 28 more.
  EXPECT_EQ(LayOut(label).height, 48);
}

TEST(ControlLayoutChildren, TheChildrensBoxAddsTheBorderOfEveryChildrenAxisInEachAxissPass) {
  // A panel at (10, 10) of 20 x 20 with a frame of 2 all round (client 16 x
  // 16), bounded below by the box of its children on both axes, the box
  // being one child of 50 x 30:
  //   X pass: width 20 -> 50 (the box), then the border (4) goes to both
  //           axes: 54 x 24;
  //   Y pass: height 24 -> 30 (the box), then the border again on both
  //           axes: 58 x 34.
  // The width takes the frame twice; the height once, because its own
  // minimum replaced the first addition.
  Node parent(u"parent", {0, 0, 300, 200});
  Node& panel = parent.Add(u"panel", {10, 10, 20, 20});
  panel.look = FramedLook(2, 20, 20);
  panel.Add(u"content", {0, 0, 50, 30});
  LLayoutDescriptor& l = *panel.layout;
  l.XPositionAbs = 10, l.YPositionAbs = 10, l.XSizeAbs = 20, l.YSizeAbs = 20;
  // The name "Children" stands for the box around the children, and a relative part of 1 takes its
  // whole extent.
  l.XMinSizeToControl = true, l.XMinSizeToControlName = u"Children", l.XMinSizeRel = 1;
  l.YMinSizeToControl = true, l.YMinSizeToControlName = u"Children", l.YMinSizeRel = 1;
  EXPECT_EQ(Text(LayOut(panel)), Text({10, 10, 58, 34}));

  // With the box on one axis only, that axis takes the frame once.
  l.YMinSizeToControl = false;
  // The X pass now adds the border of 4 to the width alone, 50 + 4 = 54, and the height keeps its
  // own 20. The look is still 20 x 20, since LayOut doesn't resize it.
  EXPECT_EQ(Text(LayOut(panel)), Text({10, 10, 54, 20}));
}

TEST(ControlLayoutChildren, TheBoxCountsOnlyChildrenClippedToTheControlBeyondTheFirst) {
  Node parent(u"parent", {0, 0, 300, 200});
  // The panel has no look, hence no frame, and the widths below come out as the bare box without a
  // border added.
  Node& panel = parent.Add(u"panel", {0, 0, 20, 20});
  panel.Add(u"first", {0, 0, 30, 10}).layout->ClipToParent = false;  // the first counts whatever it says
  panel.Add(u"inside", {0, 0, 45, 10});
  panel.Add(u"outside", {0, 0, 90, 10}).layout->ClipToParent = false;
  LLayoutDescriptor& l = *panel.layout;
  l.XSizeAbs = 20;
  l.XMinSizeToControl = true, l.XMinSizeToControlName = u"Children", l.XMinSizeRel = 1;
  // The box reaches to the larger of 30 and 45; the child of 90 is left out because it isn't
  // clipped to the panel.
  EXPECT_EQ(LayOut(panel).width, 45);
  // For a maximum every child counts.
  l.XMinSizeToControl = false;
  // Wider than all the children, so that the maximum has something to cut: the box now includes
  // the unclipped child and ends at 90.
  l.XSizeAbs = 200;
  l.XMaxSizeToControl = true, l.XMaxSizeToControlName = u"Children", l.XMaxSizeRel = 1;
  EXPECT_EQ(LayOut(panel).width, 90);
}

}  // namespace
}  // namespace PX
