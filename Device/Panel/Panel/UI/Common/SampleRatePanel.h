// The sample-rate panel ("panelSampleRate", class
// "ControlPanel.Panel.SampleRate"): shows the device's sample rate and lets
// the user choose another of the rates the driver offers, from the
// drop-down list "comboBoxSampleRate" or from up to eight radio buttons
// "button8000" ... "button192000" (each child optional). The user's choice
// goes to the owner as "NID_SAMPLE_RATE_CHANGE" (LHolder<double>, Hz), sent
// synchronously from the panel's own distributor; what the panel writes
// itself sends nothing.
//
// Rates are shown as whole numbers ("44100"). A listed rate without a
// button of its own is reported to the user in a message box when the
// buttons are refreshed.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Panel.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"
#include "Utilities/Storage/Array.h"

namespace PX {

class LButton;
class LComboBox;

inline constexpr char16_t kNidSampleRateChange[] = u"NID_SAMPLE_RATE_CHANGE";

class LSampleRatePanel : public LNotificationLevel<LSampleRatePanel, LPanel, HearsAlways> {
 public:
  static constexpr std::uint32_t kRateButtonCount = 8;
  // The rates of the buttons, in button order (Hz).
  static const double kButtonRates[kRateButtonCount];
  // Their skin names, in the same order.
  static const char16_t* const kButtonNames[kRateButtonCount];

  LSampleRatePanel(const RCPtr<LControl>& parent, const WString& name);
  ~LSampleRatePanel() override;

  // Finds the optional children and subscribes to them; the buttons become
  // radio buttons. The base's result when it fails; else 0. Throws a
  // failed subscription.
  PXRESULT Initialize() override;
  PXRESULT ReleaseCircularReferences() override;

  // The device's rate: stored, and once a list is known shown in the
  // drop-down list and by its rate button (on either clock), sending
  // nothing. 0, or E_NOTIMPL without list and buttons (the rate is still
  // stored).
  PXRESULT SetSampleRate(double rate);
  double GetSampleRate() const { return currentRate; }
  // The rates the driver offers, the one to select and whether the user may
  // choose. 0 when the list or the selection changed, 1 when nothing did,
  // E_INVALIDARG for an empty list or an index outside it (negative too),
  // E_NOTIMPL without list and buttons. Sends nothing.
  PXRESULT SetSampleRateList(const Array<double>& list, std::int32_t index, bool enable);
  // Whether the device runs on an external clock.
  void SetExternalClock(bool external);

  const Array<double>& GetRates() const { return rates; }
  std::int32_t GetSelectedIndex() const { return selectedIndex; }
  bool FollowsReportedRate() const { return followReportedRate; }
  LComboBox* GetComboBox() const { return comboBoxSampleRate.Get(); }
  LButton* GetRateButton(std::uint32_t i) const { return i < kRateButtonCount ? buttons[i].Get() : nullptr; }

 private:
  bool HasAnyButton() const;
  // The rate's text written into the drop-down list, its notification
  // ignored.
  void WriteRateText(double rate);
  void UpdateRateButtons(bool locked);
  // The button of a listed rate switched on, without a click.
  void ShowRateButton(double rate);
  WString ApplicationString(const char16_t* key) const;
  PXRESULT SendSampleRateChange(double rate);

  PXRESULT OnComboSelection(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnButtonClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LComboBox> comboBoxSampleRate;
  RCPtr<LButton> buttons[kRateButtonCount];
  Array<double> rates;
  std::int32_t selectedIndex = 0;
  double currentRate = 0.0;
  // The rate the device reported on its present clock, 0 for none: it is
  // shown over the list's selection, whichever of the two came first.
  double reportedRate = 0.0;
  bool externalClock = false;
  bool followReportedRate = true;
  bool updating = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LSampleRatePanel, "class PX::LSampleRatePanel");
