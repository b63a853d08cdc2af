// The driver standard properties panel ("panelDriverStandardProperties",
// class "ControlPanel.Panel.DriverStandardProperties"): the buffer size, the
// sample rate and the clock source, with the clock's status and the
// latencies. It holds the buffer-size panel, the sample-rate panel, the
// clock-source drop-down list and the labels.
//
// As a parameter module it owns the seven ids F + 2 ... F + 8 of the panel's
// mirror tree (F: the root's first id):
//
//   offset  id      parameter             value
//   0       F + 2   buffer size           int32, samples
//   1       F + 3   buffer-size range     packed list {int32 min, int32 max, int32 step}; step -1: powers of two
//   2       F + 4   sample rate           double, Hz
//   3       F + 5   sample-rate list      packed list {int32 A, int32 B, double rate...}
//   4       F + 6   selected clock source int32 index into the clock-source list
//   5       F + 7   clock-source list     packed list of packed lists {int32 type, int32 index}
//   6       F + 8   clock status          int32: 0 external clock absent, 1 locked, 2 rate mismatch
//
// Device to screen: the main control hands every received value to
// SetParamValueLocal. The panel holds the device's last buffer size and
// clock source, and shows them again against every range or list it
// accepts: a value that comes before its range or list (in one report, or
// the device's first values after the engine's defaults) is never read
// against an older one. Screen to device: the child panels' choices and
// the user's pick in the clock list leave through the main control's
// ParamChanged as F + 2, F + 4 and F + 6; a selection the panel makes
// itself for the device is never sent, and the main control drops the
// echo of the value it is applying.
//
// The six latency labels are filled from the device's latencies (-244) but
// stay hidden. Reading them is a call to the device service on the UI
// thread: a size, rate or attached state asks for it, and the read is made
// once, at the next pass of the application centre, for all the values
// that asked before it.
//
//   panel->SetParamValueLocal(ParamDescriptor(f + 2), size, true);    // held for the range
//   panel->SetParamValueLocal(ParamDescriptor(f + 3), range, true);   // the size shows in it
//   panel->SetAttached(true);                                          // clock list enabled
//
// All twelve children are required: the first one missing stops the
// look-ups, and everything leaves the children it did not find alone.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Panel.h"
#include "DriverStandardProperties.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LBufferSizePanel;
class LComboBox;
class LLabel;
class LSampleRatePanel;

// Sent by the panel, synchronously, with an LHolder<double> of the rate in
// Hz, for every sample rate the device reports.
inline constexpr char16_t kNidSampleRateChanged[] = u"NID_SAMPLE_RATE_CHANGED";

class LDriverStandardPropertiesPanel : public LNotificationLevel<LDriverStandardPropertiesPanel, LPanel, HearsAlways>, public IDriverStandardProperties {
 public:
  // Parameters by offset from the module's first id.
  enum Offset : std::int32_t {
    kBufferSize = 0,
    kBufferSizeRange = 1,
    kSampleRate = 2,
    kSampleRateList = 3,
    kClockSource = 4,
    kClockSourceList = 5,
    kClockStatus = 6,
    kParamCount = 7,
  };

  LDriverStandardPropertiesPanel(const RCPtr<LControl>& parent, const WString& name);
  ~LDriverStandardPropertiesPanel() override;

  // Finds the children and subscribes to them; the base's result, or 0
  // when every child was found. The latency labels end hidden.
  PXRESULT Initialize() override;
  // The clock status as the engine has it now, and the buffer information
  // shown. 0.
  PXRESULT OnLayout() override;
  PXRESULT ReleaseCircularReferences() override;

  // One value reported by the device, for an id of this module; 0. An id
  // outside F + 2 ... F + 8 is a logic error. The flag is not used. A
  // sample rate is also sent on as kNidSampleRateChanged.
  std::int32_t SetParamValueLocal(const ParamDescriptor& descriptor, const Variant& value, bool fromDevice) override;

  // The hardware-attached state, from the device view: the clock list and
  // the sample-rate panel are usable only while attached.
  void SetAttached(bool attached);
  bool IsAttached() const { return m_attached; }

  // Whether the application may end now: always.
  bool CanExit() const { return true; }

  LComboBox* GetClockSourceComboBox() const { return m_comboBoxClockSource.Get(); }
  LBufferSizePanel* GetBufferSizePanel() const { return m_panelBufferSize.Get(); }
  LSampleRatePanel* GetSampleRatePanel() const { return m_panelSampleRate.Get(); }
  LLabel* GetBufferInfoLabel() const { return m_labelBufferInfo.Get(); }
  LLabel* GetClockExternalAbsentLabel() const { return m_labelClockExternalAbsent.Get(); }
  LLabel* GetClockRateMismatchLabel() const { return m_labelClockRateMismatch.Get(); }
  LLabel* GetInputLatencyLabel() const { return m_labelInputLatency.Get(); }
  LLabel* GetOutputLatencyLabel() const { return m_labelOutputLatency.Get(); }
  LLabel* GetRoundTripLatencyLabel() const { return m_labelRoundTripLatency.Get(); }
  // The kind of each clock the list shows, in list order.
  const Array<DeviceValue::ClockSourceType>& GetClockSourceTypes() const { return m_clockSourceTypes; }
  bool IsBufferRangeKnown() const { return m_bufferRangeKnown; }
  bool IsClockListKnown() const { return m_clockListKnown; }

 private:
  void FindChildren();
  // Selects clock i of the list, sending nothing, and lets the sample-rate
  // panel follow the kind of the clock selected; an index the list does not
  // have keeps the selection, or leaves none chosen where the list lost it.
  void SelectClockSource(std::int32_t index);
  // Whether the clock selected is the internal one (none chosen, or one of
  // no known kind, is not).
  bool InternalClockSelected() const;
  // The device's size against the range known, sending nothing: nothing
  // chosen when it is none of a series of powers of two.
  void ShowBufferSize();
  // Fills the clock list from a packed list of {type, index} records: 0, or
  // E_FAIL at the first kind of clock this panel has no name for.
  PXRESULT SetClockSourceList(const Variant& list);
  void SetClockStatus(std::int32_t status);
  void SetSampleRateList(const Variant& list);
  // Asks for the latencies to be read and shown (at once when unplugged).
  void UpdateLatencyLabels();
  // Reads them through the engine (while attached) and fills the labels.
  void ShowLatencies();
  PXRESULT OnLatenciesDue(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  // Hands a change the user made to the main control above.
  void SendChange(std::int32_t offset, const Variant& value);

  PXRESULT OnBufferSizeChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnSampleRateChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnClockSourceSelection(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification);

  RCPtr<LComboBox> m_comboBoxClockSource;
  RCPtr<LLabel> m_labelBufferInfo;
  RCPtr<LLabel> m_labelClockExternalAbsent;
  RCPtr<LLabel> m_labelClockRateMismatch;
  RCPtr<LLabel> m_labelInputLatencyLabel;
  RCPtr<LLabel> m_labelInputLatency;
  RCPtr<LLabel> m_labelOutputLatencyLabel;
  RCPtr<LLabel> m_labelOutputLatency;
  RCPtr<LLabel> m_labelRoundTripLatencyLabel;
  RCPtr<LLabel> m_labelRoundTripLatency;
  RCPtr<LSampleRatePanel> m_panelSampleRate;
  RCPtr<LBufferSizePanel> m_panelBufferSize;
  // The device's last size and clock, shown again against each new range
  // and list.
  std::int32_t m_pendingBufferSize = 0;
  bool m_bufferRangeKnown = false;
  std::int32_t m_pendingClockSource = -1;
  bool m_clockListKnown = false;
  // Set while the panel itself moves the clock list's selection.
  bool m_selectingClock = false;
  bool m_attached = false;
  // Whether the latency read waits for the centre's next pass, and whether
  // one is asked for.
  bool m_latenciesDeferred = false;
  bool m_latenciesDue = false;
  Array<DeviceValue::ClockSourceType> m_clockSourceTypes;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDriverStandardPropertiesPanel, "class PX::LDriverStandardPropertiesPanel");
