/*
 * Settles a reported rate, the driver's rate list and the clock source into one shown rate, and
 * turns user picks into notifications. Initialize has to run first, because it binds the children
 * that the setters write to. The setters may then come in either order: a rate that arrives before
 * the list waits in reportedRate until an enabled list follows. A user's pick only notifies the
 * owner; currentRate moves when a setter is called. While the drop-down list is being written,
 * updating mutes its handler.
 */
#include "SampleRatePanel.h"

#include <stdexcept>

#include "Application/FrameworkApp.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "ObjectBase/WrapperStringable.h"
#include "WinUser.h"

namespace PX {

namespace {

constexpr const char* kSampleRatePanelSource = "UI\\Common\\SampleRatePanel";
constexpr const char* kSampleRateInitialize = "PX::LSampleRatePanel::Initialize";
// Runs parallel to kButtonNames: entry i is reported when subscribing to button i fails.
constexpr std::int32_t kButtonLines[LSampleRatePanel::kRateButtonCount] = {45, 52, 59, 66, 73, 80, 87, 94};

WString RateText(double rate) { return WString::DoubleToString(rate, 0); }

}  // namespace

// Shares its index with kButtonNames and buttons, so entry 2 ties 44100.0 to button44100. Rates
// are matched with ==, which works because whole numbers of this size are exact in a double.
const double LSampleRatePanel::kButtonRates[kRateButtonCount] = {8000.0,  22050.0, 44100.0,  48000.0,
                                                                 88200.0, 96000.0, 176400.0, 192000.0};
const char16_t* const LSampleRatePanel::kButtonNames[kRateButtonCount] = {
    u"button8000", u"button22050", u"button44100", u"button48000",
    u"button88200", u"button96000", u"button176400", u"button192000"};

LSampleRatePanel::LSampleRatePanel(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LSampleRatePanel::~LSampleRatePanel() = default;

PXRESULT LSampleRatePanel::Initialize() {
  const PXRESULT result = LPanel::Initialize();
  if (FAILED(result)) return result;
  // The handler has to exist before the Subscribe calls below go through m_handler.
  CreateHandler();
  try {
    comboBoxSampleRate = RCPtr<LComboBox>(dynamic_cast<LComboBox*>(FindChild(u"comboBoxSampleRate")));
    if (comboBoxSampleRate != nullptr) {
      ThrowIfFailed(m_handler->Subscribe(&LSampleRatePanel::OnComboSelection,
                                       RCPtr<LNotificationDistributor>(comboBoxSampleRate.Get()), kNidSelectionChange),
                    {kSampleRateInitialize, kSampleRatePanelSource, 38});
    }
    for (std::uint32_t i = 0; i < kRateButtonCount; ++i) {
      buttons[i] = RCPtr<LButton>(dynamic_cast<LButton*>(FindChild(kButtonNames[i])));
      // A child that is missing or of another type leaves its slot null, so later code tests each
      // slot.
      if (buttons[i] == nullptr) continue;
      buttons[i]->isRadio = true;
      ThrowIfFailed(m_handler->Subscribe(&LSampleRatePanel::OnButtonClick,
                                       RCPtr<LNotificationDistributor>(buttons[i].Get()), kNidLeftClick),
                    {kSampleRateInitialize, kSampleRatePanelSource, kButtonLines[i]});
    }
  } catch (const Exception<std::runtime_error>&) {
    return result;
  }
  return S_OK;
}

bool LSampleRatePanel::HasAnyButton() const {
  for (const RCPtr<LButton>& button : buttons) {
    if (button != nullptr) return true;
  }
  return false;
}

WString LSampleRatePanel::ApplicationString(const char16_t* key) const {
  WString text;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetApplicationStrings() != nullptr) {
    TheFrameworkApp->GetApplicationStrings()->GetString(key, text);
  }
  return text;
}

// The self reference keeps the panel alive until updating is cleared, even if a handler releases
// it during SetText. updating is a plain flag, not a counter: a nested write would clear it too
// early.
void LSampleRatePanel::WriteRateText(double rate) {
  if (comboBoxSampleRate == nullptr) return;
  RCPtr<LSampleRatePanel> self(this);
  updating = true;
  comboBoxSampleRate->SetText(RateText(rate));
  updating = false;
}

// Stores the rate before any check, so it survives the E_NOTIMPL return and the wait for a list.
PXRESULT LSampleRatePanel::SetSampleRate(double rate) {
  currentRate = rate;
  reportedRate = rate;
  if (comboBoxSampleRate == nullptr && !HasAnyButton()) return E_NOTIMPL;
  if (rates.GetCount() == 0) return S_OK;
  // The device's rate is shown on either clock: a choice the device refused
  // gives way to the rate it kept, and can be picked again.
  WriteRateText(rate);
  ShowRateButton(rate);
  return S_OK;
}

void LSampleRatePanel::ShowRateButton(double rate) {
  bool listed = false;
  // A button alone is not enough: with 44100 and 48000 listed, a reported 96000 leaves the buttons
  // as they are.
  for (std::uint32_t i = 0; !listed && i < rates.GetCount(); ++i) listed = rates.GetAt(i) == rate;
  if (!listed) return;
  for (std::uint32_t b = 0; b < kRateButtonCount; ++b) {
    // A radio button's value clears its siblings; no click is sent.
    if (buttons[b] != nullptr && kButtonRates[b] == rate) buttons[b]->SetValue(1.0);
  }
}

// Without buttons, an external clock makes the panel follow reported rates, and the display is
// left alone here. Otherwise a reported rate wins over the list's selection. With 44100 and 48000
// listed, index 1 selected and 44100 reported externally, going back to the internal clock zeroes
// reportedRate and shows 48000.
void LSampleRatePanel::SetExternalClock(bool external) {
  // A rate reported on an external clock is not the internal one's.
  if (externalClock && !external) reportedRate = 0.0;
  externalClock = external;
  followReportedRate = external && !HasAnyButton();
  if (followReportedRate) return;
  if (reportedRate != 0.0) {
    currentRate = reportedRate;
    WriteRateText(currentRate);
  } else if (selectedIndex >= 0 && static_cast<std::uint32_t>(selectedIndex) < rates.GetCount()) {
    currentRate = rates.GetAt(static_cast<std::uint32_t>(selectedIndex));
    WriteRateText(currentRate);
  }
}

// Takes over the list, settles currentRate, then updates the drop-down list and the buttons.
// S_FALSE does not mean that nothing was drawn: the text is also rewritten when only currentRate
// moved.
PXRESULT LSampleRatePanel::SetSampleRateList(const Array<double>& list, std::int32_t index, bool enable) {
  // The index is checked for its sign too: a negative one would read before
  // the list.
  if (list.GetCount() == 0 || index < 0 || static_cast<std::uint32_t>(index) >= list.GetCount()) return E_INVALIDARG;
  if (comboBoxSampleRate == nullptr && !HasAnyButton()) return E_NOTIMPL;
  RCPtr<LSampleRatePanel> self(this);
  // Comparing the counts first keeps rates.GetAt(i) inside the old list.
  bool listChanged = list.GetCount() != rates.GetCount();
  for (std::uint32_t i = 0; !listChanged && i < list.GetCount(); ++i) listChanged = list.GetAt(i) != rates.GetAt(i);
  rates = list;
  const bool selectionChanged = index != selectedIndex || listChanged;
  selectedIndex = index;
  // Kept to detect a moved rate. A following panel holds on to a nonzero currentRate unless a
  // report replaces it; the initial 0.0 lets the first list supply one.
  const double shownRate = currentRate;
  // A list that holds the driver at a rate (no choice) names the device's
  // rate itself; otherwise its selection gives way to a rate reported.
  if (enable && reportedRate != 0.0) {
    currentRate = reportedRate;
  } else if (!followReportedRate || currentRate == 0.0) {
    currentRate = rates.GetAt(static_cast<std::uint32_t>(index));
  }
  if (comboBoxSampleRate != nullptr) {
    if (listChanged) {
      updating = true;
      // The selection is dropped before the items are, so no index is left pointing into an
      // emptied list box.
      comboBoxSampleRate->SetSelectedIndex(-1);
      if (comboBoxSampleRate->GetListBox() != nullptr) comboBoxSampleRate->GetListBox()->RemoveAllItems();
      comboBoxSampleRate->SetItemCount(static_cast<std::int32_t>(rates.GetCount()));
      for (std::uint32_t i = 0; i < rates.GetCount(); ++i) {
        comboBoxSampleRate->SetItemData(static_cast<std::int32_t>(i),
                                        LWrapperStringable<>::CreateAsTaggable(RateText(rates.GetAt(i))));
      }
      updating = false;
    }
    if (selectionChanged || currentRate != shownRate) {
      updating = true;
      // Index first, then text, since the two can differ: with 44100 and 48000 listed, index 0 and
      // 48000 reported on an enabled list, item 0 is selected but the text reads 48000.
      comboBoxSampleRate->SetSelectedIndex(selectedIndex);
      comboBoxSampleRate->SetText(RateText(currentRate));
      updating = false;
    }
    comboBoxSampleRate->SetEnabled(enable);
  }
  if (HasAnyButton()) {
    // This switches on the button of the list's index; a reported rate then overrides it.
    UpdateRateButtons(!enable);
    if (enable && reportedRate != 0.0) ShowRateButton(reportedRate);
  }
  return listChanged || selectionChanged ? S_OK : S_FALSE;
}

// Disables every button, then enables those the list names, or only the selected one when locked.
// The self reference holds the panel through the message boxes.
void LSampleRatePanel::UpdateRateButtons(bool locked) {
  RCPtr<LSampleRatePanel> self(this);
  for (const RCPtr<LButton>& button : buttons) {
    if (button != nullptr) button->SetEnabled(false);
  }
  // A copy: a message box runs a modal loop, in which the list may change.
  const Array<double> shown = rates;
  const std::int32_t selected = selectedIndex;
  for (std::uint32_t i = 0; i < shown.GetCount(); ++i) {
    const double rate = shown.GetAt(i);
    RCPtr<LButton> button;
    for (std::uint32_t b = 0; b < kRateButtonCount; ++b) {
      if (kButtonRates[b] == rate) button = buttons[b];
    }
    if (button != nullptr) {
      const bool isSelected = static_cast<std::int32_t>(i) == selected;
      button->SetEnabled(!locked || isSelected);
      if (isSelected) {
        button->SetValue(1.0);
        // Focus moves only if the panel already has it, so a refresh takes none from other
        // controls.
        if (ContainsFocus()) button->MoveFocus(1);
      }
      continue;
    }
    // Reached when the rate matches no entry of kButtonRates or when its button is absent.
    if (TheFrameworkApp == nullptr) continue;
    const WString text = ApplicationString(u"SAMPLE_RATE_NOT_SUPPORTED_MESSAGE_SEGMENT_1") + WString(u" ") +
                         WString::DoubleToString(rate, -1) + WString(u" ") +
                         ApplicationString(u"SAMPLE_RATE_NOT_SUPPORTED_MESSAGE_SEGMENT_2");
    TheFrameworkApp->ShowMessageBox(text, ApplicationString(u"SAMPLE_RATE_NOT_SUPPORTED_TITLE"), MB_ICONERROR);
  }
}

PXRESULT LSampleRatePanel::SendSampleRateChange(double rate) {
  RCPtr<LHolder<double>> holder(new LHolder<double>);
  holder->SetValue(rate);
  return Notify(LNotification::Create(kNidSampleRateChange, RCPtr<LRefCountedObject>(holder)));
}

PXRESULT LSampleRatePanel::OnComboSelection(const RCPtr<LNotificationDistributor>& source,
                                            const RCPtr<LNotification>&) {
  if (updating || comboBoxSampleRate == nullptr ||
      source.Get() != static_cast<LNotificationDistributor*>(comboBoxSampleRate.Get())) {
    return 1;
  }
  const std::int32_t index = comboBoxSampleRate->GetSelectedIndex();
  // An index of -1, no selection, sends nothing.
  if (index >= 0 && static_cast<std::uint32_t>(index) < rates.GetCount()) {
    SendSampleRateChange(rates.GetAt(static_cast<std::uint32_t>(index)));
  }
  return 1;
}

PXRESULT LSampleRatePanel::OnButtonClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>&) {
  for (std::uint32_t i = 0; i < kRateButtonCount; ++i) {
    if (buttons[i] != nullptr && source.Get() == static_cast<LNotificationDistributor*>(buttons[i].Get())) {
      SendSampleRateChange(kButtonRates[i]);
      break;
    }
  }
  return 1;
}

// Drops the child references before the base releases its own; SetSampleRate then returns
// E_NOTIMPL.
PXRESULT LSampleRatePanel::ReleaseCircularReferences() {
  comboBoxSampleRate = nullptr;
  for (RCPtr<LButton>& button : buttons) button = nullptr;
  return LPanel::ReleaseCircularReferences();
}

}  // namespace PX
