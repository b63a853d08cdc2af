// Controls in a tree: the child list and its orders, the count of unclipped
// descendants, descriptors without a skin or a layout, the layout cascade of
// SetRect and hit testing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ScrollView.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using Setup = std::function<void(LLayoutDescriptor&)>;

// Builds a control the way a loaded skin would: a descriptor with a layout and a skin goes through
// ApplyDescriptor. The parent is handed to the constructor, so the control is already in the child
// list, or already refused, when the descriptor arrives. setUp runs on the layout before that, so
// clipping, docking and Z order are known on the first application. Passing nullptr for looks
// gives a control without looks; leaving it out gives an opaque grey one.
RCPtr<LControl> Make(const RCPtr<LControl>& parent, const char16_t* name, const Setup& setUp = nullptr,
                     const RCPtr<LLookList>& looks = FlatLookList(0xFF808080)) {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", name, nullptr));
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
  if (setUp) setUp(*layout);
  descriptor->SetLayoutDescriptor(layout);
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
  skin->LookList = looks;
  descriptor->SetSkin(skin);
  RCPtr<LControl> control(new LControl(parent, name));
  control->ApplyDescriptor(descriptor);
  return control;
}

// A top-level control of 200 x 100 with a frame of 10 (client 180 x 80).
RCPtr<LControl> Host(std::uint32_t argb = 0xFF101010) {
  // A control without a parent has nothing to be laid out in, so its rectangle is set by hand. The
  // frame of 10 shifts every child: a child at 0, 0 starts at 10, 10 of the host, which the
  // expected positions below rely on.
  RCPtr<LControl> host = Make(nullptr, u"host", nullptr, FlatLookList(argb, 10));
  host->SetRect({0, 0}, {200, 100});
  return host;
}

// The position counts from the parent's client area, not from its outer corner. In a Host, At(30,
// 20, 50, 40) covers 40, 30 up to 90, 70 of the host. The lambda copies the four numbers, so the
// returned function may outlive this call.
Setup At(double x, double y, double w, double h) {
  return [=](LLayoutDescriptor& l) { l.XPositionAbs = x, l.YPositionAbs = y, l.XSizeAbs = w, l.YSizeAbs = h; };
}

// The casts cut fractions off towards zero, so 10.4 reads as 10. Tests that depend on a fraction
// must compare the rectangle itself.
std::string TruncatedText(const RectT<double>& r) {
  return std::to_string(static_cast<long>(r.x)) + " " + std::to_string(static_cast<long>(r.y)) + " " +
         std::to_string(static_cast<long>(r.width)) + " " + std::to_string(static_cast<long>(r.height));
}

// A name is unique among siblings. The refused control stays usable but has no parent, and
// SetParent still answers S_OK, so a caller must look at GetParent to learn whether the child was
// taken.
TEST(ControlTree, RefusesASecondChildOfOneNameAndKeepsTheFirst) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> first = Make(host, u"twin");
  RCPtr<LControl> second = Make(host, u"twin");
  EXPECT_EQ(first->GetParent(), host.Get());
  EXPECT_EQ(second->GetParent(), nullptr) << "the parent refused it";
  EXPECT_EQ(host->GetChildren().GetCount(), 1u);
  EXPECT_EQ(second->SetParent(host), S_OK) << "a refusal is not passed on";
  EXPECT_EQ(second->GetParent(), nullptr);
  // The result 1 means there was nothing to do: the host is already the parent.
  EXPECT_EQ(first->SetParent(host), 1);
  EXPECT_EQ(host->GetChildIndex(second.Get()), -1);
}

TEST(ControlTree, OrdersChildrenForPaintingAndTabbingKeepingInsertionOrderOnTies) {
  RCPtr<LControl> host = Host();
  const struct {
    const char16_t* name;
    bool clip;
    bool docked;
    std::int32_t z;
    std::int32_t tab;
  } children[] = {
      {u"a", true, false, 0, 2}, {u"b", false, false, 0, 1}, {u"c", true, true, 0, 1},
      {u"d", true, false, -1, 0}, {u"e", true, false, 0, 2},
  };
  // The controls returned by Make are dropped at once; the host's child list keeps them alive.
  for (const auto& c : children) {
    Make(host, c.name, [&](LLayoutDescriptor& l) {
      l.ClipToParent = c.clip, l.XIsDocked = c.docked, l.Z_Order = c.z, l.TabStop = c.tab;
    });
  }
  // Joins the names of the children as GetAt hands them out in one order, so each order can be
  // compared as a single word.
  auto order = [&](std::int32_t which) {
    std::string names;
    for (std::uint32_t i = 0; i < host->GetChildren().GetCount(); ++i) {
      names += testing::Narrow(host->GetChildren().GetAt(i, which)->GetName());
    }
    return names;
  };
  EXPECT_EQ(order(LControl::kInsertionOrder), "abcde");
  // Among the clipped and undocked children, d comes first with Z -1, then a and e, which tie at 0
  // and stay in insertion order. Docked c follows them although its Z is also 0, and unclipped b
  // comes last.
  EXPECT_EQ(order(LControl::kPaintOrder), "daecb");  // clipped first, then undocked, then by Z
  // Sorted by TabStop alone: d has 0, b and c have 1, a and e have 2. Clipping and docking play no
  // part, and ties again keep insertion order.
  EXPECT_EQ(order(LControl::kTabOrder), "dbcae");
  try {
    // There are five children, so index 5 is the first one past the end. The message is compared
    // whole, including the line number in it, which is fixed text and must not follow edits of the
    // source.
    host->GetChildren().GetAt(5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime Error : PX::LControl::ChildControlList::GetAt : ControlBase\\Control : Line 3304");
  }
  try {
    // Here the index is valid and only the order is unknown: 3 is none of the three order
    // constants. This failure carries a different line number from a bad index.
    host->GetChildren().GetAt(0, 3);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime Error : PX::LControl::ChildControlList::GetAt : ControlBase\\Control : Line 3324");
  }
}

// Reaches the modifiable form of its child list's GetAt.
class ListOwner : public LControl {
 public:
  using LControl::GetChildList;
  using LControl::LControl;
};

// GetAt has a const and a non-const overload with the same sorting but different numbers in their
// error texts. Merging the two would lose the numbers that this test tells apart.
TEST(ControlTree, BothFormsOfGetAtNameTheirOwnLinesAndAgreeOnTheOrders) {
  RCPtr<ListOwner> host(new ListOwner(nullptr, u"host"));
  for (const char16_t* name : {u"a", u"b"}) Make(RCPtr<LControl>(host.Get()), name);
  LControl::ChildControlList& list = host->GetChildList();
  const LControl::ChildControlList& readOnly = list;
  for (std::int32_t order : {LControl::kInsertionOrder, LControl::kPaintOrder, LControl::kTabOrder}) {
    for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(list.GetAt(i, order).Get(), readOnly.GetAt(i, order).Get());
  }
  // When both arguments are wrong the modifiable form reports 3296, the number for an unknown
  // order, so it must check the order before the index. A wrong index under a valid order gives
  // 3276, whether the order is sorted or not.
  const struct {
    const char* name;
    bool modifiable;
    std::uint32_t index;
    std::int32_t order;
    const char* line;
  } cases[] = {
      {"modifiable, index past the end", true, 2, LControl::kInsertionOrder, "3276"},
      {"modifiable, index past the end, sorted", true, 2, LControl::kTabOrder, "3276"},
      {"modifiable, unknown order", true, 0, 3, "3296"},
      {"modifiable, both wrong", true, 2, -1, "3296"},
      {"read-only, index past the end", false, 2, LControl::kPaintOrder, "3304"},
      {"read-only, unknown order", false, 0, 3, "3324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The constness of the reference picks the overload; both references name the same list.
      if (c.modifiable) {
        list.GetAt(c.index, c.order);
      } else {
        readOnly.GetAt(c.index, c.order);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Runtime Error : PX::LControl::ChildControlList::GetAt : ControlBase\\Control : Line ") +
                    c.line);
    }
  }
}

// The counter is stepped directly here, without an unclipped control, to show which controls one
// call reaches. The text lists host, group, inner and leaf in that order.
TEST(ControlTree, TheAncestorCounterStepsTheControlAndEveryAncestorAbove) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> group = Make(host, u"group");
  RCPtr<LControl> inner = Make(group, u"inner");
  RCPtr<LControl> leaf = Make(inner, u"leaf");
  auto counts = [&] {
    std::string text;
    for (const LControl* c : {host.Get(), group.Get(), inner.Get(), leaf.Get()}) {
      text += std::to_string(c->GetUnclippedDescendants()) + " ";
    }
    return text;
  };
  inner->IncrementAncestorCounter();
  inner->IncrementAncestorCounter();
  EXPECT_EQ(counts(), "2 2 2 0 ") << "the control and its ancestors, not its descendants";
  // Starting at group leaves inner untouched, so 2 2 2 0 becomes 1 1 2 0. The counters are now out
  // of step with each other, which is why the next call puts this one back before inner is taken
  // down to 0.
  group->DecrementAncestorCounter();
  EXPECT_EQ(counts(), "1 1 2 0 ");
  group->IncrementAncestorCounter();
  inner->DecrementAncestorCounter();
  inner->DecrementAncestorCounter();
  EXPECT_EQ(counts(), "0 0 0 0 ");
}

// Each control holds the number of unclipped controls anywhere below it, not counting itself. x
// and y give inner 2; z brings group to 3, and the left host sees the same 3 because group is
// clipped.
TEST(ControlTree, CountsUnclippedDescendantsThroughMovesAndReskins) {
  auto unclipped = [](LLayoutDescriptor& l) { l.ClipToParent = false; };
  RCPtr<LControl> left = Host();
  RCPtr<LControl> right = Host();
  RCPtr<LControl> group = Make(left, u"group");
  RCPtr<LControl> inner = Make(group, u"inner");
  for (const char16_t* name : {u"x", u"y"}) Make(inner, name, unclipped);
  Make(group, u"z", unclipped);
  EXPECT_EQ(inner->GetUnclippedDescendants(), 2);
  EXPECT_EQ(group->GetUnclippedDescendants(), 3);
  EXPECT_EQ(left->GetUnclippedDescendants(), 3);
  // Moving the group (itself clipped) moves its three.
  group->SetParent(right);
  EXPECT_EQ(left->GetUnclippedDescendants(), 0);
  EXPECT_EQ(right->GetUnclippedDescendants(), 3);
  // Applied again unclipped, it counts once more for its ancestors, not for itself.
  RCPtr<LControlDescriptor> again = group->GetDescriptor()->Clone();
  // The flag is set on a copy of the layout, so the change from clipped to unclipped reaches the
  // group through ApplyDescriptor and not by altering the layout it is using.
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor(*again->GetLayout()));
  layout->ClipToParent = false;
  again->SetLayoutDescriptor(layout);
  group->ApplyDescriptor(again);
  // Traced for the right host: 3 from the move, minus 3 because inner and z leave with the old
  // children, plus 1 for the group itself now being unclipped. The group has nothing below it any
  // more and so shows 0.
  EXPECT_EQ(right->GetUnclippedDescendants(), 1) << "the first application drops the children it had";
  EXPECT_EQ(group->GetUnclippedDescendants(), 0);
}

// A descriptor may lack its parts: the first application has no skin and no layout, the second has
// a skin without a look list. Both succeed, and the control gets a layout of its own; only a null
// descriptor is refused.
TEST(ControlTree, TakesADescriptorWithoutASkinLookListOrLayout) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> bare(new LControl(host, u"bare"));
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", u"bare", nullptr));
  EXPECT_EQ(bare->ApplyDescriptor(descriptor), S_OK);
  ASSERT_NE(bare->GetLayout(), nullptr);
  EXPECT_EQ(TruncatedText(bare->GetRect()), "0 0 16 40") << "laid out by the defaults";
  descriptor->SetSkin(RCPtr<LSkinDescriptor>(new LSkinDescriptor(u"bare")));
  EXPECT_EQ(bare->ApplyDescriptor(descriptor), S_OK);
  EXPECT_EQ(bare->GetLookCount(), 0u);
  // Without looks there is no frame to take off, so the client area is the whole control.
  EXPECT_EQ(TruncatedText(bare->GetClientRect()), "0 0 16 40");
  EXPECT_EQ(bare->ApplyDescriptor(nullptr), E_INVALIDARG);
}

// Siblings are laid out in insertion order, and a sibling may hang on one that comes before it. At
// first a ends at 20, which puts b at 20 and c at 30. The unmoved control between c and late
// checks that the walk does not stop there.
TEST(ControlLayoutCascade, FollowingSiblingsMoveUntilOneStaysAndChildrenFollowTheirParent) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> a = Make(host, u"a", At(0, 0, 20, 10));
  auto rightOf = [](const char16_t* name) {
    return [name](LLayoutDescriptor& l) {
      l.XPositionToControl = kPositionToNamed, l.XPositionToControlName = name, l.XPositionRel = 1;
      l.XSizeAbs = 10, l.YSizeAbs = 10;
    };
  };
  RCPtr<LControl> b = Make(host, u"b", rightOf(u"a"));
  RCPtr<LControl> c = Make(host, u"c", rightOf(u"b"));
  RCPtr<LControl> fixed = Make(host, u"fixed", At(0, 50, 10, 10));
  RCPtr<LControl> late = Make(host, u"late", rightOf(u"a"));
  EXPECT_EQ(TruncatedText(c->GetRect()), "30 0 10 10");
  // Writing to the layout moves nothing by itself; UpdateLayout applies it. With a now 50 wide, b
  // goes to 50, c to 60 and late, which hangs on a as well, to 50.
  a->GetLayout()->XSizeAbs = 50;
  ASSERT_EQ(a->UpdateLayout(), S_OK);
  EXPECT_EQ(TruncatedText(b->GetRect()), "50 0 10 10");
  EXPECT_EQ(TruncatedText(c->GetRect()), "60 0 10 10");
  EXPECT_EQ(TruncatedText(late->GetRect()), "50 0 10 10") << "the chain goes on past an unchanged sibling";
  EXPECT_EQ(a->UpdateLayout(), 1) << "nothing changed";

  // A new size of the parent lays its children out again.
  RCPtr<LControl> half = Make(host, u"half", [](LLayoutDescriptor& l) {
    // With the absolute part at 0, the width is just half of the parent's client width. A host 200
    // wide has a client width of 180 and gives 90; at 300 it has 280 and gives 140.
    l.XSizeToControl = kSizeToClient, l.XSizeRel = 0.5f, l.XSizeAbs = 0;
  });
  EXPECT_EQ(half->GetRect().width, 90);
  host->SetRect({0, 0}, {300, 100});
  EXPECT_EQ(half->GetRect().width, 140);
  EXPECT_EQ(host->GetLook()->GetWidth(), 300) << "the looks take the new size";
}

// Reads its rectangle-change state where a derived control may: from a
// child laid out again in the middle of the change, and at its end before
// and after the base (a plain control or a scroll view) has cleared the
// mark.
template <class Base>
class LRectChangeWitnessOf : public Base {
 public:
  using Base::Base;
  // Gives the mark and the kept rectangle as one text, such as "pending 0 0 200 100". The calls
  // need this-> because Base is a template parameter, and names from such a base are not found
  // without it.
  std::string State() const {
    return std::string(this->IsRectChangePending() ? "pending " : "clear ") +
           TruncatedText(this->GetRectBeforeChange());
  }
  // Logs on both sides of the base call, since it is the base that clears the mark. In a change
  // that stands alone the first entry reads pending and the second clear; inside another change
  // both read pending.
  PXRESULT EndRectChange() override {
    log += " end:" + State();
    const PXRESULT result = Base::EndRectChange();
    log += " then:" + State();
    return result;
  }
  // The end of a change run on its own, as a scroll bar or a slider does
  // after its layout.
  void Refresh() { this->RefreshAfterRectChange(); }
  std::string log;
};
using LRectChangeWitness = LRectChangeWitnessOf<LControl>;

// Logs the parent's state from the moment a child is told of the new size, which falls between the
// start of the parent's change and EndRectChange. With a parent of another type the cast gives
// null and only the normal layout runs.
class LRectChangeChild : public LControl {
 public:
  using LControl::LControl;
  void OnParentLayoutChanged(const PointT<LONG>& parentSize) override {
    if (auto* witness = dynamic_cast<LRectChangeWitness*>(GetParent())) witness->log += " child:" + witness->State();
    LControl::OnParentLayoutChanged(parentSize);
  }
};

// The kept rectangle is the client area in the control's own coordinates, so moving the control to
// 5, 5 does not show in it. It stays readable after the change has ended, although the mark is
// clear by then.
TEST(ControlRectChange, KeepsTheClientRectangleFromBeforeAndIsPendingOnlyWhileItRuns) {
  const struct {
    const char* what;
    RCPtr<LLookList> looks;
    std::string before;
  } cases[] = {
      {"no look: the whole control", nullptr, "0 0 200 100"},
      {"the active look's client area", FlatLookList(0xFF101010, 10), "10 10 180 80"},
  };
  for (const auto& c : cases) {
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", u"witness", nullptr));
    descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(u"witness"));
    skin->LookList = c.looks;
    descriptor->SetSkin(skin);
    RCPtr<LRectChangeWitness> witness(new LRectChangeWitness(nullptr, u"witness"));
    witness->ApplyDescriptor(descriptor);
    witness->SetRect({0, 0}, {200, 100});
    // The child joins after the first SetRect and the log is emptied after that, so the expected
    // text holds just the second change: child, end, then.
    RCPtr<LControl> child(new LRectChangeChild(RCPtr<LControl>(witness), u"child"));
    witness->log.clear();
    ASSERT_EQ(witness->SetRect({5, 5}, {120, 60}), S_OK) << c.what;
    EXPECT_EQ(witness->log, " child:pending " + c.before + " end:pending " + c.before + " then:clear " + c.before)
        << c.what;
    EXPECT_EQ(witness->State(), "clear " + c.before) << c.what;
  }
}

// The first time its parent's size changes, it reaches into that change.
class LRectChangeIntruder : public LControl {
 public:
  // The function runs from inside OnParentLayoutChanged, so it must not be null if the control is
  // to disturb anything; it is used up by the first call.
  LRectChangeIntruder(const RCPtr<LControl>& parent, const WString& name, std::function<void()> intrude)
      : LControl(parent, name), m_intrude(std::move(intrude)) {}
  void OnParentLayoutChanged(const PointT<LONG>& parentSize) override {
    // Counted before the function runs, so a call that ends in an exception is counted too.
    ++layouts;
    // The member is emptied before the function is called. The function may resize the parent,
    // which leads straight back here; with the member still set, it would run again inside itself.
    // Emptying first also means that a function that throws does not throw again on the next
    // change.
    if (m_intrude) std::exchange(m_intrude, nullptr)();
    LControl::OnParentLayoutChanged(parentSize);
  }
  int layouts = 0;  // calls of OnParentLayoutChanged

 private:
  std::function<void()> m_intrude;
};

// A witness without looks, 200 x 100 at (0, 0).
template <class Base>
RCPtr<LRectChangeWitnessOf<Base>> MakeRectChangeWitness() {
  RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(u"Test.Plain", u"witness", nullptr));
  descriptor->SetLayoutDescriptor(RCPtr<LLayoutDescriptor>(new LLayoutDescriptor));
  // The skin has no look list, so the kept rectangle is always the whole control: "0 0" and the
  // size before the change.
  descriptor->SetSkin(RCPtr<LSkinDescriptor>(new LSkinDescriptor(u"witness")));
  RCPtr<LRectChangeWitnessOf<Base>> witness(new LRectChangeWitnessOf<Base>(nullptr, u"witness"));
  witness->ApplyDescriptor(descriptor);
  witness->SetRect({0, 0}, {200, 100});
  return witness;
}

// A change inside another, on a witness over a plain control or a scroll
// view: the child gives the witness another rectangle from inside the
// change, or has it run the end of a change on its own.
template <class Base>
void CheckAChangeInsideAnother(const char* base) {
  // rectAfter shows which size stands at the end: the inner SetRect wins, and the outer change
  // does not write its own 120 x 60 back. nextBefore is that same size as the next change finds
  // it, which proves that the outer change was closed properly.
  const struct {
    const char* what;
    bool setsRect;
    std::string rectAfter;
    std::string nextBefore;
  } cases[] = {
      {"a SetRect from inside the change", true, "7 7 80 40", "0 0 80 40"},
      {"the end of a change run on its own", false, "5 5 120 60", "0 0 120 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base) + ", " + c.what);
    RCPtr<LRectChangeWitnessOf<Base>> witness = MakeRectChangeWitness<Base>();
    // The lambda gets a plain pointer, so that the child does not hold a counted reference to its
    // own parent. The witness outlives the call.
    LRectChangeWitnessOf<Base>* w = witness.Get();
    const bool setsRect = c.setsRect;
    RCPtr<LControl> child(new LRectChangeIntruder(RCPtr<LControl>(witness), u"child", [w, setsRect] {
      if (setsRect) {
        w->SetRect({7, 7}, {80, 40});
      } else {
        w->Refresh();
      }
      w->log += " back:" + w->State();
    }));
    witness->log.clear();
    ASSERT_EQ(witness->SetRect({5, 5}, {120, 60}), S_OK);
    const std::string outer = "pending 0 0 200 100";
    // The first end and then pair comes from the inner run and still shows the outer rectangle,
    // pending: the inner run may neither overwrite the rectangle nor clear the mark. After "back"
    // comes the outer pair, and only its last entry reads clear.
    EXPECT_EQ(witness->log, " end:" + outer + " then:" + outer + " back:" + outer + " end:" + outer +
                                " then:clear 0 0 200 100");
    EXPECT_EQ(TruncatedText(witness->GetRect()), c.rectAfter);
    // Nothing is left under way: the next change keeps its own rectangle.
    witness->SetRect({0, 0}, {50, 50});
    EXPECT_EQ(witness->State(), "clear " + c.nextBefore);
  }
}

TEST(ControlRectChange, AChangeInsideAnotherKeepsTheOuterRectangleAndMarkUntilTheOuterEnds) {
  CheckAChangeInsideAnother<LControl>("a control");
  CheckAChangeInsideAnother<LScrollView>("a scroll view");
}

// A change that an exception ends (a child's re-layout throwing): nothing
// is left under way, so the next change keeps its own rectangle and a
// scroll view lays its bars out again when a child changes.
template <class Base>
void CheckAChangeEndedByAnException(const char* base) {
  SCOPED_TRACE(base);
  RCPtr<LRectChangeWitnessOf<Base>> witness = MakeRectChangeWitness<Base>();
  // Kept as the derived type, because the test reads the layouts counter at the end.
  RCPtr<LRectChangeIntruder> child(new LRectChangeIntruder(RCPtr<LControl>(witness), u"child",
                                                            [] { throw std::runtime_error("re-layout failed"); }));
  EXPECT_THROW(witness->SetRect({5, 5}, {120, 60}), std::runtime_error);
  // The mark must be cleared while the exception leaves SetRect. If it stayed set, the next change
  // would count as an inner one and go on showing 0 0 200 100.
  EXPECT_EQ(witness->State(), "clear 0 0 200 100");
  witness->SetRect({0, 0}, {50, 50});
  // The size 120 x 60 from the failed call is what the next change keeps, so the exception does
  // not roll the rectangle back.
  EXPECT_EQ(witness->State(), "clear 0 0 120 60");
  // One call from the change that threw and one from the change after it.
  EXPECT_EQ(child->layouts, 2) << "the children are laid out again";
}

TEST(ControlRectChange, AChangeEndedByAnExceptionLeavesNothingUnderWay) {
  CheckAChangeEndedByAnException<LControl>("a control");
  CheckAChangeEndedByAnException<LScrollView>("a scroll view");
}

// Docked children are left out, however far away they lie. The last value is x, y, width and
// height: one spans 5 to 15 by 6 to 16, two spans -5 to 5 by 20 to 30, and together they span -5
// to 15 by 6 to 30, or 20 x 24.
TEST(ControlGeometry, ChildrenBoundsOfNoUndockedChildIsEmpty) {
  RCPtr<LControl> host = Host();
  EXPECT_EQ(host->GetChildrenBounds(), RectT<LONG>());
  Make(host, u"docked", [](LLayoutDescriptor& l) { l.XIsDocked = true, l.XPositionAbs = 1e9; });
  EXPECT_EQ(host->GetChildrenBounds(), RectT<LONG>());
  Make(host, u"one", At(5, 6, 10, 10));
  Make(host, u"two", At(-5, 20, 10, 10));
  EXPECT_EQ(host->GetChildrenBounds(), (RectT<LONG>{-5, 6, 20, 24}));
}

TEST(ControlHits, FindTheControlUnderAPoint) {
  RCPtr<LControl> host = Host();
  Make(host, u"a", At(0, 0, 50, 40));
  Make(host, u"b", At(30, 20, 50, 40));
  Make(host, u"glass", At(100, 0, 50, 40), FlatLookList(0x00FFFFFF));
  Make(host, u"hidden", At(160, 0, 20, 20), nullptr)->GetLayout()->IsVisible = false;
  // Positions count from the client area, so -10, -10 lands in the host's frame at 0, 0 up to 10,
  // 10. Docking on both axes is what lets the child be reached there.
  Make(host, u"corner", [](LLayoutDescriptor& l) {
    l.XIsDocked = l.YIsDocked = true, l.XPositionAbs = -10, l.YPositionAbs = -10, l.XSizeAbs = l.YSizeAbs = 10;
  });
  Make(host, u"ledge", At(-10, 60, 10, 10));  // in the frame, not docked
  // Points are in host coordinates and local is relative to the control that was hit. For 50, 40
  // both a and b qualify; b starts at 40, 30, which gives 10, 10. The point 5, 75 lies within
  // ledge, yet finds nothing. At x 200 the point is just outside, because the right edge does not
  // belong to the control.
  const struct {
    PointT<LONG> point;
    const char* hit;
    PointT<LONG> local;
  } cases[] = {
      {{15, 15}, "a", {5, 5}},
      {{50, 40}, "b", {10, 10}},       // b is later in the paint order
      {{130, 20}, "host", {130, 20}},  // glass is transparent there
      {{175, 15}, "host", {175, 15}},  // hidden is never hit
      {{5, 5}, "corner", {5, 5}},      // the frame reaches only children docked on both axes
      {{5, 75}, "nothing", {0, 0}},    // nor the control's own frame, which has no part there
      {{150, 80}, "host", {150, 80}},
      {{200, 50}, "nothing", {0, 0}},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a miss that failed to write 0, 0 would show.
    PointT<LONG> local{-1, -1};
    // The depth goes in as the lowest possible value, so that a control of any Z order can beat
    // it.
    std::int32_t depth = INT32_MIN;
    LControl* hit = host->HitTest(c.point, true, local, depth);
    EXPECT_EQ(hit != nullptr ? testing::Narrow(hit->GetName()) : "nothing", c.hit) << c.point.x << "," << c.point.y;
    EXPECT_EQ(local, c.local) << c.point.x << "," << c.point.y;
  }
}

// The box covers 10 to 50 on both axes. The popup in it and the later sibling over both cover 40
// to 100 by 10 to 30, so 75, 15 lies outside the box and in both of them. The popup wins by its Z
// order of 3, which also comes back in depth.
TEST(ControlHits, AnUnclippedChildOutsideItsParentIsFoundAndAGreaterZOrderWins) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> box = Make(host, u"box", At(0, 0, 40, 40));
  Make(box, u"popup", [](LLayoutDescriptor& l) {
    l.ClipToParent = false, l.Z_Order = 3, l.XPositionAbs = 30, l.XSizeAbs = 60, l.YSizeAbs = 20;
  });
  Make(host, u"over", At(30, 0, 60, 20));
  PointT<LONG> local;
  std::int32_t depth = INT32_MIN;
  // Inside the box's parent, outside the box: the popup, above the later sibling.
  LControl* hit = host->HitTest({75, 15}, true, local, depth);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(testing::Narrow(hit->GetName()), "popup");
  EXPECT_EQ(depth, 3);
}

}  // namespace
}  // namespace PX

namespace PX {
namespace {

// Paints into a recording renderer instead of a screen, so a test can compare the drawing calls as
// text. Each test starts with the whole 200 x 100 area to update; a test that wants less must
// clear dirty_ first.
class ControlPainting : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = new LRecordingRenderer;
    renderer_->InitRenderContextInfo({0, 0, 200, 100}, nullptr, false, context_);
    dirty_.AddRect({0, 0, 200, 100});
  }
  // The drawing calls of one paint of control, and the overlays it handed on.
  std::vector<std::string> Paint(LControl& control, std::vector<RCPtr<LControl>>& overlays, bool overlayPass = false) {
    renderer_->RenderStart(context_);
    EXPECT_EQ(control.Draw(*renderer_, dirty_, overlays, overlayPass), S_OK);
    renderer_->RenderFinish(context_);
    std::vector<std::string> out;
    // Only fills, clips and translations are kept; the other recorded calls would make the
    // expected lists longer without showing what is drawn where.
    for (const RecordedCall& call : renderer_->GetCalls()) {
      if (call.name == "FillRect" || call.name == "PushClip" || call.name == "PushTranslation") {
        out.push_back(call.ToString());
      }
    }
    // The renderer goes on collecting across paints, so without this a second Paint in a test
    // would return the first one's calls as well.
    renderer_->ClearCalls();
    return out;
  }
  RCPtr<LRecordingRenderer> renderer_;
  RCPtr<LRenderContextInfo> context_;
  RectRegion dirty_;
};

TEST_F(ControlPainting, DrawsLooksThenChildrenInTheClientAreaAndHandsUnclippedOnesToTheOverlayPass) {
  RCPtr<LControl> host = Host(0xFF101010);
  Make(host, u"a", At(5, 5, 20, 10), FlatLookList(0xFF0000AA));
  Make(host, u"corner", [](LLayoutDescriptor& l) {
    l.XIsDocked = l.YIsDocked = true, l.XPositionAbs = -10, l.YPositionAbs = -10, l.XSizeAbs = l.YSizeAbs = 10;
  }, FlatLookList(0xFF00AA00));
  RCPtr<LControl> popup = Make(host, u"popup", [](LLayoutDescriptor& l) {
    l.ClipToParent = false, l.XPositionAbs = 150, l.XSizeAbs = 80, l.YSizeAbs = 20;
  }, FlatLookList(0xFFAA0000));
  std::vector<RCPtr<LControl>> overlays;
  // The children follow the paint order: undocked a, then those docked on one axis, then corner.
  // Corner lies in the frame, where the client clip would cut it away, so its group gets a
  // translation alone. Nothing in the list belongs to popup, which is handed on through overlays.
  EXPECT_EQ(Paint(*host, overlays),
            (std::vector<std::string>{
                "PushClip(0 0 200 100, 0 0 200 100, null, intersect)",    // the host
                "PushClip(10 10 180 80, 10 10 180 80, null, intersect)",  // its client part
                "FillRect(0 0 180 80, #FF101010, blend)",
                "PushClip(0 0 200 100, 0 0 200 100, null, intersect)",    // its content hook, per update rectangle
                "PushClip(10 10 180 80, 10 10 180 80, null, intersect)",  // the children's client clip
                "PushClip(5 5 20 10, 5 5 20 10, null, intersect)",        // a
                "PushClip(0 0 20 10, 0 0 20 10, null, intersect)",
                "FillRect(0 0 20 10, #FF0000AA, blend)",
                "PushClip(0 0 20 10, 0 0 20 10, null, intersect)",        // a's content and overlay hooks
                "PushClip(0 0 20 10, 0 0 20 10, null, intersect)",
                "PushClip(10 10 180 80, 10 10 180 80, null, intersect)",  // the group docked on one axis: empty
                "PushTranslation(10 10)",                                 // docked on both axes: no client clip
                "PushClip(-10 -10 10 10, -10 -10 10 10, null, intersect)",
                "PushClip(0 0 10 10, 0 0 10 10, null, intersect)",
                "FillRect(0 0 10 10, #FF00AA00, blend)",
                "PushClip(0 0 10 10, 0 0 10 10, null, intersect)",
                "PushClip(0 0 10 10, 0 0 10 10, null, intersect)",
                "PushClip(0 0 200 100, 0 0 200 100, null, intersect)",    // the host's overlay hook
            }));
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0].Get(), popup.Get());
  std::vector<RCPtr<LControl>> none;
  // The pass must match the control: an unclipped one is refused in the normal pass, and the
  // clipped host in the overlay pass.
  EXPECT_EQ(popup->Draw(*renderer_, dirty_, none, false), E_INVALIDARG);
  EXPECT_EQ(host->Draw(*renderer_, dirty_, none, true), E_INVALIDARG);
  // Drawn in the overlay pass, wholly outside its parent's client area.
  EXPECT_EQ(Paint(*popup, none, true).size(), 5u);

  // All looks at opacity 0: neither the control nor its children are drawn.
  host->SetLookOpacity(0, 0.0f, true);
  // Clips may still be recorded here, so only the fills are counted. The children's own looks are
  // still opaque, so a count of 0 shows that they are skipped along with the host.
  const std::vector<std::string> bare = Paint(*host, none);
  EXPECT_EQ(std::count_if(bare.begin(), bare.end(), [](const std::string& c) { return c.rfind("FillRect", 0) == 0; }),
            0);
}

TEST_F(ControlPainting, AControlOutsideTheUpdateRegionDrawsNothingButStillHandsOnItsUnclippedDescendants) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> box = Make(host, u"box", At(100, 50, 40, 20));
  Make(box, u"tip", [](LLayoutDescriptor& l) { l.ClipToParent = false, l.XSizeAbs = 10, l.YSizeAbs = 10; });
  // AddRect adds to the region, so the full area from SetUp has to go first.
  dirty_.Clear();
  dirty_.AddRect({0, 0, 20, 20});
  std::vector<RCPtr<LControl>> overlays;
  const std::vector<std::string> calls = Paint(*host, overlays);
  // The box starts at 110, 60 of the host, far from the 20 x 20 corner, and is not filled. Its tip
  // is still collected, because an unclipped control may reach into the update area even when its
  // parent does not.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("FillRect", 0) == 0; }),
            1) << "only the host's client part reaches the dirty corner";
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(testing::Narrow(overlays[0]->GetName()), "tip");
}

}  // namespace
}  // namespace PX

#include "ControlBase/ControlFactory.h"
#include "GdiCanvas.h"
#include "LibLoaderApi.h"
#include "TestSkin.h"

namespace PX {
namespace {

TEST(ControlSkinTree, BuildsTheTestSkinsTreeLaysItOutAndDrawsItThroughGdiPlus) {
  testing::GdiCanvas canvas(160, 96);
  // The resources are shared by the whole process, so they are emptied before the test and again
  // after it; otherwise tests could see each other's.
  Win32Resources::RemoveAll();
  RCPtr<LControlFactory> factory(new LControlFactory(u"Looks"));
  ASSERT_EQ(testing::LoadTestSkin(*factory), S_OK);
  // No class of the skin is registered: plain controls stand in for them.
  EXPECT_EQ(StandInForUnknownClasses(*factory), 1);
  {
    // The window lives in this inner block so that it and its controls are gone before the factory
    // is released and the resources are removed.
    TestWindow window(factory, 160, 96);
    ASSERT_EQ(window.root->LoadContentControl(u"mainControl"), S_OK);
    // Loading gives the root a new content control, so the member is fetched again to point at the
    // loaded tree.
    window.content = window.root->GetContentControl();
    RCPtr<LControl> main = window.content;
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(TruncatedText(main->GetRect()), "0 0 160 96");
    EXPECT_EQ(main->GetChildren().GetCount(), 3u);
    EXPECT_EQ(TruncatedText(main->FindChild(u"ok")->GetRect()), "6 6 64 24");
    EXPECT_EQ(TruncatedText(main->FindChild(u"rate")->GetRect()), "76 6 72 20");  // client 154 wide, 6 short of its edge
    // The 40 wide control sits in the middle of the client width of 154: (154 - 40) / 2 = 57.
    EXPECT_EQ(TruncatedText(main->FindChild(u"gain")->GetRect()), "57 36 40 40");
    EXPECT_EQ(CheckTree(*main), "");

    canvas.Begin(0xFF000000);
    std::vector<RCPtr<LControl>> overlays;
    // Draw may change the renderer's state; the pair puts it back before the canvas is ended.
    canvas.Renderer().PushState();
    EXPECT_EQ(main->Draw(canvas.Renderer(), canvas.Dirty(), overlays, false), S_OK);
    canvas.Renderer().PopState();
    canvas.End();
    EXPECT_TRUE(overlays.empty());
    // The combo's left cap sits at the rate control's corner in the panel's client area.
    EXPECT_EQ(canvas.At(3 + 76, 3 + 6), testing::ArtworkPixel(0, 0));
    // One pixel inside the corner of rate: 3 for the panel's frame, then its position, then 1. The
    // hit also becomes the root's hover control, as checked below.
    PointT<LONG> local;
    RCPtr<LControl> hit = window.root->HitTest({3 + 76 + 1, 3 + 6 + 1}, local, true);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(testing::Narrow(hit->GetName()), "rate");
    EXPECT_EQ(window.root->GetHoverControl(), hit);
    EXPECT_TRUE(std::filesystem::exists(canvas.WritePng("tree-mainControl")));
  }
  factory = nullptr;
  Win32Resources::RemoveAll();
}

}  // namespace
}  // namespace PX

namespace PX {
namespace {

// Each level adds its position and its parent's frame, and the parent's scroll offset is taken
// off. The leaf ends up at 34, 27 in the root, so the host's point 40, 30 becomes 6, 3 in the leaf
// and maps back again.
TEST(ControlGeometry, ConvertsBetweenControlsThroughTheirParentsClientAreasAndScrolling) {
  RCPtr<LControl> host = Host();  // frame 10
  RCPtr<LControl> group = Make(host, u"group", At(20, 10, 100, 60), FlatLookList(0xFF202020, 2));
  RCPtr<LControl> leaf = Make(group, u"leaf", At(5, 5, 10, 10));
  group->SetScrollOffset({3, 0});
  EXPECT_EQ(leaf->GetRootPosition(), (PointT<double>{10 + 20 + 2 + 5 - 3, 10 + 10 + 2 + 5}));
  for (const LControl* c : {host.Get(), group.Get(), leaf.Get()}) {
    PointT<double> asked{-1, -1};
    c->GetPositionInRoot(asked);
    EXPECT_EQ(asked, c->GetRootPosition()) << testing::Narrow(c->GetName());
  }
  EXPECT_EQ(leaf->MapPointFrom(*host, {40, 30}), (PointT<double>{6, 3}));
  EXPECT_EQ(host->MapPointFrom(*leaf, {6, 3}), (PointT<double>{40, 30}));
  // This is the group's whole rectangle, frame included, seen from the leaf: 30, 20 minus 34, 27
  // gives -4, -7. The view rectangle in the next line is the inner 96 x 56 instead, moved by the
  // scroll offset.
  EXPECT_EQ(TruncatedText(leaf->GetParentClipRect()), "-4 -7 100 60");
  EXPECT_EQ(TruncatedText(group->GetViewRect()), "3 0 96 56");
  EXPECT_EQ(TruncatedText(group->GetClientSizeRect()), "0 0 96 56");
  // ContainsPoint compares against the unrounded rectangle.
  leaf->SetRect({10.4, 5}, {10, 10});
  // The leaf starts at 10.4. Local 0 stands for 10, which is left of that edge; local 1 stands for
  // 11, which is inside.
  EXPECT_FALSE(leaf->ContainsPoint({0, 0}));
  EXPECT_TRUE(leaf->ContainsPoint({1, 0}));
}

// Look 1 is limited to the left 8 columns of a 20 x 10 control, and look 0 gets the rest. EdgeRect
// holds edges, not a size, so the rest reads 8, 0, 20, 10.
TEST(ControlLooks, RegionsLimitALookAndOneLookCanExcludeAnother) {
  RCPtr<LLookList> two = FlatLookList(0xFF101010);
  two->AddItem(FlatLookList(0xFF202020)->GetAt(0));
  RCPtr<LControl> host = Host();
  RCPtr<LControl> c = Make(host, u"c", At(0, 0, 20, 10), two);
  RectRegion left;
  left.AddRect({0, 0, 8, 10});
  EXPECT_EQ(c->SetLookRegion(1, left), S_OK);
  EXPECT_EQ(c->SetLookRegionExcluding(0, 1), S_OK);
  EdgeRect bounds;
  ASSERT_TRUE(c->GetLook(0)->GetClipRegion().GetBounds(bounds));
  EXPECT_EQ(bounds, (EdgeRect{8, 0, 20, 10}));
  EXPECT_EQ(c->SetLookRegion(7, left), S_OK) << "an index outside the list reaches the active look";
  c->ClearLookRegions();
  EXPECT_TRUE(c->GetLook(0)->GetClipRegion().IsEmpty());
  EXPECT_TRUE(c->GetLook(1)->GetClipRegion().IsEmpty());
  RCPtr<LControl> bare = Make(host, u"bare", nullptr, nullptr);
  // A control without looks has no active look to fall back on, so any index is refused. The code
  // is E_INVALIDARG here, while SetLookPartValue answers E_FAIL in the same situation.
  EXPECT_EQ(bare->SetLookRegion(0, left), E_INVALIDARG);
}

}  // namespace
}  // namespace PX

namespace PX {
namespace {

// Axis 0 is the horizontal one; 2 and 3 are no axes and are refused. The specs are read first and
// only then changed, so whatever the test does not touch goes back as it was.
TEST(ControlLayoutSpecs, SetAnAxisReadItBackAndReSortTheParentOnADockingChange) {
  RCPtr<LControl> host = Host();
  RCPtr<LControl> a = Make(host, u"a", At(0, 0, 20, 10));
  RCPtr<LControl> b = Make(host, u"b", At(30, 0, 20, 10));
  EXPECT_EQ(host->GetChildren().GetAt(0, LControl::kPaintOrder).Get(), a.Get());
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  ASSERT_EQ(a->GetLayout()->GetAxis(0, position, size), S_OK);
  EXPECT_EQ(a->GetLayout()->GetAxis(2, position, size), E_INVALIDARG);
  position.Docked = true;
  position.Abs = 5;
  EXPECT_EQ(a->SetAxisLayout(0, position, size), S_OK);
  EXPECT_EQ(a->GetRect().x, 5);
  EXPECT_EQ(host->GetChildren().GetAt(0, LControl::kPaintOrder).Get(), b.Get()) << "docked now paints after b";
  EXPECT_EQ(a->SetAxisLayout(3, position, size), E_INVALIDARG);

  // The minimum raises the width from 20 to 40 without touching the size in the layout, which
  // still reads 20 at the end.
  LayoutLimitSpec minimum{false, u"", 0, 40}, maximum;
  EXPECT_EQ(a->SetAxisSizeLimits(0, minimum, maximum), S_OK);
  EXPECT_EQ(a->GetRect().width, 40);
  // The preferred size comes from the limits without the control's own size. There is no minimum
  // for the height, hence 0. The measuring works on the control's own specs for a moment, so they
  // must be restored, or the control would keep the measured layout.
  EXPECT_EQ(a->GetPreferredSize(), (PointT<double>{40, 0})) << "the minimum alone";
  EXPECT_EQ(a->GetRect().width, 40) << "the specs are put back";
  EXPECT_EQ(a->GetLayout()->XSizeAbs, 20);
}

}  // namespace
}  // namespace PX
