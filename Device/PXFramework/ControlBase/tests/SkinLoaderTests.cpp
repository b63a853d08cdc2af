// The skin loader: attribute readers, the records each element makes, the
// elements dropped, malformed structures, encodings and failed documents.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <climits>
#include <string>

#include "ControlBase/ControlFactory.h"
#include "LibLoaderApi.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::LoadSkinText;
using testing::Narrow;

// A small skin in the shape of the shipped ones.
constexpr const char* kLoaderSkin = R"(<?xml version="1.0" encoding="utf-8"?>
<Test_Skin_Definitions>
  <Application Name="Panel">
    <Colorizers>
      <Colorizer Name="red" ColorType="SolidFill" Color="0xFFFF0000"/>
      <Colorizer Name="fade" ColorType="LinearGradient" Color="0xFF000000" GradientEndColor="0xFFFFFFFF"
                 GradientStartX="0" GradientStartY="0.5" GradientEndX="1" GradientEndY="0.5"/>
    </Colorizers>
    <Parts>
      <Part Name="fill" Width="4" Height="4" ResizeType="Stretch" ColorizerName="red"/>
      <Part Name="cap" Width="4" Height="20" ResizeType="Tile" ImageFile="Combo.PNG" ImageLocX="0" ImageLocY="20"
            ColorizerName="fade" ColorizerAlphaMod="0.5" ColorizerMaskFile="Combo_Mask.png" MaskLocX="4" MaskLocY="0"/>
      <Part Name="text" Width="1" Height="1" ResizeType="Center" ColorizerName="red"/>
    </Parts>
    <Looks>
      <Look Name="combo">
        <ClientPart Name="fill" OffsetLeft="4" OffsetTop="0" OffsetRight="-4" OffsetBottom="0"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="4" TextRightRel="1" TextRightAbs="-4" TextHAlign="0"
                        TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0.5"
                        TextForegroundPart="text"/>
        <NonClientParts Name="ignored">
          <NonClientPart Name="cap" OffsetLeft="0" OffsetBottom="0" Width="0"/>
          <NonClientPart Name="cap" OffsetRight="0" Width="4" Height="20"/>
        </NonClientParts>
      </Look>
      <Look Name="plain"><ClientPart Name="fill" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/></Look>
    </Looks>
    <LookLists>
      <LookList Name="three" NumLooks="3">
        <Look Name="combo" Index="0"/>
        <Look Name="plain" Index="2"/>
      </LookList>
    </LookLists>
    <Skins>
      <Skin Name="Default" FontName="Sans" FontSize="9.5" FontStyle="1">
        <FontLocale LCID="0x0007"/>
        <FontXLat Name="Mono" XLat="Mono DE"/>
        <SubControl Class="Test.Control" Name="mainControl" IsVisible="False" TabStop="4" XSizeAbs="324" YSizeAbs="200"
                    FontName="Mono" FontSize="8" FontStyle="2" FontSizeIsRelative="True">
          <Skin Name="main" LookList="three">
            <SubControl Class="Test.Control" Name="b" LayoutOrder="2"/>
            <SubControl Class="Test.Control" Name="a1" LayoutOrder="1"/>
            <SubControl Class="Test.Control" Name="c" LayoutOrder="0x10" TabStop="0x10" IsVisible="False"/>
            <SubControl Class="Test.Control" Name="a2" LayoutOrder="1">
              <CreateParamList>
                <CreateParam ID="INITIAL_VALUE">0.5</CreateParam>
                <CreateParam ID="TITLE">a&amp;b</CreateParam>
                <CreateParam ID="FLAG">
                  True
                </CreateParam>
                <CreateParam ID="EMPTY"></CreateParam>
              </CreateParamList>
            </SubControl>
          </Skin>
        </SubControl>
        <SubControl Class="Test.Control" Name="toolTip"/>
      </Skin>
    </Skins>
  </Application>
</Test_Skin_Definitions>
)";

// Each test gets a factory with no records. Its name, App, matters to the loads by folder and by
// resource, which look for names made from it.
class SkinLoaderTest : public ::testing::Test {
 protected:
  SkinLoaderTest() : factory(new LControlFactory(u"App")) {}
  // The resource registry is static and outlives the factory, so it is emptied after each test to
  // keep one test's documents from being found by the next.
  ~SkinLoaderTest() override { Win32Resources::RemoveAll(); }

  // The descriptor at a path of names from the current skin's root.
  RCPtr<LControlDescriptor> Find(std::initializer_list<const char16_t*> path) {
    // The search starts at skin 0 whatever CurrentSkin is, and an empty path returns that root.
    // With no skins loaded the result is null.
    RCPtr<LControlDescriptor> at = factory->GetSkins().GetCount() > 0 ? factory->GetSkins().GetAt(0) : nullptr;
    for (const char16_t* name : path) {
      RCPtr<LControlDescriptor> next;
      for (std::uint32_t i = 0; at != nullptr && i < at->GetChildren().GetCount(); ++i) {
        // The loop doesn't stop at a match, so among siblings of the same name the last one is
        // taken.
        if (at->GetChildren().GetAt(i)->GetName() == name) next = at->GetChildren().GetAt(i);
      }
      // If a name isn't found, this becomes null, the remaining names are passed over and the
      // caller gets null.
      at = next;
    }
    return at;
  }

  RCPtr<LControlFactory> factory;
};

// ---- Attribute readers ----

TEST(AttributeReaders, ReadIntegersAsHexOfAtMostFourDigitsOrAsSaturatedDecimals) {
  // Only a lower-case "0x" starts a hex number, and reading stops after four digits, so "0x12345"
  // gives 0x1234. "0X10" goes to the decimal reader, which stops at the X and gives 0. Decimals
  // skip leading spaces, end at the first character that isn't a digit, and stay at INT_MAX or
  // INT_MIN when too large.
  const struct {
    const char16_t* text;
    std::int32_t expected;
  } cases[] = {
      {u"0x10", 16},          {u"0x0009", 9},     {u"0x7c04", 31748},      {u"0x7C04", 31748},
      {u"0x12345", 0x1234},   {u"0x", 0},         {u"0xg1", 0},            {u"0X10", 0},
      {u"-7", -7},            {u"+12", 12},       {u"  42abc", 42},        {u"abc", 0},
      {u"", 0},               {u"2147483647", INT_MAX}, {u"99999999999", INT_MAX}, {u"-99999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    XMLAttributeMap attributes;
    attributes.Add(u"N", c.text);
    // No case expects 123, so a reader that left the output alone would be noticed.
    std::int32_t value = 123;
    // The return value tells only that the attribute is present. Text that isn't a number still
    // returns true and stores 0.
    EXPECT_TRUE(LControlFactory::GetIntAttribute(attributes, u"N", value));
    EXPECT_EQ(value, c.expected) << Narrow(c.text);
  }
}

TEST(AttributeReaders, ReadBooleansAsExactlyTrue) {
  const struct {
    const char16_t* text;
    bool expected;
  } cases[] = {{u"True", true}, {u"true", false}, {u"TRUE", false}, {u"1", false}, {u" True", false}, {u"", false}};
  for (const auto& c : cases) {
    XMLAttributeMap attributes;
    attributes.Add(u"B", c.text);
    // Starting from the opposite of the expected value proves that the reader writes the output in
    // both directions.
    bool value = !c.expected;
    EXPECT_TRUE(LControlFactory::GetBoolAttribute(attributes, u"B", value));
    EXPECT_EQ(value, c.expected) << Narrow(c.text);
  }
}

TEST(AttributeReaders, ReadFloatsInTheCLocaleWithinTheFloatRange) {
  // A comma ends the number, so "1,5" reads as 1 whatever the system locale. Values beyond the
  // float range are held at plus or minus FLT_MAX, and "nan" becomes 0, so no infinity or NaN
  // comes out of these texts.
  const struct {
    const char16_t* text;
    float expected;
  } cases[] = {{u"1.5", 1.5f},    {u"-0.25", -0.25f},      {u"2.5px", 2.5f},       {u"1,5", 1.0f},
               {u"abc", 0.0f},    {u"1e300", FLT_MAX},     {u"-1e300", -FLT_MAX}, {u"nan", 0.0f}};
  for (const auto& c : cases) {
    XMLAttributeMap attributes;
    attributes.Add(u"F", c.text);
    float value = 7.0f;
    EXPECT_TRUE(LControlFactory::GetFloatAttribute(attributes, u"F", value));
    EXPECT_EQ(value, c.expected) << Narrow(c.text);
  }
}

// Callers can set a default before the call and ignore the result, because an absent attribute
// leaves the variable as it was.
TEST(AttributeReaders, LeaveTheOutputOfAnAbsentAttributeAndKeepTheFirstOfARepeatedName) {
  XMLAttributeMap attributes;
  attributes.Add(u"A", u"first");
  attributes.Add(u"A", u"second");
  WString text = u"untouched";
  std::int32_t number = 5;
  bool flag = true;
  float real = 2.0f;
  // Names are compared with case, so "a" doesn't find "A".
  EXPECT_FALSE(LControlFactory::GetAttribute(attributes, u"a", text));
  EXPECT_FALSE(LControlFactory::GetIntAttribute(attributes, u"X", number));
  EXPECT_FALSE(LControlFactory::GetBoolAttribute(attributes, u"X", flag));
  EXPECT_FALSE(LControlFactory::GetFloatAttribute(attributes, u"X", real));
  EXPECT_EQ(Narrow(text), "untouched");
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(real, 2.0f);
  EXPECT_TRUE(LControlFactory::GetAttribute(attributes, u"A", text));
  // The second Add under the same name doesn't replace the first value.
  EXPECT_EQ(Narrow(text), "first");
}

// ---- The records of a whole skin ----

TEST_F(SkinLoaderTest, BuildsColorizersPartsAndLooksFromTheirElements) {
  // Without a loaded skin every lookup below would give null, so the test stops here on failure.
  ASSERT_EQ(LoadSkinText(*factory, kLoaderSkin), S_OK);
  EXPECT_EQ(Narrow(factory->GetApplicationName()), "Panel");

  RCPtr<LColorizer> red = factory->FindColorizer(u"red");
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->colorType, LColorizer::kSolid);
  // The colour text has its alpha first: 0xFFFF0000 is opaque red.
  EXPECT_EQ(red->color.GetARGB(), 0xFFFF0000u);
  RCPtr<LColorizer> fade = factory->FindColorizer(u"fade");
  ASSERT_NE(fade, nullptr);
  EXPECT_EQ(fade->colorType, LColorizer::kLinearGradient);
  EXPECT_EQ(fade->endColor.GetARGB(), 0xFFFFFFFFu);
  EXPECT_EQ(fade->gradientStartY, 0.5f);
  EXPECT_EQ(fade->gradientEndX, 1.0f);

  RCPtr<LVisualPartDescriptor> cap = factory->FindPart(u"cap");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(Narrow(cap->Image.File), "combo.png");  // lower-cased, after the empty prefix
  EXPECT_EQ(cap->Image.Y, 20);
  // The part's own Width and Height become the size of the image area, and ImageLocX and ImageLocY
  // its corner.
  EXPECT_EQ(cap->Image.Width, 4);
  EXPECT_EQ(cap->Image.Height, 20);
  EXPECT_EQ(cap->ResizeType, kResizeTile);
  // The part refers to the same colorizer record that the factory returns, not to a copy, so the
  // pointers are compared.
  EXPECT_EQ(cap->Colorizer.Get(), fade.Get());
  EXPECT_EQ(cap->ColorizerAlphaMod, 0.5f);
  EXPECT_EQ(Narrow(cap->Mask.File), "Combo_Mask.png");  // as written
  EXPECT_EQ(cap->Mask.X, 4);
  RCPtr<LVisualPartDescriptor> fill = factory->FindPart(u"fill");
  ASSERT_NE(fill, nullptr);
  // A part with no ImageFile is valid as long as it has a colorizer.
  EXPECT_TRUE(fill->Image.IsEmpty());
  // Without a ColorizerAlphaMod attribute the factor is 1, which leaves the colour's alpha
  // unchanged.
  EXPECT_EQ(fill->ColorizerAlphaMod, 1.0f);
  EXPECT_EQ(factory->FindPart(u"text")->ResizeType, kResizeCenter);

  RCPtr<LLookDescriptor> combo = factory->FindLook(u"combo");
  ASSERT_NE(combo, nullptr);
  ASSERT_NE(combo->GetClientPart(), nullptr);
  // All four offsets are given, so all four anchor bits are set: 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(combo->GetClientPart()->AnchoredEdges, 15u);
  EXPECT_EQ(combo->GetClientPart()->OffsetRight, -4);
  EXPECT_FALSE(combo->GetClientPart()->HasWidth);
  ASSERT_EQ(combo->GetNonClientParts().GetCount(), 2u);
  const LDockedPart& left = *combo->GetNonClientParts().GetAt(0);
  // An edge is anchored because its offset attribute is present, not because of its value: both
  // offsets here are "0".
  EXPECT_EQ(left.AnchoredEdges, LDockedPart::kAnchorLeft | LDockedPart::kAnchorBottom);
  EXPECT_FALSE(left.HasWidth);  // Width "0"
  const LDockedPart& right = *combo->GetNonClientParts().GetAt(1);
  // This part gives only OffsetRight, so it is tied to one edge and takes its size from Width and
  // Height.
  EXPECT_EQ(right.AnchoredEdges, LDockedPart::kAnchorRight);
  EXPECT_TRUE(right.HasWidth);
  EXPECT_EQ(right.Height, 20);
  EXPECT_TRUE(combo->HasTextProperties);
  EXPECT_EQ(combo->TextRightAbs, -4);
  EXPECT_EQ(combo->TextVAlign, 0.5f);
  // The foreground is stored as a reference to the part record itself, so Parts must come before
  // the Looks that name them.
  EXPECT_EQ(combo->TextForegroundPart.Get(), factory->FindPart(u"text").Get());
}

TEST_F(SkinLoaderTest, FillsOnlyTheLookListSlotsThatLooksName) {
  ASSERT_EQ(LoadSkinText(*factory, kLoaderSkin), S_OK);
  RCPtr<LLookList> three = factory->FindLookList(u"three");
  ASSERT_NE(three, nullptr);
  // The size comes from NumLooks, not from the number of Look elements, which is two here.
  ASSERT_EQ(three->GetCount(), 3u);
  EXPECT_EQ(three->GetAt(0).Get(), factory->FindLook(u"combo").Get());
  // No Look has Index 1, so that slot stays null. Code that reads a look list must expect null
  // entries.
  EXPECT_EQ(three->GetAt(1), nullptr);
  EXPECT_EQ(three->GetAt(2).Get(), factory->FindLook(u"plain").Get());
}

TEST_F(SkinLoaderTest, BuildsTheControlTreeWithSkinsFontsAndCreateParameters) {
  ASSERT_EQ(LoadSkinText(*factory, kLoaderSkin), S_OK);
  ASSERT_EQ(factory->GetSkins().GetCount(), 1u);
  EXPECT_EQ(factory->CurrentSkin, 0);
  RCPtr<LControlDescriptor> root = factory->GetSkins().GetAt(0);
  // The root of a skin takes the fixed class "Application" and the name of the Application
  // element. The Skin's own name, "Default", is not used for either.
  EXPECT_EQ(Narrow(root->GetClass()), "Application");
  EXPECT_EQ(Narrow(root->GetName()), "Panel");
  // The root comes from a Skin element, which has no layout attributes, so there is no layout to
  // read.
  EXPECT_EQ(root->GetLayout(), nullptr);
  ASSERT_NE(root->GetSkin(), nullptr);
  // The font attributes of the top-level Skin end up on the root's skin descriptor.
  EXPECT_EQ(Narrow(root->GetSkin()->FontName), "Sans");
  EXPECT_EQ(root->GetSkin()->FontSize, 9.5f);
  EXPECT_EQ(root->GetSkin()->FontStyle, 1);

  RCPtr<LControlDescriptor> main = Find({u"mainControl"});
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->GetParent(), root.Get());
  // A top-level SubControl ignores IsVisible and TabStop.
  EXPECT_TRUE(main->GetLayout()->IsVisible);
  // The document gives TabStop 4 here, so 0 shows the attribute was not read.
  EXPECT_EQ(main->GetLayout()->TabStop, 0);
  EXPECT_EQ(main->GetLayout()->XSizeAbs, 324.0);
  // The font attributes were written on the SubControl, but they are stored in the descriptor of
  // its nested Skin, beside that Skin's own name and look list.
  const LSkinDescriptor& skin = *main->GetSkin();
  EXPECT_EQ(Narrow(skin.Name), "main");
  EXPECT_EQ(skin.LookList.Get(), factory->FindLookList(u"three").Get());
  EXPECT_EQ(Narrow(skin.FontName), "Mono");  // the font locale 7 is not the loaded locale
  EXPECT_EQ(skin.FontSize, 8.0f);
  EXPECT_EQ(skin.FontStyle, 2);
  EXPECT_TRUE(skin.FontSizeIsRelative);
  EXPECT_FALSE(skin.FontInheritsFromParent);

  RCPtr<LControlDescriptor> c = Find({u"mainControl", u"c"});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetLayout()->LayoutOrder, 16);  // integer reader: hex
  EXPECT_EQ(c->GetLayout()->TabStop, 0);       // decimal reader: "0x10" is 0
  EXPECT_FALSE(c->GetLayout()->IsVisible);
  // A SubControl without a nested Skin element has a null skin, so callers must check before using
  // it.
  EXPECT_EQ(c->GetSkin(), nullptr);

  RCPtr<LControlDescriptor> a2 = Find({u"mainControl", u"a2"});
  ASSERT_NE(a2, nullptr);
  ASSERT_NE(a2->GetCreateParams(), nullptr);
  WString value;
  EXPECT_TRUE(a2->GetCreateParams()->GetString(u"INITIAL_VALUE", value));
  EXPECT_EQ(Narrow(value), "0.5");
  // Every run of the value is kept: the reference and the line breaks too.
  EXPECT_TRUE(a2->GetCreateParams()->GetString(u"TITLE", value));
  EXPECT_EQ(Narrow(value), "a&b");
  EXPECT_TRUE(a2->GetCreateParams()->GetString(u"FLAG", value));
  // The value still has the line breaks and indentation around "True" from the document. The
  // loader doesn't trim it, so the reader of the value has to.
  EXPECT_EQ(Narrow(value.Trim()), "True");
  // An element without text leaves no entry, so an empty parameter looks the same as an absent
  // one.
  EXPECT_FALSE(a2->GetCreateParams()->GetString(u"EMPTY", value));
}

TEST_F(SkinLoaderTest, SortsChildrenByLayoutOrderKeepingDocumentOrderForEqualValues) {
  ASSERT_EQ(LoadSkinText(*factory, kLoaderSkin), S_OK);
  RCPtr<LControlDescriptor> main = Find({u"mainControl"});
  ASSERT_NE(main, nullptr);
  std::string order;
  for (std::uint32_t i = 0; i < main->GetChildren().GetCount(); ++i) {
    order += Narrow(main->GetChildren().GetAt(i)->GetName()) + " ";
  }
  // In the document the order is b (2), a1 (1), c (0x10, or 16), a2 (1). Sorting gives 1, 1, 2,
  // 16, and the two equal values stay as written, a1 before a2.
  EXPECT_EQ(order, "a1 a2 b c ");
  // The top-level SubControls keep document order (the root is never sorted).
  EXPECT_EQ(Narrow(factory->GetSkins().GetAt(0)->GetChildren().GetAt(1)->GetName()), "toolTip");
}

TEST_F(SkinLoaderTest, TranslatesFontNamesOnlyInTheFontLocaleOfTheLoadedStrings) {
  std::string skin = kLoaderSkin;
  // This test needs a locale set before the skin is parsed, so it makes its own factory.
  LControlFactory german(u"App");
  // There are no such resources, so no strings are loaded. What counts is the locale 7, which
  // equals the LCID 0x0007 of the skin's FontLocale.
  german.LoadStringTables(u"::NONE", u"::NONE", 7);
  ASSERT_EQ(LoadSkinText(german, skin), S_OK);
  RCPtr<LControlDescriptor> main = german.FindControlDescriptor(u"mainControl");
  ASSERT_NE(main, nullptr);
  // The record already holds the translated name, so the locale must be known before the load.
  // Setting it afterwards would not alter this field.
  EXPECT_EQ(Narrow(main->GetSkin()->FontName), "Mono DE");
  EXPECT_EQ(Narrow(german.TranslateFontName(u"Mono")), "Mono DE");
  // A name without a translation comes back unchanged.
  EXPECT_EQ(Narrow(german.TranslateFontName(u"Sans")), "Sans");
}

TEST_F(SkinLoaderTest, ReadsTheLayoutAttributesByTheirKinds) {
  ASSERT_EQ(LoadSkinText(*factory, R"(<r><Skins><Skin Name="s">
      <SubControl Class="T" Name="top"><Skin Name="n">
        <SubControl Class="T" Name="x" ClipToParent="true" Z_Order="-3" XIsDocked="True" XPlacementAnchor="0.5"
          XPositionToControl="Screen" YPositionToControl="sibling" XPositionRel="0.25" XPositionAbs="12.9"
          XSizeToControl="Active Window" YSizeToControl="Self" XSizeRel="1" YSizeAbs="-20"
          XMinSizeToControl="Children" YMinSizeToControl="Self" XMaxSizeToControl="Parent" XMinSizeAbs="8"
          YMaxSizeRel="0.5" TextDecoration="Underline" TextOverflowXType="Wrap" TextOverflowYType="Wrap"/>
        <SubControl Class="T" Name="y" YPositionToControl="Parent" XSizeToControl="other" TextOverflowXType="wrap"
          TextOverflowYType="Expand"/>
      </Skin></SubControl></Skin></Skins></r>)"),
            S_OK);
  // The reference stays valid after the pointer returned by Find is gone, because the factory's
  // tree still holds the descriptor.
  const LLayoutDescriptor& x = *Find({u"top", u"x"})->GetLayout();
  // The document says "true" in lower case, which the boolean reader takes as false.
  EXPECT_FALSE(x.ClipToParent);
  EXPECT_EQ(x.Z_Order, -3);
  EXPECT_TRUE(x.XIsDocked);
  EXPECT_FALSE(x.YIsDocked);
  EXPECT_EQ(x.XPlacementAnchor, 0.5f);
  // "Screen" and "Parent" both select the parent. Text that is no keyword, such as "sibling",
  // selects a control by that name, and the name is kept beside the kind.
  EXPECT_EQ(x.XPositionToControl, kPositionToParent);
  EXPECT_EQ(x.YPositionToControl, kPositionToNamed);
  EXPECT_EQ(Narrow(x.YPositionToControlName), "sibling");
  EXPECT_EQ(x.XPositionRel, 0.25f);
  // Absolute positions pass through the integer reader, so "12.9" loses its fraction though the
  // field is a floating-point number.
  EXPECT_EQ(x.XPositionAbs, 12.0);
  // "Active Window" is a keyword for the client area, while "Self" selects the control's own size.
  EXPECT_EQ(x.XSizeToControl, kSizeToClient);
  EXPECT_EQ(x.YSizeToControl, kSizeToSelf);
  EXPECT_EQ(x.XSizeRel, 1.0f);
  // XSizeAbs is absent from the document, and 16 is the default.
  EXPECT_EQ(x.XSizeAbs, 16.0);
  EXPECT_EQ(x.YSizeAbs, -20.0);
  // For the minimum and maximum sizes the field is only a flag. "Self" leaves it false, and other
  // text sets it and is kept as a control name, even words that are keywords elsewhere.
  EXPECT_TRUE(x.XMinSizeToControl);
  EXPECT_EQ(Narrow(x.XMinSizeToControlName), "Children");
  EXPECT_FALSE(x.YMinSizeToControl);
  EXPECT_TRUE(x.XMaxSizeToControl);  // "Parent" is a name here
  EXPECT_EQ(x.XMinSizeAbs, 8.0);
  EXPECT_EQ(x.YMaxSizeRel, 0.5f);
  EXPECT_EQ(Narrow(x.TextDecoration), "Underline");
  EXPECT_EQ(x.TextOverflowXType, kTextOverflowWrap);
  EXPECT_EQ(x.TextOverflowYType, kTextOverflowClip);  // no vertical wrap
  const LLayoutDescriptor& y = *Find({u"top", u"y"})->GetLayout();
  // No XPositionToControl is given, so the position is relative to the client area by default.
  EXPECT_EQ(y.XPositionToControl, kPositionToClient);
  EXPECT_EQ(y.YPositionToControl, kPositionToParent);
  EXPECT_EQ(y.XSizeToControl, kSizeToNamed);
  EXPECT_EQ(Narrow(y.XSizeToControlName), "other");
  EXPECT_EQ(y.TextOverflowXType, kTextOverflowClip);  // "wrap" is not a keyword
  // "Expand" is accepted for the vertical direction, unlike "Wrap" above.
  EXPECT_EQ(y.TextOverflowYType, kTextOverflowExpand);
}

// ---- Elements that lack something are dropped alone ----

TEST_F(SkinLoaderTest, DropsEachElementThatLacksWhatItNeeds) {
  // The elements stand directly under the root, without Colorizers or Parts around them. The
  // loader goes by the element's own name, so the grouping elements aren't needed for these
  // records.
  ASSERT_EQ(LoadSkinText(*factory, R"(<r>
      <Colorizer Name="c" Color="0xFF00FF00"/>
      <Colorizer Name="g" ColorType="RadialGradient" Color="0xFF00FF00" GradientEndColor="0xFF000000"
                 GradientStartX="0" GradientStartY="0" GradientEndX="1"/>
      <Colorizer Name="ok" ColorType="SolidFill" Color="0xFF00FF00"/>
      <Part Name="noSize" Height="4" ResizeType="Stretch" ColorizerName="ok"/>
      <Part Name="noSource" Width="4" Height="4" ResizeType="Stretch" ColorizerName="undefined"/>
      <Part Name="halfImage" Width="4" Height="4" ResizeType="Stretch" ImageFile="a.png" ImageLocX="0"/>
      <Part Name="p" Width="4" Height="4" ResizeType="stretch" ColorizerName="ok"/>
      <Looks>
        <Look Name="look">
          <ClientPart Name="p" OffsetLeft="0" OffsetTop="0" OffsetRight="0"/>
          <ClientPart Name="noSource" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
          <TextProperties TextLeftRel="0" TextLeftAbs="0" TextRightRel="1" TextRightAbs="0" TextHAlign="0"
                          TextTopRel="0" TextTopAbs="0" TextBottomRel="1" TextBottomAbs="0" TextVAlign="0"/>
          <NonClientPart OffsetLeft="0"/>
          <NonClientPart Name="undefined"/>
        </Look>
      </Looks>
      <LookList Name="noCount"><Look Name="look" Index="0"/></LookList>
      <LookList Name="list" NumLooks="2"><Look Name="look"/><Look Index="1"/><Look Name="undefined" Index="0"/></LookList>
    </r>)"),
            S_OK);
  EXPECT_EQ(factory->FindColorizer(u"c"), nullptr);                // no ColorType
  ASSERT_NE(factory->FindColorizer(u"g"), nullptr);                // a gradient lacking one value is solid
  // GradientEndY is missing. The colorizer is kept with its main colour instead of being dropped,
  // so parts that name it still find it.
  EXPECT_EQ(factory->FindColorizer(u"g")->colorType, LColorizer::kSolid);
  EXPECT_EQ(factory->FindPart(u"noSize"), nullptr);
  EXPECT_EQ(factory->FindPart(u"noSource"), nullptr);              // neither image nor colorizer
  // ImageLocY is missing, so the image doesn't count, and there is no colorizer to fall back on.
  EXPECT_EQ(factory->FindPart(u"halfImage"), nullptr);
  ASSERT_NE(factory->FindPart(u"p"), nullptr);
  EXPECT_EQ(factory->FindPart(u"p")->ResizeType, kResizeStretch);  // "stretch" is any other text
  RCPtr<LLookDescriptor> look = factory->FindLook(u"look");
  ASSERT_NE(look, nullptr);
  // The first ClientPart lacks OffsetBottom and the second names a part that was itself dropped.
  // One dropped element can thus cause others to be dropped after it.
  EXPECT_EQ(look->GetClientPart(), nullptr);
  // TextForegroundPart is missing, and the text properties are taken as a whole or not at all.
  EXPECT_FALSE(look->HasTextProperties);
  // One has no name and the other names a part that doesn't exist.
  EXPECT_EQ(look->GetNonClientParts().GetCount(), 0u);
  EXPECT_EQ(factory->FindLookList(u"noCount"), nullptr);
  RCPtr<LLookList> list = factory->FindLookList(u"list");
  ASSERT_NE(list, nullptr);
  // The list itself is valid and keeps its two slots. Its three Look elements lack an index, a
  // name and a defined look in turn, so none fills a slot.
  EXPECT_EQ(list->GetAt(0), nullptr);
  EXPECT_EQ(list->GetAt(1), nullptr);
}

TEST_F(SkinLoaderTest, KeepsTheFirstLookListOfANameAndIgnoresTheLooksOfTheSecond) {
  ASSERT_EQ(LoadSkinText(*factory, R"(<r>
      <Colorizer Name="k" ColorType="SolidFill" Color="0xFF000000"/>
      <Part Name="p" Width="1" Height="1" ResizeType="Stretch" ColorizerName="k"/>
      <Looks><Look Name="a"/><Look Name="b"/></Looks>
      <LookList Name="L" NumLooks="1"><Look Name="a" Index="0"/></LookList>
      <LookList Name="L" NumLooks="5"><Look Name="b" Index="0"/></LookList>
      <Skins><Skin Name="s"><SubControl Class="T" Name="x"><Skin Name="n" LookList="nowhere"/></SubControl></Skin></Skins>
    </r>)"),
            S_OK);
  RCPtr<LLookList> list = factory->FindLookList(u"L");
  // The second list asks for five slots and puts b in slot 0. A count of 1 and the look a show
  // that neither its size nor its contents reached the first list.
  ASSERT_EQ(list->GetCount(), 1u);
  EXPECT_EQ(list->GetAt(0).Get(), factory->FindLook(u"a").Get());
  // A nested skin naming an undefined look list has none.
  RCPtr<LControlDescriptor> x = Find({u"x"});
  ASSERT_NE(x->GetSkin(), nullptr);
  // The skin descriptor is still made, only without a look list.
  EXPECT_EQ(x->GetSkin()->LookList, nullptr);
}

// Structures the shipped documents never have: each is dropped without
// touching any record outside it, and the load goes on.
TEST_F(SkinLoaderTest, DropsMalformedStructuresWithoutTouchingOtherRecords) {
  // These records are the ones that must stay untouched. List L is filled only in the middle slot,
  // so a write to either side of it would show, and look a has no parts, so any part attached to
  // it by mistake would show too.
  const char* prologue = R"(<r><Colorizer Name="k" ColorType="SolidFill" Color="0xFF000000"/>
      <Part Name="p" Width="1" Height="1" ResizeType="Stretch" ColorizerName="k"/>
      <Looks><Look Name="a"/></Looks>
      <LookList Name="L" NumLooks="3"><Look Name="a" Index="1"/></LookList>)";
  // Each body is placed after the prologue, still inside the root element. Several cases try to
  // reach a record that was closed or never opened, such as the list L or the look a.
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"SubControl outside any skin", R"(<SubControl Class="T" Name="lost"><SubControl Class="T" Name="inner"/>
          <Skin Name="inside"/><CreateParamList/></SubControl>)"},
      {"Look index negative", R"(<LookList Name="M" NumLooks="2"><Look Name="a" Index="-1"/></LookList>)"},
      {"Look index past NumLooks", R"(<LookList Name="M" NumLooks="2"><Look Name="a" Index="2"/></LookList>)"},
      {"NumLooks negative", R"(<LookList Name="M" NumLooks="-1"><Look Name="a" Index="0"/></LookList>)"},
      {"NumLooks huge", R"(<LookList Name="M" NumLooks="2000000000"><Look Name="a" Index="1999999999"/></LookList>)"},
      {"NumLooks hex past the limit", R"(<LookList Name="M" NumLooks="0xffff"><Look Name="a" Index="0"/></LookList>)"},
      {"ClientPart after a nameless Look", R"(<Looks><Look/><ClientPart Name="p" OffsetLeft="0" OffsetTop="0"
          OffsetRight="0" OffsetBottom="0"/><NonClientPart Name="p"/></Looks>)"},
      {"LookList before the nested Skin", R"(<Skins><Skin Name="s"><SubControl Class="T" Name="x">
          <LookList Name="M" NumLooks="1"/><Skin Name="late"/></SubControl></Skin></Skins>)"},
      {"FontXLat outside a skin", R"(<FontLocale LCID="0"/><FontXLat Name="A" XLat="B"/>)"},
      {"Skin end before any Skin", R"(<Skins/></Skin>)"},
      {"Skin without Name", R"(<Skins><Skin><SubControl Class="T" Name="x"/></Skin></Skins>)"},
      {"LookLists inside a SubControl", R"(<Skins><Skin Name="s"><SubControl Class="T" Name="x"><LookLists/>
          <SubControl Class="T" Name="y"/></SubControl><SubControl Class="T" Name="z"/></Skin></Skins>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a new factory, since a second load would keep the records of the first.
    RCPtr<LControlFactory> f(new LControlFactory(u"App"));
    // Expat refuses a stray end tag: that document fails as a whole, the others load.
    const PXRESULT result = LoadSkinText(*f, std::string(prologue) + c.body + "</r>");
    if (std::string(c.name) == "Skin end before any Skin") {
      // The prologue comes before the stray end tag and was already handled when the parser
      // stopped, so the checks below hold for this case too.
      EXPECT_EQ(result, E_FAIL);
    } else {
      EXPECT_EQ(result, S_OK);
    }
    RCPtr<LLookList> list = f->FindLookList(u"L");
    ASSERT_NE(list, nullptr);
    // Three slots, as the prologue declares: a later list with a bad size must not change this
    // one.
    ASSERT_EQ(list->GetCount(), 3u);
    EXPECT_EQ(list->GetAt(0), nullptr);
    EXPECT_EQ(list->GetAt(1).Get(), f->FindLook(u"a").Get());
    EXPECT_EQ(list->GetAt(2), nullptr);
    EXPECT_EQ(f->FindLook(u"a")->GetClientPart(), nullptr);
    EXPECT_EQ(f->FindLook(u"a")->GetNonClientParts().GetCount(), 0u);
    RCPtr<LLookList> m = f->FindLookList(u"M");
    // A list M may be missing or present, depending on whether its NumLooks was accepted. In both
    // cases no look may have been stored, since its indexes are outside the range or its size was
    // refused.
    if (m != nullptr) {
      for (std::uint32_t i = 0; i < m->GetCount(); ++i) EXPECT_EQ(m->GetAt(i), nullptr);
    }
    // A translation given outside a skin is not recorded, so the name comes back as it went in.
    EXPECT_EQ(Narrow(f->TranslateFontName(u"A")), "A");
    for (std::uint32_t s = 0; s < f->GetSkins().GetCount(); ++s) {
      const LControlDescriptor& root = *f->GetSkins().GetAt(s);
      // A root gets a skin descriptor even in the malformed cases, so it can be read without a
      // null check here.
      EXPECT_EQ(root.GetSkin()->LookList, nullptr);
      for (std::uint32_t i = 0; i < root.GetChildren().GetCount(); ++i) {
        // A SubControl that stood outside any skin must not turn up under a skin that was opened
        // later.
        EXPECT_NE(Narrow(root.GetChildren().GetAt(i)->GetName()), "lost");
      }
    }
  }
}

TEST_F(SkinLoaderTest, DropsSubControlsNestedDeeperThanTheLimitWithTheirContents) {
  std::string doc = R"(<r><Skins><Skin Name="s">)";
  // More than the limit of 256, so the innermost 44 SubControls are dropped.
  const int depth = 300;
  for (int i = 0; i < depth; ++i) doc += R"(<SubControl Class="T" Name="n">)";
  // This Skin lies inside the 300th SubControl and so belongs to a dropped one.
  doc += R"(<Skin Name="deep"/>)";
  for (int i = 0; i < depth; ++i) doc += "</SubControl>";
  doc += R"(<SubControl Class="T" Name="after"/></Skin></Skins></r>)";
  ASSERT_EQ(LoadSkinText(*factory, doc), S_OK);
  const LControlDescriptor* at = factory->GetSkins().GetAt(0).Get();
  int levels = 0;
  // Follow the first child for as long as it is one of the nested controls, counting one level for
  // each.
  while (at->GetChildren().GetCount() > 0 && at->GetChildren().GetAt(0)->GetName() == u"n") {
    at = at->GetChildren().GetAt(0).Get();
    ++levels;
  }
  EXPECT_EQ(levels, 256);
  // The Skin of a dropped SubControl must not be attached to the deepest one that was kept.
  EXPECT_EQ(at->GetSkin(), nullptr);
  // The end tags of the dropped ones lead back to the skin's root.
  EXPECT_NE(factory->FindControlDescriptor(u"after"), nullptr);
}

// ---- Documents that fail ----

TEST_F(SkinLoaderTest, ASubControlWithoutClassOrNameEndsTheLoadKeepingEarlierRecords) {
  // Class and Name are both required. Unlike the elements above, which are dropped alone, a
  // SubControl lacking either one stops the parse.
  for (const char* bad : {R"(<SubControl Name="x"/>)", R"(<SubControl Class="T"/>)"}) {
    RCPtr<LControlFactory> f(new LControlFactory(u"App"));
    const std::string doc = std::string(R"(<r><Colorizer Name="k" ColorType="SolidFill" Color="0xFF000000"/>
        <Part Name="p" Width="1" Height="1" ResizeType="Stretch" ColorizerName="k"/>
        <Skins><Skin Name="s"><SubControl Class="T" Name="before"/>)") +
                            bad + R"(<SubControl Class="T" Name="after"/></Skin></Skins>
        <Colorizer Name="late" ColorType="SolidFill" Color="0xFF000000"/></r>)";
    EXPECT_EQ(LoadSkinText(*f, doc), E_FAIL);
    // The line in this text is a fixed part of the message and has nothing to do with the
    // document. The position in the document comes from GetLastXMLErrorLine.
    EXPECT_EQ(Narrow(f->GetLastXMLError()),
              "Runtime Error : Bad Subcontrol Element : PX::LControlFactory::XMLStartElement : "
              "ControlBase\\ControlFactory : Line 1085");
    // The faulty element follows "before" on the third line: the first holds the root and the
    // colorizer, the second the part.
    EXPECT_EQ(f->GetLastXMLErrorLine(), 3);
    EXPECT_NE(f->FindPart(u"p"), nullptr);
    // Records made before the stop remain complete, including the references between them.
    EXPECT_EQ(f->FindPart(u"p")->Colorizer.Get(), f->FindColorizer(u"k").Get());
    EXPECT_NE(f->FindControlDescriptor(u"before"), nullptr);
    // This element is on the same line as the faulty one, so nothing after the error is handled,
    // not even the rest of its line.
    EXPECT_EQ(f->FindControlDescriptor(u"after"), nullptr);
    EXPECT_EQ(f->FindColorizer(u"late"), nullptr);
  }
}

TEST_F(SkinLoaderTest, ADocumentThatIsNotWellFormedFailsWithExpatsTextAndLine) {
  ASSERT_EQ(LoadSkinText(*factory, "<r>\n<Colorizer Name=\"k\" ColorType=\"SolidFill\" Color=\"0xFF000000\"/>\n"
                                   "<Part Name=\"p\" Width=\"1\"\n</r>"),
            E_FAIL);
  EXPECT_EQ(Narrow(factory->GetLastXMLError()), "not well-formed (invalid token)");
  EXPECT_EQ(factory->GetLastXMLErrorLine(), 4);
  // The colorizer was complete before the error and is kept, so E_FAIL doesn't mean that the
  // factory is unchanged.
  EXPECT_NE(factory->FindColorizer(u"k"), nullptr);
}

TEST_F(SkinLoaderTest, AMissingResourceOrFileFailsWithoutParsing) {
  // A path starting with two colons names a resource, and other paths name a file.
  EXPECT_EQ(factory->LoadSkins(u"::NO_SUCH"), E_FAIL);
  EXPECT_EQ(factory->LoadSkins(u"/nonexistent/folder/Skins.xml"), E_FAIL);
  // A resource that exists but has no bytes fails in the same way as one that doesn't exist.
  testing::AddXMLResource(u"EMPTY", "");
  EXPECT_EQ(factory->LoadSkins(u"::EMPTY"), E_FAIL);
  // The parser never ran, so there is no error text. A caller that gets E_FAIL can't rely on
  // finding one.
  EXPECT_TRUE(factory->GetLastXMLError().IsEmpty());
}

// ---- Encodings and repeated loads ----

std::string Utf16LE(const std::u16string& text) {
  // The mark FF FE tells the parser that the low byte of each unit comes first, which the loop
  // below follows: U+65E5 is written as E5 65.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    // ASCII characters give a zero as their second byte, so the result must be passed on with its
    // length and not as a C string.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

TEST_F(SkinLoaderTest, ReadsUTF8AndUTF16DocumentsWithTheirByteOrderMark) {
  const std::u16string doc =
      u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><Application Name=\"Pan\u00e9l \u65e5\"/>"
      u"<Colorizer Name=\"\u00fc\" ColorType=\"SolidFill\" Color=\"0xFF000000\"/></r>";
  // The names hold characters outside ASCII, so a wrong byte order or a conversion that loses
  // characters would show in the records.
  ASSERT_EQ(LoadSkinText(*factory, Utf16LE(doc)), S_OK);
  EXPECT_EQ(factory->GetApplicationName(), WString(u"Pan\u00e9l \u65e5"));
  EXPECT_NE(factory->FindColorizer(u"\u00fc"), nullptr);

  RCPtr<LControlFactory> utf8(new LControlFactory(u"App"));
  // This document has no XML declaration, only the UTF-8 mark. The two bytes C3 A9 are one
  // character, the same as U+00E9 below.
  ASSERT_EQ(LoadSkinText(*utf8, "\xEF\xBB\xBF<r><Application Name=\"Pan\xC3\xA9l\"/></r>"), S_OK);
  EXPECT_EQ(utf8->GetApplicationName(), WString(u"Pan\u00e9l"));
}

TEST_F(SkinLoaderTest, ASecondLoadAddsSkinsAndKeepsFirstDefinitions) {
  ASSERT_EQ(LoadSkinText(*factory, kLoaderSkin), S_OK);
  ASSERT_EQ(LoadSkinText(*factory, R"(<r><Colorizer Name="red" ColorType="SolidFill" Color="0xFF0000FF"/>
      <Colorizer Name="blue" ColorType="SolidFill" Color="0xFF0000FF"/>
      <Skins><Skin Name="Second"><SubControl Class="T" Name="mainControl"/></Skin></Skins></r>)"),
            S_OK);
  // Still the red of the first document, not the 0xFF0000FF of the second: for a repeated name the
  // earlier record stays.
  EXPECT_EQ(factory->FindColorizer(u"red")->color.GetARGB(), 0xFFFF0000u);
  EXPECT_NE(factory->FindColorizer(u"blue"), nullptr);
  EXPECT_EQ(factory->GetSkins().GetCount(), 2u);
  // Loading more skins doesn't switch to them; the caller does that by setting CurrentSkin, as
  // below.
  EXPECT_EQ(factory->CurrentSkin, 0);
  // Both skins have a control of this name with a different class, so the class shows which skin
  // was searched. The lookup uses only the current one.
  EXPECT_EQ(Narrow(factory->FindControlDescriptor(u"mainControl")->GetClass()), "Test.Control");
  factory->CurrentSkin = 1;
  EXPECT_EQ(Narrow(factory->FindControlDescriptor(u"mainControl")->GetClass()), "T");
}

TEST_F(SkinLoaderTest, LoadsTheThreeDocumentsFromAFolderJoinedWithSlashes) {
  const std::string folder = ::testing::TempDir() + "skinfolder";
  std::filesystem::create_directories(folder);
  // The assertion returns from the lambda, not from the test, and needs a function returning void.
  // The file is opened in binary mode so that the bytes arrive as given.
  auto write = [&](const char* name, const std::string& text) {
    FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  };
  // The ID "Framework" is that of the framework's own table, read back below through
  // GetFrameworkStringTable.
  write("FrameworkStrings.xml", R"(<r><StringTable ID="Framework"><String ID="K"><Locale LCID="9">fw</Locale>
      </String></StringTable></r>)");
  // The part after the bar is the name the factory was made with. The table belongs to the
  // application only while that name stays.
  write("StringTables.xml", R"(<r><StringTable ID="|App"><String ID="K"><Locale LCID="9">app</Locale>
      </String></StringTable></r>)");
  write("Skins.xml", kLoaderSkin);
  const WString path(folder.c_str());
  // One call loads the strings of the framework, those of the application and the skins from the
  // folder. The 9 selects the texts whose Locale has LCID 9.
  ASSERT_EQ(factory->LoadSkinData(path, 9), S_OK);
  // The folder was given without a final slash, and the prefix has one added, so file names can be
  // appended directly.
  EXPECT_EQ(factory->GetSourcePrefix(), path + WString(u"/"));
  EXPECT_EQ(factory->FindPart(u"cap")->Image.File, path + WString(u"/combo.png"));
  EXPECT_EQ(testing::TextOf(factory->GetFrameworkStringTable(), u"K"), "fw");
  EXPECT_EQ(testing::TextOf(factory->GetApplicationStringTable(), u"K"), "<none>");  // the skin renamed it "Panel"
  std::filesystem::remove_all(folder);
}

TEST_F(SkinLoaderTest, LoadsTheResourcesOfTheProgramForTheSkinPathOfTwoColons) {
  // The framework's resource has a fixed name, while the name of the skins resource is made from
  // the factory's name in capitals, APP for "App".
  testing::AddXMLResource(u"FRAMEWORK_STRINGS", R"(<r><StringTable ID="Framework"><String ID="K">
      <Locale LCID="9">fw</Locale></String></StringTable></r>)");
  testing::AddXMLResource(u"APP_SKINS", kLoaderSkin);
  ASSERT_EQ(factory->LoadSkinData(u"::", 9), S_OK);  // no APP_STRINGS: skipped
  // The prefix stays as the two colons, with no slash added as there is for a folder.
  EXPECT_EQ(Narrow(factory->GetSourcePrefix()), "::");
  // The prefix is kept in the image name, so the image is looked up among the resources too when
  // it is needed.
  EXPECT_EQ(Narrow(factory->FindPart(u"cap")->Image.File), "::combo.png");
  EXPECT_EQ(testing::TextOf(factory->GetFrameworkStringTable(), u"K"), "fw");
  EXPECT_NE(factory->FindControlDescriptor(u"mainControl"), nullptr);
}

TEST_F(SkinLoaderTest, ParsesACStringWhenGivenNoLength) {
  const char* doc = R"(<r><Colorizer Name="k" ColorType="SolidFill" Color="0xFF000000"/></r>)";
  // A length of 0 means that the text ends at its zero byte. This works for UTF-8 but not for
  // UTF-16, where the first ASCII character already contains a zero byte.
  EXPECT_EQ(factory->ParseXML(doc, 0), S_OK);
  EXPECT_NE(factory->FindColorizer(u"k"), nullptr);
  // A null document is refused even though a length is given, and nothing is read from it.
  EXPECT_EQ(factory->ParseXML(nullptr, 10), E_FAIL);
}

}  // namespace
}  // namespace PX
