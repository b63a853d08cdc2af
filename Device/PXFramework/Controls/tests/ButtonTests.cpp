// The push button driven through the window's input routing on the bench's
// manual clock: auto-repeat, toggle and radio values, simulated clicks and
// their flash, looks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Application/KeyCode.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/StandardControlIds.h"
#include "SkinTestSupport.h"
#include "StandardControlBench.h"
#include "WinUser.h"

namespace PX {
namespace {

using testing::NotificationLog;
using testing::StandardControlBench;

// Buttons 60 x 20: "ok" at (10, 10), a toggle at (80, 10), three radio
// buttons (two with AUTO_VALUE_SET) and a plain one in a group at (10, 50).
constexpr const char* kButtons = R"(
  <SubControl Class="Framework.Button" Name="ok" XPositionAbs="10" YPositionAbs="10" XSizeAbs="60" YSizeAbs="20">
    <Skin Name="ok" LookList="button14"/></SubControl>
  <SubControl Class="Framework.Button" Name="toggle" XPositionAbs="80" YPositionAbs="10" XSizeAbs="60" YSizeAbs="20">
    <Skin Name="toggle" LookList="button14"/>
    <CreateParamList><CreateParam ID="AUTO_VALUE_SET">TRUE</CreateParam></CreateParamList></SubControl>
  <SubControl Class="Framework.Label" Name="group" XPositionAbs="10" YPositionAbs="50" XSizeAbs="280" YSizeAbs="30">
    <Skin Name="group" LookList="plain1">
      <SubControl Class="Framework.Button" Name="r1" XSizeAbs="60" YSizeAbs="20"><Skin Name="r1" LookList="button14"/>
        <CreateParamList><CreateParam ID="IS_RADIO">true</CreateParam><CreateParam ID="AUTO_VALUE_SET">true</CreateParam></CreateParamList></SubControl>
      <SubControl Class="Framework.Button" Name="r2" XPositionAbs="70" XSizeAbs="60" YSizeAbs="20"><Skin Name="r2" LookList="button14"/>
        <CreateParamList><CreateParam ID="IS_RADIO">true</CreateParam><CreateParam ID="AUTO_VALUE_SET">true</CreateParam></CreateParamList></SubControl>
      <SubControl Class="Framework.Button" Name="r3" XPositionAbs="140" XSizeAbs="60" YSizeAbs="20"><Skin Name="r3" LookList="button14"/>
        <CreateParamList><CreateParam ID="IS_RADIO">true</CreateParam></CreateParamList></SubControl>
      <SubControl Class="Framework.Button" Name="plain" XPositionAbs="210" XSizeAbs="60" YSizeAbs="20"><Skin Name="plain" LookList="button14"/>
        <CreateParamList><CreateParam ID="AUTO_VALUE_SET">true</CreateParam></CreateParamList></SubControl>
    </Skin>
  </SubControl>)";

// The middle of "ok": 10 + 60 / 2 and 10 + 20 / 2. The other point lies below the group, which
// ends at y 80, and so over none of the buttons.
constexpr PointT<LONG> kOk{40, 20};
constexpr PointT<LONG> kAway{200, 150};

TEST(Button, AutoRepeatSendsAtThePressAfterTheDelayThenEveryIntervalAndTheReleaseClicksOnce) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  ok->SetAutoRepeat(true);
  std::string repeats;
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidButtonAutoRepeat, kNidLeftClick});
  // Each record becomes one letter and the time in milliseconds. Character 4 is the first after
  // "NID_", which is enough to tell the two notifications apart.
  log->onRecord = [&](const std::string& line) {
    repeats += (repeats.empty() ? "" : " ") + line.substr(4, 1) + std::to_string(std::lround(bench.Now() * 1000));
  };
  // The loop below stops at 0.999 and not at 1, so that rounding in the summed clock can't add
  // another tick; the release then falls at 1000.
  bench.input->Press(kMouseButtonLeft, kOk);
  while (bench.Now() < 0.999) bench.Tick(50);
  bench.input->Release(kMouseButtonLeft, kOk);
  // Another 200 ms, time enough for two more repeats if the release had not ended the run.
  for (int i = 0; i < 4; ++i) bench.Tick(50);
  // B: NID_BUTTON_AUTOREPEAT, L: NID_LEFT_CLICK.
  EXPECT_EQ(repeats, "B0 B300 B400 B500 B600 B700 B800 B900 B1000 L1000");
  EXPECT_FALSE(ok->IsRepeating());
  EXPECT_FALSE(ok->HoldsIdle());
}

TEST(Button, AutoRepeatPausesOffTheButtonWithoutABurstOnReturn) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  ok->SetAutoRepeat(true);
  std::string repeats;
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidButtonAutoRepeat, kNidLeftClick});
  log->onRecord = [&](const std::string& line) {
    repeats += (repeats.empty() ? "" : " ") + line.substr(4, 1) + std::to_string(std::lround(bench.Now() * 1000));
  };
  bench.input->Press(kMouseButtonLeft, kOk);
  // Ends at 1200, between the repeat at 1150 and the one due at 1250, so the release adds a click
  // and no repeat.
  while (bench.Now() < 1.199) {
    bench.Tick(50);
    // Moves after the tick of that time, so 50 ms of the 100 ms since the repeat at 300 have been
    // used up.
    if (std::lround(bench.Now() * 1000) == 350) bench.input->Move(kAway);
    if (std::lround(bench.Now() * 1000) == 900) bench.input->Move(kOk);
  }
  // Look 2 is the pressed one, and focus adds 3.
  EXPECT_EQ(ok->GetActiveLookIndex(), 2 + 3) << "pressed while held over it (focused by the press)";
  // The release happens after re-entering: one click, the run ends.
  bench.input->Release(kMouseButtonLeft, kOk);
  // A single long tick, longer than the delay and the interval, would bring out a repeat that was
  // still pending.
  bench.Tick(500);
  // 50 ms of the countdown were left when the pointer went at 350; they
  // count again from the return at 900.
  EXPECT_EQ(repeats, "B0 B300 B950 B1050 B1150 L1200");
  EXPECT_FALSE(ok->IsRepeating());
  EXPECT_FALSE(ok->HoldsIdle());
}

// The press alone sends one repeat at once. Coming back over the button after the release must
// neither resume the run nor make up for the click.
TEST(Button, AReleaseOffTheButtonEndsTheRunWithoutAClick) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  ok->SetAutoRepeat(true);
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidButtonAutoRepeat, kNidLeftClick});
  bench.input->Press(kMouseButtonLeft, kOk);
  bench.input->Move(kAway);
  EXPECT_EQ(ok->GetActiveLookIndex(), 1 + 3) << "hover look while dragged off";
  bench.input->Release(kMouseButtonLeft, kAway);
  bench.input->Move(kOk);
  // A whole second, more than the 300 ms delay, so a run that had survived would show in the log.
  for (int i = 0; i < 10; ++i) bench.Tick(100);
  EXPECT_EQ(log->Take(), "NID_BUTTON_AUTOREPEAT");
  EXPECT_FALSE(ok->HoldsIdle());
}

TEST(Button, ToggleFlipsItsValueOnEachClick) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> toggle = bench.Create<LButton>(u"toggle");
  ASSERT_TRUE(toggle->autoValueSet) << "AUTO_VALUE_SET is read in any case";
  auto log = NotificationLog::Listen(RCPtr<LControl>(toggle), {kNidValueChange, kNidLeftClick});
  // The middle of the toggle: 80 + 60 / 2 and 10 + 20 / 2.
  bench.input->Click(kMouseButtonLeft, {110, 20});
  EXPECT_EQ(toggle->GetValue(), 1.0);
  bench.input->Click(kMouseButtonLeft, {110, 20});
  EXPECT_EQ(toggle->GetValue(), 0.0);
  // The value is set before the click goes out.
  EXPECT_EQ(log->Take(), "NID_VALUE_CHANGE 1.0000; NID_LEFT_CLICK; NID_VALUE_CHANGE 0.0000; NID_LEFT_CLICK");
}

TEST(Button, RadioButtonsTurnTheirRadioSiblingsOff) {
  StandardControlBench bench(kButtons);
  RCPtr<LControl> group = bench.CreateControl(u"group");
  auto button = [&](const char16_t* name) { return dynamic_cast<LButton*>(group->FindChild(name)); };
  LButton* r1 = button(u"r1");
  LButton* r2 = button(u"r2");
  LButton* r3 = button(u"r3");
  LButton* plain = button(u"plain");
  // The lookup gives null for a child that is missing or not a button; stopping here keeps the
  // steps below from using it.
  ASSERT_TRUE(r1 && r2 && r3 && plain);
  // An ordinary button in the same group, switched on beforehand. Its value has to stay 1 through
  // all steps, which shows that only radio siblings are turned off.
  plain->SetValue(1.0);
  // The steps build on each other: each starts with the values the one before left, so their order
  // matters. Clicking r3 changes nothing because it lacks AUTO_VALUE_SET, and r2 stays on.
  const struct {
    const char* step;
    PointT<LONG> click;    // (0, 0): the owner sets r3 on instead
    const char* expected;  // values of r1 r2 r3 plain
  } steps[] = {
      {"click off r1", {40, 60}, "1 0 0 1"},
      {"click on r1 again", {40, 60}, "1 0 0 1"},
      {"click r2", {110, 60}, "0 1 0 1"},
      {"click r3 (no AUTO_VALUE_SET)", {180, 60}, "0 1 0 1"},
      {"owner sets r3", {0, 0}, "0 0 1 1"},
      {"click r1", {40, 60}, "1 0 0 1"},
  };
  for (const auto& s : steps) {
    if (s.click.x != 0) {
      bench.input->Click(kMouseButtonLeft, s.click);
    } else {
      // Setting the value from code has to turn the siblings off just as a click does.
      r3->SetValue(1.0);
    }
    const std::string values = std::to_string(std::lround(r1->GetValue())) + " " +
                               std::to_string(std::lround(r2->GetValue())) + " " +
                               std::to_string(std::lround(r3->GetValue())) + " " +
                               std::to_string(std::lround(plain->GetValue()));
    EXPECT_EQ(values, s.expected) << s.step;
  }
}

TEST(Button, SimulatedClickFlashesThePressedLookThenClicks) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidLeftClick});
  // The request arrives as a notification without a source, the way an owner could send it.
  ok->ReceiveNotification(nullptr, LNotification::Create(kNidSimulateClick));
  EXPECT_TRUE(ok->HasFocus());
  // Plain 2, although the button has the focus: the flash shows its fixed look without the 3 that
  // focus adds.
  EXPECT_EQ(ok->GetActiveLookIndex(), 2);
  bench.Tick(100);
  EXPECT_EQ(ok->GetActiveLookIndex(), 2) << "the flash keeps its look";
  EXPECT_EQ(log->Count(), 0u);
  // 150 ms since the request. The tick at 100 was still inside the flash, so the click belongs to
  // the flash's end and not to its start.
  bench.Tick(50);
  EXPECT_EQ(log->Take(), "NID_LEFT_CLICK");
  EXPECT_EQ(ok->GetActiveLookIndex(), 3) << "normal and focused";
  EXPECT_FALSE(ok->HoldsIdle());
  // An on button flashes look 9; Enter through the key routing does the same.
  ok->SetValue(1.0);
  bench.input->Key(VK_RETURN);
  // The looks of a button that is on begin at 7, so its pressed look is 7 + 2.
  EXPECT_EQ(ok->GetActiveLookIndex(), 9);
  bench.Tick(150);
  EXPECT_EQ(log->Take(), "NID_LEFT_CLICK");
  // Enter with a modifier is not the button's key.
  bench.input->Key(VK_RETURN, kModifierCtrl);
  EXPECT_FALSE(ok->IsClickFlashing());
  // A disabled button ignores the request.
  ok->SetEnabled(false);
  ok->ReceiveNotification(nullptr, LNotification::Create(kNidSimulateClick));
  // Longer than a flash, so a click that was only delayed would be logged by now.
  bench.Tick(200);
  EXPECT_EQ(log->Count(), 0u);
}

// A second simulated click inside the flash, and a flash overlapping an
// auto-repeat run in either order, end with the idle hold let go.
TEST(Button, OverlappingFlashesAndRepeatsLeaveNoIdleHoldBehind) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidLeftClick});

  ok->SimulateClick();
  bench.Tick(50);
  // Comes 50 ms into the first flash. The pending click is sent at once and a new flash starts, so
  // neither click is lost and the second follows 150 ms later.
  ok->SimulateClick();
  EXPECT_EQ(log->Take(), "NID_LEFT_CLICK") << "the first click at once";
  bench.Tick(150);
  EXPECT_EQ(log->Take(), "NID_LEFT_CLICK");
  EXPECT_FALSE(ok->HoldsIdle());

  ok->SetAutoRepeat(true);
  bench.input->Press(kMouseButtonLeft, kOk);
  // Flash and run now both need the idle ticks. The release ends the run only, so the hold must
  // last until the flash is over.
  ok->SimulateClick();
  bench.input->Release(kMouseButtonLeft, kOk);  // the run ends during the flash
  EXPECT_TRUE(ok->HoldsIdle());
  bench.Tick(150);
  EXPECT_FALSE(ok->HoldsIdle());

  // The other order: the flash ends first, and the hold has to stay for the run until the button
  // is released.
  ok->SimulateClick();
  bench.input->Press(kMouseButtonLeft, kOk);
  bench.Tick(150);  // the flash ends during the run
  EXPECT_TRUE(ok->HoldsIdle());
  bench.input->Release(kMouseButtonLeft, kOk);
  EXPECT_FALSE(ok->HoldsIdle());
  // Empties the log of the clicks made above; the listener below starts afresh and must stay at
  // zero.
  log->Take();
  // Idle passes reach the button no more.
  auto repeats = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidButtonAutoRepeat, kNidLeftClick});
  for (int i = 0; i < 10; ++i) bench.Tick(100);
  EXPECT_EQ(repeats->Count(), 0u);
}

// The numbers add up: 1 for hover, 2 for pressed, 3 more with focus and 7 more when the value is
// on. Disabled is 6 and takes neither hover nor focus into account.
TEST(Button, ChoosesItsLookFromValueFocusHoverPressAndEnabled) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  EXPECT_EQ(ok->GetActiveLookIndex(), 0);
  bench.input->Move(kOk);
  EXPECT_EQ(ok->GetActiveLookIndex(), 1);
  bench.input->Press(kMouseButtonLeft, kOk);
  EXPECT_EQ(ok->GetActiveLookIndex(), 3) << "pressed, not yet dragged: normal, and focused by the press";
  bench.input->Move({41, 20});
  // One pixel of movement with the button held is enough for the pressed look: 2 + 3.
  EXPECT_EQ(ok->GetActiveLookIndex(), 5);
  bench.input->Release(kMouseButtonLeft, {41, 20});
  EXPECT_EQ(ok->GetActiveLookIndex(), 4);
  ok->SetValue(1.0);
  // On, hovered and focused: 7 + 1 + 3.
  EXPECT_EQ(ok->GetActiveLookIndex(), 11);
  // Disabled looks with the value on, 7 + 6, and off, 6.
  const struct {
    double value;
    std::int32_t look;
  } disabled[] = {{1.0, 13}, {0.0, 6}};
  ok->SetEnabled(false);
  for (const auto& d : disabled) {
    ok->SetValue(d.value);
    // Leaves and enters again, then presses, so each value meets hover and press while disabled;
    // none of them may change the look.
    bench.input->Move(kAway);
    bench.input->Move(kOk);
    bench.input->Press(kMouseButtonLeft, kOk);
    bench.input->Release(kMouseButtonLeft, kOk);
    EXPECT_EQ(ok->GetActiveLookIndex(), d.look) << d.value;
  }
  ok->SetEnabled(true);
  // The test leaves open whether the focus survived being disabled and adds 3 only if it did.
  EXPECT_EQ(ok->GetActiveLookIndex(), 1 + (ok->HasFocus() ? 3 : 0)) << "hovered";
}

TEST(Button, APassThroughButtonIsNeverHitAndKeepsItsLook) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  ok->passThrough = true;
  ok->SelectLook(8, true);  // its owner's choice
  auto log = NotificationLog::Listen(RCPtr<LControl>(ok), {kNidLeftClick, kNidMouseDown});
  PointT<LONG> local;
  // The hit goes through to the content behind the button, which is why the click below sends the
  // button nothing.
  EXPECT_EQ(bench.window->root->HitTest(kOk, local, true), bench.window->content);
  bench.input->Click(kMouseButtonLeft, kOk);
  EXPECT_EQ(log->Count(), 0u);
  // Hover and press would have chosen another look; the owner's choice has to stand.
  EXPECT_EQ(ok->GetActiveLookIndex(), 8);
}

TEST(Button, ItsHooksAreReachedThroughTheRoutedEntries) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> toggle = bench.Create<LButton>(u"toggle");
  // OnKey through UITarget::OnKeyDown.
  EXPECT_EQ(toggle->OnKeyDown(LKeyParam::Create(0x200D0000, 0, 0, 1)), S_OK);
  EXPECT_TRUE(toggle->IsClickFlashing());
  // OnTick through the window's idle pass.
  bench.Tick(150);
  // The flash is over after 150 ms, which only happens if the idle pass reached the button.
  EXPECT_FALSE(toggle->IsClickFlashing());
  // OnLeftClickHook through the release (the value flipped by the flash's click first).
  EXPECT_EQ(toggle->GetValue(), 1.0);
  bench.input->Click(kMouseButtonLeft, {110, 20});
  // The flash had switched the toggle on, so this click switches it back to 0.
  EXPECT_EQ(toggle->GetValue(), 0.0);
  // OnConditionsChanged through the hover.
  bench.input->Move({120, 25});
  // Hovered and focused with the value off: 1 + 3.
  EXPECT_EQ(toggle->GetActiveLookIndex(), 4);
}

TEST(Button, PicturesOfTheButtonInItsStates) {
  StandardControlBench bench(kButtons);
  RCPtr<LButton> ok = bench.Create<LButton>(u"ok");
  ok->SetText(u"OK");
  const struct {
    const char* name;
    std::int32_t look;
  } states[] = {{"button-normal", 0}, {"button-hover", 1}, {"button-pressed", 2}, {"button-focused", 3},
                {"button-disabled", 6}, {"button-on", 7}, {"button-on-pressed", 9}, {"button-on-disabled", 13}};
  for (const auto& s : states) {
    // The look is set directly by its index, so each picture shows one look without the input that
    // would lead to it.
    ok->SelectLook(s.look, true);
    std::vector<std::uint32_t> picture = bench.Picture(*ok, s.name);
    // Row 2, column 2 of a picture 60 pixels wide, index 122: a point just inside the corner that
    // must have the look's own colour.
    EXPECT_EQ(picture[static_cast<size_t>(2) * 60 + 2], testing::kLookColours[s.look]) << s.name;
  }
}

}  // namespace
}  // namespace PX
