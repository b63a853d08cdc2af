// The test skin: a few looks in the shape of the shipped ones, drawn from
// colour parts and from coordinate-coded artwork ("::looks.png", 64 x 64,
// pixel (x, y) = 0xFF000000 | x << 8 | y), so that every drawn pixel names
// the pixel of the artwork it came from.
#pragma once

#include <cstdint>

#include "ControlBase/ControlFactory.h"

namespace PX::testing {

// Entries refer to each other by name, from skin to look list, look, part and colorizer, so a
// rename must be made on both ends, and look names also in kTestSkinLooks. Offsets fit the part
// sizes: in "combo" the well starts at 4, the width of capLeft, and ends at -13, the width of
// capRight, so the three meet without overlap. Its artwork starts at column 20, so its pixels
// carry green 0x14 to 0x1D. "missing" names an image LoadTestSkin() does not register, and "ghost"
// has an alpha factor of 0; both cover parts that should add nothing visible.
constexpr const char* kTestSkin = R"(<?xml version="1.0" encoding="utf-8"?>
<Test_Skin_Definitions>
  <Application Name="Looks">
    <Colorizers>
      <Colorizer Name="face" ColorType="SolidFill" Color="0xFF3A4048"/>
      <Colorizer Name="light" ColorType="SolidFill" Color="0xFFB8C0C8"/>
      <Colorizer Name="shade" ColorType="SolidFill" Color="0xFF181C20"/>
      <Colorizer Name="ink" ColorType="SolidFill" Color="0xFFF0F0F0"/>
      <Colorizer Name="amber" ColorType="SolidFill" Color="0xFFFFA000"/>
    </Colorizers>
    <Parts>
      <Part Name="face" Width="4" Height="4" ResizeType="Stretch" ColorizerName="face"/>
      <Part Name="edgeLight" Width="2" Height="2" ResizeType="Stretch" ColorizerName="light"/>
      <Part Name="edgeShade" Width="2" Height="2" ResizeType="Stretch" ColorizerName="shade"/>
      <Part Name="ink" Width="1" Height="1" ResizeType="Stretch" ColorizerName="ink"/>
      <Part Name="capLeft" Width="4" Height="20" ResizeType="Stretch" ImageFile="::looks.png" ImageLocX="0" ImageLocY="0"/>
      <Part Name="capRight" Width="13" Height="20" ResizeType="Stretch" ImageFile="::looks.png" ImageLocX="4" ImageLocY="0"/>
      <Part Name="well" Width="10" Height="20" ResizeType="Tile" ImageFile="::looks.png" ImageLocX="20" ImageLocY="0"/>
      <Part Name="knob" Width="16" Height="16" ResizeType="Center" ImageFile="::looks.png" ImageLocX="32" ImageLocY="32"/>
      <Part Name="lamp" Width="8" Height="8" ResizeType="Stretch" ImageFile="::looks.png" ImageLocX="0" ImageLocY="32"
            ColorizerName="amber"/>
      <Part Name="ghost" Width="8" Height="8" ResizeType="Stretch" ColorizerName="amber" ColorizerAlphaMod="0"/>
      <Part Name="missing" Width="8" Height="8" ResizeType="Stretch" ImageFile="::nowhere.png" ImageLocX="0" ImageLocY="0"/>
    </Parts>
    <Looks>
      <Look Name="button">
        <ClientPart Name="face" OffsetLeft="2" OffsetTop="2" OffsetRight="-2" OffsetBottom="-2"/>
        <TextProperties TextLeftRel="0" TextLeftAbs="4" TextRightRel="1" TextRightAbs="-4" TextHAlign="0.5"
                        TextTopRel="0" TextTopAbs="2" TextBottomRel="1" TextBottomAbs="-2" TextVAlign="0.5"
                        TextForegroundPart="ink"/>
        <NonClientParts>
          <NonClientPart Name="edgeLight" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="2"/>
          <NonClientPart Name="edgeLight" OffsetLeft="0" OffsetTop="0" OffsetBottom="0" Width="2"/>
          <NonClientPart Name="edgeShade" OffsetLeft="2" OffsetRight="0" OffsetBottom="0" Height="2"/>
          <NonClientPart Name="edgeShade" OffsetTop="2" OffsetRight="0" OffsetBottom="0" Width="2"/>
        </NonClientParts>
      </Look>
      <Look Name="combo">
        <ClientPart Name="well" OffsetLeft="4" OffsetTop="0" OffsetRight="-13" OffsetBottom="0"/>
        <NonClientParts>
          <NonClientPart Name="capLeft" OffsetLeft="0" OffsetTop="0"/>
          <NonClientPart Name="capRight" OffsetTop="0" OffsetRight="0"/>
        </NonClientParts>
      </Look>
      <Look Name="knob">
        <ClientPart Name="missing" OffsetLeft="0" OffsetTop="0" OffsetRight="0" OffsetBottom="0"/>
        <NonClientParts>
          <NonClientPart Name="knob" Width="24" Height="24"/>
          <NonClientPart Name="lamp" OffsetLeft="1" OffsetTop="1"/>
          <NonClientPart Name="ghost" OffsetRight="-1" OffsetTop="1"/>
        </NonClientParts>
      </Look>
      <Look Name="panel">
        <ClientPart Name="face" OffsetLeft="3" OffsetTop="3" OffsetRight="-3" OffsetBottom="-3"/>
        <NonClientParts>
          <NonClientPart Name="edgeShade" OffsetLeft="0" OffsetTop="0" OffsetRight="0" Height="3"/>
          <NonClientPart Name="edgeShade" OffsetLeft="0" OffsetTop="3" OffsetBottom="0" Width="3"/>
          <NonClientPart Name="edgeLight" OffsetLeft="3" OffsetRight="0" OffsetBottom="0" Height="3"/>
          <NonClientPart Name="edgeLight" OffsetTop="3" OffsetRight="0" OffsetBottom="-3" Width="3"/>
        </NonClientParts>
      </Look>
    </Looks>
    <LookLists>
      <LookList Name="panelLooks" NumLooks="1"><Look Name="panel" Index="0"/></LookList>
      <LookList Name="buttonLooks" NumLooks="1"><Look Name="button" Index="0"/></LookList>
      <LookList Name="comboLooks" NumLooks="1"><Look Name="combo" Index="0"/></LookList>
      <LookList Name="knobLooks" NumLooks="1"><Look Name="knob" Index="0"/></LookList>
    </LookLists>
    <Skins>
      <Skin Name="Default">
        <SubControl Class="Test.Plain" Name="mainControl" XSizeAbs="160" YSizeAbs="96">
          <Skin Name="main" LookList="panelLooks">
            <SubControl Class="Test.Plain" Name="ok" XPositionAbs="6" YPositionAbs="6" XSizeAbs="64" YSizeAbs="24">
              <Skin Name="ok" LookList="buttonLooks"/>
            </SubControl>
            <SubControl Class="Test.Plain" Name="rate" XPositionToControl="ok" XPositionRel="1" XPositionAbs="6"
                        YPositionAbs="6" XSizeToControl="Client" XSizeRel="1" XSizeAbs="-6" YSizeAbs="20">
              <Skin Name="rate" LookList="comboLooks"/>
            </SubControl>
            <SubControl Class="Test.Plain" Name="gain" XPositionRel="0.5" XPlacementAnchor="0.5" YPositionAbs="36"
                        XSizeAbs="40" YSizeAbs="40">
              <Skin Name="gain" LookList="knobLooks"/>
            </SubControl>
          </Skin>
        </SubControl>
      </Skin>
    </Skins>
  </Application>
</Test_Skin_Definitions>
)";

// The names of the looks of kTestSkin.
constexpr const char16_t* kTestSkinLooks[] = {u"button", u"combo", u"knob", u"panel"};

// Registers the artwork, then loads kTestSkin into the factory.
PXRESULT LoadTestSkin(LControlFactory& factory);

// The artwork's pixel.
constexpr std::uint32_t ArtworkPixel(int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x) << 8 | y; }

}  // namespace PX::testing
