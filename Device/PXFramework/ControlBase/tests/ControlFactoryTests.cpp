// The control factory: class registry, creation by descriptor and by name,
// skin application and the skin font; and the descriptor records it builds
// controls from.
#include <gtest/gtest.h>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "LibLoaderApi.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::CreateOtherTestControl;
using testing::CreateTestControl;
using testing::LoadSkinText;
using testing::LTestControl;
using testing::Narrow;

// Checks how a factory finds the function that builds a class, creates controls from a loaded
// skin, applies that skin and reports its font, and then checks the descriptor records by
// themselves. The fixture registers two functions whose controls can be told apart, and the tests
// that create by name first load this skin. It holds a hidden top-level control with a nested
// child, two controls of one name but different classes, and one of an unregistered class. Classes
// must be registered before a control of theirs is created.
constexpr const char* kSkin = R"(<r><Skins>
  <Skin Name="s" FontName="Sans" FontSize="0.5" FontStyle="-1">
    <SubControl Class="Test.Control" Name="mainControl" IsVisible="False">
      <Skin Name="main"><SubControl Class="Test.Control" Name="child"/></Skin>
    </SubControl>
    <SubControl Class="Test.Other" Name="twin"/>
    <SubControl Class="Test.Control" Name="twin"/>
    <SubControl Class="Test.Unknown" Name="unknown"/>
  </Skin>
</Skins></r>)";

// Registers a function for each of two classes, while Test.Unknown is left out on purpose.
// Controls of the two functions differ by their tag, see BuiltByOther.
class ControlFactoryTest : public ::testing::Test {
 protected:
  ControlFactoryTest() : factory(new LControlFactory(u"App")) {
    factory->RegisterControlCreateFunction(u"Test.Control", &CreateTestControl);
    factory->RegisterControlCreateFunction(u"Test.Other", &CreateOtherTestControl);
  }
  // Emptied after each test, so a skin text loaded by one is not found by the next. The factory, a
  // member, is let go only after this.
  ~ControlFactoryTest() override { Win32Resources::RemoveAll(); }

  RCPtr<LControlFactory> factory;
};

// CreateOtherTestControl leaves a tag on its controls and CreateTestControl does not. The control
// must not be null.
bool BuiltByOther(const RCPtr<LControl>& control) { return control->GetTag() != nullptr; }

TEST_F(ControlFactoryTest, KeepsTheFirstFunctionRegisteredForAClass) {
  // The second registration reports S_OK although it changes nothing, so a caller cannot tell from
  // the result that its function was not taken.
  EXPECT_EQ(factory->RegisterControlCreateFunction(u"Test.Control", &CreateOtherTestControl), S_OK);
  EXPECT_EQ(factory->GetControlCreateFunction(u"Test.Control"), &CreateTestControl);
}

TEST_F(ControlFactoryTest, RefusesAnUnregisteredClassWithARuntimeErrorAndCachesNothing) {
  ASSERT_EQ(LoadSkinText(*factory, kSkin), S_OK);
  RCPtr<LControlDescriptor> unknown = factory->FindControlDescriptor(u"unknown");
  ASSERT_NE(unknown, nullptr);
  // Caught by hand and not with EXPECT_THROW, because the text is compared too. FAIL leaves the
  // test, so the checks after the catch run only if the error came.
  try {
    factory->CreateControl(unknown, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Runtime Error : PX::LControlFactory::GetControlCreateFunction : ControlBase\\ControlFactory : Line 51");
  }
  // A failed lookup leaves the descriptor without a function, so the next attempt looks again and
  // throws again.
  EXPECT_EQ(unknown->GetCreateFunction(), nullptr);
  EXPECT_THROW(factory->CreateControlByName(u"unknown", nullptr), std::runtime_error);
}

TEST_F(ControlFactoryTest, CreatesTopLevelControlsByNameVisibleAndAttachedToTheRootWindow) {
  ASSERT_EQ(LoadSkinText(*factory, kSkin), S_OK);
  // Declared before the root window, which keeps a pointer to it, and so destroyed after it.
  FakeWindowOSServices os;
  RCPtr<LRootWindow> root(new LRootWindow(nullptr, &os));
  LRootWindow* rootWindow = root.Get();
  RCPtr<LControl> main = factory->CreateControlByName(u"mainControl", rootWindow);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Narrow(main->GetName()), "mainControl");
  EXPECT_EQ(main->GetRootWindow(), rootWindow);
  // The skin says IsVisible="False" for this control; creating it by name shows it all the same.
  EXPECT_TRUE(main->GetDescriptor()->GetLayout()->IsVisible);
  // Of two top-level controls of one name the later one is built.
  RCPtr<LControl> twin = factory->CreateControlByName(u"twin", nullptr);
  ASSERT_NE(twin, nullptr);
  // The skin lists twin first as Test.Other and then as Test.Control. No tag means the second was
  // built.
  EXPECT_FALSE(BuiltByOther(twin));
  // Only top-level SubControls are found by name.
  EXPECT_EQ(factory->CreateControlByName(u"child", nullptr), nullptr);
  // An unknown name gives null without an error, unlike a known name whose class has no function,
  // which throws.
  EXPECT_EQ(factory->CreateControlByName(u"nothing", nullptr), nullptr);
}

// Clones the child's descriptor before and after a control is built from it. The first build
// stores the function in the descriptor, so only the later clone carries it.
TEST_F(ControlFactoryTest, LooksUpTheCreateFunctionOncePerDescriptorAndCarriesItInLaterClones) {
  ASSERT_EQ(LoadSkinText(*factory, kSkin), S_OK);
  RCPtr<LControlDescriptor> child = factory->FindControlDescriptor(u"mainControl")->GetChildren().GetAt(0);
  RCPtr<LControlDescriptor> early = child->Clone();
  RCPtr<LControl> parent = factory->CreateControl(factory->FindControlDescriptor(u"mainControl"), nullptr);
  RCPtr<LControl> built = factory->CreateControl(child, parent);
  ASSERT_NE(built, nullptr);
  // GetParent gives a plain pointer, hence the Get() on the counted one.
  EXPECT_EQ(built->GetParent(), parent.Get());
  EXPECT_EQ(child->GetCreateFunction(), &CreateTestControl);
  RCPtr<LControlDescriptor> late = child->Clone();
  EXPECT_EQ(late->GetCreateFunction(), &CreateTestControl);
  // A clone takes the function as it is at that moment; it is not filled in when the source gets
  // one later.
  EXPECT_EQ(early->GetCreateFunction(), nullptr);
  // A later registration under the same name changes nothing already cached.
  EXPECT_FALSE(BuiltByOther(factory->CreateControl(late, nullptr)));
}

TEST_F(ControlFactoryTest, AppliesTheCurrentSkinOnlyToTopLevelControls) {
  ASSERT_EQ(LoadSkinText(*factory, kSkin), S_OK);
  RCPtr<LControl> main = factory->CreateControlByName(u"mainControl", nullptr);
  auto* test = dynamic_cast<LTestControl*>(main.Get());
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(factory->ApplySkin(main), S_OK);
  // One skin application comes from the creation and one from ApplySkin.
  EXPECT_EQ(test->applied, 2);
  // There is a control of this name in the skin, but nested inside mainControl, so ApplySkin does
  // not find it.
  RCPtr<LControl> child(new LTestControl(nullptr, u"child"));
  EXPECT_EQ(factory->ApplySkin(child), E_FAIL);
  EXPECT_EQ(factory->ApplySkin(nullptr), E_FAIL);
}

// The text holds one skin, so 0 is the only valid index. -1 and 1 are its direct neighbours; 1000
// and INT32_MIN would go far out of the list if the index were used unchecked.
TEST_F(ControlFactoryTest, FindsNothingForACurrentSkinOutsideTheLoadedSkins) {
  for (std::int32_t index : {-1, 1, 1000, INT32_MIN}) {
    SCOPED_TRACE(index);
    // Each index gets a factory of its own, so the fixture's keeps its current skin.
    RCPtr<LControlFactory> f(new LControlFactory(u"App"));
    f->RegisterControlCreateFunction(u"Test.Control", &CreateTestControl);
    ASSERT_EQ(LoadSkinText(*f, kSkin), S_OK);
    f->CurrentSkin = index;
    EXPECT_EQ(f->FindControlDescriptor(u"mainControl"), nullptr);
    EXPECT_EQ(f->CreateControlByName(u"mainControl", nullptr), nullptr);
    RCPtr<LControl> control(new LTestControl(nullptr, u"mainControl"));
    EXPECT_EQ(f->ApplySkin(control), E_FAIL);
    // Given values beforehand, so that an output left alone can be told from one that was written.
    WString name = u"kept";
    float size = 3.0f;
    std::int32_t style = 7;
    EXPECT_EQ(f->GetSkinFont(name, size, style), S_FALSE);
    EXPECT_EQ(Narrow(name), "kept");
  }
  // With no skin loaded even the default index finds nothing, and the lookup still returns null.
  RCPtr<LControlFactory> empty(new LControlFactory(u"App"));
  EXPECT_EQ(empty->FindControlDescriptor(u"mainControl"), nullptr);
}

// Each field is reported by itself, and S_OK means that at least one was given. A size below 1 and
// a style of -1 count as not given: the first case takes the name Sans but keeps 3.0 and 7, and
// FontSize="0.99" alone gives S_FALSE.
TEST_F(ControlFactoryTest, ReportsTheSkinFontFieldsThatWereGiven) {
  const struct {
    const char* attributes;
    PXRESULT result;
    const char* name;
    float size;
    std::int32_t style;
  } cases[] = {
      {R"(FontName="Sans" FontSize="0.5" FontStyle="-1")", S_OK, "Sans", 3.0f, 7},
      {R"(FontSize="12")", S_OK, "kept", 12.0f, 7},
      {R"(FontStyle="5")", S_OK, "kept", 3.0f, 5},
      {R"(FontSize="0.99")", S_FALSE, "kept", 3.0f, 7},
      {"", S_FALSE, "kept", 3.0f, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    RCPtr<LControlFactory> f(new LControlFactory(u"App"));
    // Builds texts such as <r><Skin Name="s" FontSize="12"/></r>, one skin for each case.
    ASSERT_EQ(LoadSkinText(*f, std::string(R"(<r><Skin Name="s" )") + c.attributes + "/></r>"), S_OK);
    WString name = u"kept";
    float size = 3.0f;
    std::int32_t style = 7;
    EXPECT_EQ(f->GetSkinFont(name, size, style), c.result);
    EXPECT_EQ(Narrow(name), c.name);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(style, c.style);
  }
}

TEST_F(ControlFactoryTest, ClonesATemplateWithItsOwnNameAndLayout) {
  ASSERT_EQ(LoadSkinText(*factory, kSkin), S_OK);
  RCPtr<LControlDescriptor> source = factory->FindControlDescriptor(u"mainControl");
  // A copy of the source's layout, since changing the record itself would resize the template.
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor(*source->GetLayout()));
  layout->XSizeAbs = 99;
  RCPtr<LControlDescriptor> clone = factory->CloneControlDescriptor(source, layout, u"item7");
  EXPECT_EQ(Narrow(clone->GetName()), "item7");
  // The clone holds the very record it was given, so later changes to that record reach the clone.
  EXPECT_EQ(clone->GetLayout().Get(), layout.Get());
  EXPECT_EQ(Narrow(source->GetName()), "mainControl");
  // The skin gives mainControl no width, so this is the default of 16; the 99 went only into the
  // copy.
  EXPECT_EQ(source->GetLayout()->XSizeAbs, 16.0);
  // The skin is shared and not copied: a change to it through the clone shows in the template too.
  EXPECT_EQ(clone->GetSkin().Get(), source->GetSkin().Get());
  EXPECT_EQ(clone->GetParent(), source->GetParent());
  EXPECT_EQ(Narrow(clone->GetClass()), "Test.Control");
}

// Keeps one descriptor beyond its factory. If parent, child and skin records held each other in a
// ring, the counts would stay above 1 and the records would leak.
TEST_F(ControlFactoryTest, ReleasesTheWholeDescriptorGraphWithTheFactory) {
  RCPtr<LControlDescriptor> kept;
  {
    RCPtr<LControlFactory> f(new LControlFactory(u"App"));
    ASSERT_EQ(LoadSkinText(*f, kSkin), S_OK);
    kept = f->FindControlDescriptor(u"mainControl");
    EXPECT_GT(kept->GetRefCount(), 1);
  }
  // Only kept refers to it now, and the child is held only by its parent's list.
  EXPECT_EQ(kept->GetRefCount(), 1);
  EXPECT_EQ(kept->GetChildren().GetAt(0)->GetRefCount(), 1);
}

// ---- The descriptor records ----

TEST(SkinDescriptors, StartALayoutRecordWithTheDefaults) {
  const LLayoutDescriptor layout;
  EXPECT_TRUE(layout.ClipToParent);
  EXPECT_TRUE(layout.IsVisible);
  EXPECT_TRUE(layout.IsEnabled);
  EXPECT_EQ(layout.XPositionToControl, kPositionToClient);
  EXPECT_EQ(layout.YPositionToControl, kPositionToClient);
  EXPECT_EQ(layout.XSizeToControl, kSizeToSelf);
  EXPECT_EQ(layout.YSizeToControl, kSizeToSelf);
  // A control whose skin gives no size is 16 by 40.
  EXPECT_EQ(layout.XSizeAbs, 16.0);
  EXPECT_EQ(layout.YSizeAbs, 40.0);
  EXPECT_FALSE(layout.XMinSizeToControl);
  EXPECT_EQ(layout.TextOverflowXType, kTextOverflowClip);
}

TEST(SkinDescriptors, CopyALayoutRecordFieldByField) {
  LLayoutDescriptor source;
  // Sets flags, names, a number and an overflow type to other than their defaults, so a field left
  // out of the copy would show its default below.
  source.IsEnabled = false;
  source.YMaxSizeToControl = true;
  source.YMaxSizeToControlName = u"Children";
  source.TextDecoration = u"Underline";
  source.YPositionAbs = -5;
  source.TextOverflowYType = kTextOverflowExpand;
  RCPtr<LLayoutDescriptor> copy(new LLayoutDescriptor(source));
  EXPECT_FALSE(copy->IsEnabled);
  EXPECT_TRUE(copy->YMaxSizeToControl);
  EXPECT_EQ(Narrow(copy->YMaxSizeToControlName), "Children");
  EXPECT_EQ(Narrow(copy->TextDecoration), "Underline");
  EXPECT_EQ(copy->YPositionAbs, -5.0);
  EXPECT_EQ(copy->TextOverflowYType, kTextOverflowExpand);
  copy->XSizeAbs = 1;
  EXPECT_EQ(source.XSizeAbs, 16.0);
  // The count belongs to the object and is not copied with the fields; the copy starts with the
  // one reference of its RCPtr.
  EXPECT_EQ(copy->GetRefCount(), 1);
}

TEST(SkinDescriptors, ShareTheChildrenOfACloneButNotItsChildList) {
  RCPtr<LControlDescriptor> source(new LControlDescriptor(u"C", u"source", nullptr));
  // The parent is passed as a plain pointer, while the list filled by AddChild holds counted
  // references.
  RCPtr<LControlDescriptor> child(new LControlDescriptor(u"C", u"child", source.Get()));
  source->AddChild(child);
  RCPtr<LControlDescriptor> clone = source->Clone();
  clone->AddChild(RCPtr<LControlDescriptor>(new LControlDescriptor(u"C", u"extra", clone.Get())));
  // Adding to the clone leaves the source's list at one child, so the list is copied while its
  // entries are shared.
  EXPECT_EQ(source->GetChildren().GetCount(), 1u);
  EXPECT_EQ(clone->GetChildren().GetCount(), 2u);
  EXPECT_EQ(clone->GetChildren().GetAt(0).Get(), child.Get());
  // Renamed through one reference and seen through the clone's list, as both lists hold the same
  // object.
  child->SetName(u"renamed");
  EXPECT_EQ(Narrow(clone->GetChildren().GetAt(0)->GetName()), "renamed");
}

TEST(SkinDescriptors, MakeNoPartWithoutAnImageOrAColorizer) {
  RCPtr<LColorizer> colorizer(new LColorizer);
  const LImageReference none;
  const LImageReference image{u"a.png", 1, 2, 3, 4};
  // The colorizer does not make up for the missing image: a bitmap part needs one, and a colour
  // part needs a colorizer.
  EXPECT_EQ(LVisualPartDescriptor::MakeBitmapPart(u"p", none, kResizeTile, colorizer, 3, 4, 1.0f, none), nullptr);
  EXPECT_EQ(LVisualPartDescriptor::MakeColorPart(u"p", kResizeTile, nullptr, 3, 4, 1.0f, none), nullptr);
  RCPtr<LVisualPartDescriptor> bitmap =
      LVisualPartDescriptor::MakeBitmapPart(u"p", image, kResizeTile, nullptr, 3, 4, 0.5f, none);
  // Without a colorizer a bitmap part is still made, and its size is the one passed in.
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width, 3);
  EXPECT_EQ(bitmap->Colorizer, nullptr);
  RCPtr<LVisualPartDescriptor> color =
      LVisualPartDescriptor::MakeColorPart(u"p", kResizeCenter, colorizer, 5, 6, 1.0f, none);
  ASSERT_NE(color, nullptr);
  EXPECT_TRUE(color->Image.IsEmpty());
  EXPECT_EQ(color->Height, 6);
}

}  // namespace
}  // namespace PX
