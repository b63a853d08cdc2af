// What derived controls change of a control at run time: a picture over a
// look's client area, the part that colours a look's text, and the names
// of children with the layout references of their siblings.
#include <gtest/gtest.h>

#include <string>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "SkinTestSupport.h"
#include "Utilities/Graphics/Bitmap.h"

namespace PX {
namespace {

using testing::Narrow;

std::string RegionText(const RectRegion& region) {
  std::string text;
  for (const RegionNode* node = region.GetFirstNode(); node != nullptr; node = node->next) {
    if (!text.empty()) text += ", ";
    text += std::to_string(node->left) + " " + std::to_string(node->top) + " " +
            std::to_string(node->right - node->left) + " " + std::to_string(node->bottom - node->top);
  }
  return text;
}

// The child list of a control, for renaming through it.
LControl::ChildControlList& ChildrenOf(const RCPtr<LControl>& control) {
  return const_cast<LControl::ChildControlList&>(control->GetChildren());
}

// Two flat looks: 0 grey, 1 blue; look 0 is the active one.
RCPtr<LLookList> TwoLooks() {
  RCPtr<LLookList> list(new LLookList);
  list->AddItem(FlatLookList(0xFF808080)->GetAt(0));
  list->AddItem(FlatLookList(0xFF2040C0)->GetAt(0));
  return list;
}

// A control of two looks at (10, 20), 40 x 30, in a window with nothing dirty.
struct LookBench {
  LookBench() {
    control = MakeControl(window.content, u"knob", PlaceAt(10, 20, 40, 30), TwoLooks());
    Clear();
  }
  void Clear() {
    RectRegion region;
    window.root->TakeDirtyRegion(region);
  }
  std::string Dirty() { return RegionText(window.root->GetDirtyRegion()); }
  TestWindow window;
  RCPtr<LControl> control;
};

TEST(ControlLookOverride, APictureOverALookRepaintsOnlyWhenItIsTheActiveLookByIndex) {
  const RCPtr<LBitmap> picture = LBitmap::CreateFilledBitmap(8, 8, ColorT::FromARGB(0xFFFF0000));
  const struct {
    const char* what;
    std::int32_t index;
    PXRESULT result;
    const char* dirty;
    std::int32_t lookWithOverlay;
  } cases[] = {
      {"the active look by its index", 0, S_OK, "10 20 40 30", 0},
      {"another look", 1, S_OK, "", 1},
      // -1 reaches the active look but is not its index.
      {"the active look through -1", -1, S_OK, "", 0},
      {"an index past the list reaches the active look", 7, S_OK, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LookBench bench;
    EXPECT_EQ(bench.control->SetLookPartValue(picture, kResizeStretch, c.index, true), c.result);
    EXPECT_EQ(bench.Dirty(), c.dirty);
    LLook* look = bench.control->GetLook(c.lookWithOverlay);
    ASSERT_NE(look->GetClientOverlay(), nullptr);
    EXPECT_EQ(look->GetClientOverlay()->GetBitmap(), picture);
    EXPECT_TRUE(look->GetOverlayReplacesClient());
    EXPECT_EQ(bench.control->GetLook(1 - c.lookWithOverlay)->GetClientOverlay(), nullptr);
  }
}

TEST(ControlLookOverride, TakingAwayAPictureThatIsNotThereChangesAndRepaintsNothing) {
  LookBench bench;
  EXPECT_EQ(bench.control->SetLookPartValue(RCPtr<LBitmap>(), kResizeStretch, 0, false), 1);
  EXPECT_EQ(bench.Dirty(), "");
  // Put there and taken away again: both repaint the active look.
  const RCPtr<LBitmap> picture = LBitmap::CreateFilledBitmap(4, 4, ColorT::FromARGB(0xFF00FF00));
  EXPECT_EQ(bench.control->SetLookPartValue(picture, kResizeTile, 0, false), S_OK);
  bench.Clear();
  EXPECT_EQ(bench.control->SetLookPartValue(RCPtr<LBitmap>(), kResizeStretch, 0, false), S_OK);
  EXPECT_EQ(bench.control->GetLook(0)->GetClientOverlay(), nullptr);
  EXPECT_EQ(bench.Dirty(), "10 20 40 30");
}

TEST(ControlLookOverride, AVisualPartOfOneLookCanLieOverAnother) {
  LookBench bench;
  // A knob shows its focus look's client part over its frame looks.
  const RCPtr<LVisualPart> part = bench.control->GetLook(1)->GetClientPart();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(bench.control->SetLookPartValue(part, 0, false), S_OK);
  EXPECT_EQ(bench.control->GetLook(0)->GetClientOverlay(), part);
  EXPECT_FALSE(bench.control->GetLook(0)->GetOverlayReplacesClient());
  EXPECT_EQ(bench.Dirty(), "10 20 40 30");
  EXPECT_EQ(bench.control->SetLookPartValue(RCPtr<LVisualPart>(), 0, false), S_OK);
  EXPECT_EQ(bench.control->SetLookPartValue(RCPtr<LVisualPart>(), 0, false), 1);
}

TEST(ControlLookOverride, AControlWithoutLooksRefusesEveryOverride) {
  TestWindow window;
  RCPtr<LControl> bare = MakeControl(window.content, u"bare", PlaceAt(0, 0, 10, 10), nullptr);
  const RCPtr<LBitmap> picture = LBitmap::CreateFilledBitmap(4, 4, ColorT::FromARGB(0xFF00FF00));
  const RCPtr<LVisualPart> part = FlatLookList(0xFF000000)->GetAt(0)->GetClientPart()->GetVisualPart();
  EXPECT_EQ(bare->SetLookPartValue(picture, kResizeStretch, 0, false), E_FAIL);
  EXPECT_EQ(bare->SetLookPartValue(part, -1, false), E_FAIL);
  EXPECT_EQ(bare->SetLookTextForeground(part, 0), E_FAIL);
  EXPECT_EQ(bare->GetLookTextForeground(0), nullptr);
}

TEST(ControlLookOverride, TheTextColourPartIsReplacedWithoutRepaintAndReadBack) {
  LookBench bench;
  const RCPtr<LVisualPart> ink = FlatLookList(0xFFFFFF00)->GetAt(0)->GetClientPart()->GetVisualPart();
  EXPECT_EQ(bench.control->SetLookTextForeground(RCPtr<LVisualPart>(), 0), E_INVALIDARG);
  // An index past the list changes the active look's part.
  EXPECT_EQ(bench.control->SetLookTextForeground(ink, 9), S_OK);
  EXPECT_EQ(bench.control->GetLook(0)->GetTextForeground(), ink);
  EXPECT_EQ(bench.control->GetLookTextForeground(-1), ink);
  EXPECT_EQ(bench.control->GetLookTextForeground(1), nullptr);
  EXPECT_EQ(bench.control->SetLookReference(ink, 1), S_OK);
  EXPECT_EQ(bench.control->GetLookTextForeground(1), ink);
  EXPECT_EQ(bench.Dirty(), "") << "the caller repaints";
}

// ---- Renaming ----

// Children in insertion order: "early" right of "a"; "a" at 10, 30 wide;
// "late" from 5 after a's left edge to 25 after its right one, below
// "early"; "other".
struct RenameBench {
  RenameBench() {
    auto rightOfA = [](double y) {
      return [y](LLayoutDescriptor& l) {
        l.XPositionToControl = kPositionToNamed, l.XPositionToControlName = u"a", l.XPositionRel = 1, l.XPositionAbs = 5;
        l.YPositionAbs = y, l.YSizeAbs = 10, l.XSizeAbs = 20;
      };
    };
    early = MakeControl(window.content, u"early", rightOfA(0));
    a = MakeControl(window.content, u"a", PlaceAt(10, 40, 30, 10));
    late = MakeControl(window.content, u"late", [&](LLayoutDescriptor& l) {
      rightOfA(60)(l);
      l.XPositionRel = 0;
      l.XSizeToControl = kSizeToNamed, l.XSizeToControlName = u"a", l.XSizeRel = 1, l.XSizeAbs = 25;
      l.YPositionToControl = kPositionToNamed, l.YPositionToControlName = u"early", l.YPositionRel = 1;
    });
    other = MakeControl(window.content, u"other", PlaceAt(0, 100, 10, 10));
  }
  TestWindow window;
  RCPtr<LControl> early, a, late, other;
};

TEST(ControlRename, ANameOfASiblingIsRefusedAndBothNamesStay) {
  RenameBench bench;
  LControl::ChildControlList& children = ChildrenOf(bench.window.content);
  EXPECT_EQ(children.RenameChild(bench.a, u"late"), E_FAIL);
  EXPECT_EQ(bench.a->SetName(u"other"), E_FAIL);
  EXPECT_EQ(Narrow(bench.a->GetName()), "a");
  EXPECT_EQ(bench.window.content->FindChild(u"late"), bench.late.Get());
  EXPECT_EQ(bench.window.content->FindChild(u"other"), bench.other.Get());
  EXPECT_EQ(Narrow(bench.late->GetLayout()->XPositionToControlName), "a");
  // Its own name: nothing to do.
  EXPECT_EQ(bench.a->SetName(u"a"), 1);
  // Not a child of this list.
  RCPtr<LControl> stranger = MakeControl(bench.a, u"stranger");
  EXPECT_EQ(children.RenameChild(stranger, u"x"), E_INVALIDARG);
  EXPECT_EQ(children.RenameChild(RCPtr<LControl>(), u"x"), E_INVALIDARG);
  EXPECT_EQ(ChildrenOf(stranger).RenameChild(bench.a, u"x"), E_INVALIDARG) << "an empty list";
  EXPECT_EQ(CheckTree(*bench.window.content), "");
}

TEST(ControlRename, LaterSiblingsFollowTheNewNameAndEarlierOnesKeepTheOld) {
  RenameBench bench;
  EXPECT_EQ(bench.late->GetRect().x, 15.0);
  EXPECT_EQ(bench.late->GetRect().width, 50.0);
  EXPECT_EQ(bench.a->SetName(u"anchor"), S_OK);
  EXPECT_EQ(Narrow(bench.a->GetName()), "anchor");
  EXPECT_EQ(bench.window.content->FindChild(u"a"), nullptr);
  EXPECT_EQ(bench.window.content->FindChild(u"anchor"), bench.a.Get());
  EXPECT_EQ(Narrow(bench.late->GetLayout()->XPositionToControlName), "anchor");
  EXPECT_EQ(Narrow(bench.late->GetLayout()->XSizeToControlName), "anchor");
  EXPECT_EQ(Narrow(bench.late->GetLayout()->YPositionToControlName), "early") << "other references stay";
  EXPECT_EQ(Narrow(bench.early->GetLayout()->XPositionToControlName), "a");
  // Nothing is laid out by the rename; the next pass follows the new names:
  // the later sibling keeps hanging on the renamed control when it moves.
  EXPECT_EQ(bench.late->GetRect().x, 15.0);
  bench.a->SetAxisLayout(0, LayoutPositionSpec{0, kPositionToClient, WString(), 0, 100, false},
                         LayoutSizeSpec{kSizeToSelf, WString(), 0, 50});
  bench.late->UpdateLayout();
  EXPECT_EQ(bench.late->GetRect().x, 105.0);
  EXPECT_EQ(bench.late->GetRect().width, 70.0);
  EXPECT_EQ(CheckTree(*bench.window.content), "");
}

TEST(ControlRename, ATopLevelControlJustTakesTheName) {
  TestWindow window;
  RCPtr<LControl> alone = MakeControl(nullptr, u"alone");
  EXPECT_EQ(alone->SetName(u"renamed"), S_OK);
  EXPECT_EQ(Narrow(alone->GetName()), "renamed");
}

TEST(ControlLayoutDescriptor, ReplacesOnlyTheFourSiblingReferencesThatMatch) {
  LLayoutDescriptor layout;
  layout.XPositionToControlName = u"a";
  layout.YPositionToControlName = u"b";
  layout.XSizeToControlName = u"a";
  layout.YSizeToControlName = u"a";
  layout.XMinSizeToControlName = u"a";
  EXPECT_EQ(layout.ReplaceControlReference(u"a", u"z"), S_OK);
  EXPECT_EQ(Narrow(layout.XPositionToControlName), "z");
  EXPECT_EQ(Narrow(layout.YPositionToControlName), "b");
  EXPECT_EQ(Narrow(layout.XSizeToControlName), "z");
  EXPECT_EQ(Narrow(layout.YSizeToControlName), "z");
  EXPECT_EQ(Narrow(layout.XMinSizeToControlName), "a");
  EXPECT_EQ(layout.ReplaceControlReference(u"a", u"z"), 1);
}

}  // namespace
}  // namespace PX
