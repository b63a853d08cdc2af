#include "DriverStandardPropertiesPanel.h"

#include <cstring>
#include <stdexcept>

#include "Application.h"
#include "Application/ApplicationNotificationCenter.h"
#include "BufferSizePanel.h"
#include "Controls/ComboBox.h"
#include "Controls/Label.h"
#include "DeviceParameters.h"
#include "MainControl.h"
#include "ObjectBase/WrapperStringable.h"
#include "RootModuleEngine.h"
#include "SampleRatePanel.h"

namespace PX {

namespace {

// Posted to the application centre by the panel to itself: the latencies
// are read once the values delivered with the one that asked are applied.
constexpr char16_t kNidLatenciesDue[] = u"NID_DRIVER_PANEL_LATENCIES_DUE";

constexpr const char* kPropertiesPanelSource = "UI\\Common\\DriverStandardPropertiesPanel";
constexpr const char* kPropertiesInitialize = "PX::LDriverStandardPropertiesPanel::Initialize";
// The module's first id from the root's: its ids are F + 2 ... F + 8.
constexpr std::int32_t kModuleOffset = FirstParamOf(ParamOwner::DriverStandardProperties);
// The panel's offsets are those of the parameter table.
constexpr bool OffsetsFollowTheParameterTable() {
  using P = LDriverStandardPropertiesPanel;
  return kModuleOffset + P::kBufferSize == kBufferSizeId && kModuleOffset + P::kBufferSizeRange == kBufferSizeRangeId &&
         kModuleOffset + P::kSampleRate == kSampleRateId && kModuleOffset + P::kSampleRateList == kSampleRateListId &&
         kModuleOffset + P::kClockSource == kClockSourceId &&
         kModuleOffset + P::kClockSourceList == kClockSourceListId &&
         kModuleOffset + P::kClockStatus == kClockStatusId &&
         P::kParamCount == ParamCountOf(ParamOwner::DriverStandardProperties);
}
static_assert(OffsetsFollowTheParameterTable());

// The name of each kind of clock, as the application's string table has it.
struct ClockSourceName {
  DeviceValue::ClockSourceType type;
  const char16_t* stringId;
};

constexpr ClockSourceName kClockSourceNames[] = {
    {DeviceValue::kInternal, u"CLOCK_SOURCE_INTERNAL"},   {DeviceValue::kSpdifCoaxial, u"CLOCK_SOURCE_SPDIF"},
    {DeviceValue::kSpdifOptical, u"CLOCK_SOURCE_SPDIF"},  {DeviceValue::kWordClock, u"CLOCK_SOURCE_WORDCLOCK"},
    {DeviceValue::kAdatOptical, u"CLOCK_SOURCE_ADAT"},    {DeviceValue::kAdat, u"CLOCK_SOURCE_ADAT"},
    {DeviceValue::kAes, u"CLOCK_SOURCE_AES"},
};

const ClockSourceName* FindClockSourceName(std::int32_t type) {
  for (const ClockSourceName& name : kClockSourceNames) {
    if (name.type == type) return &name;
  }
  return nullptr;
}

WString ApplicationString(const char16_t* key) {
  WString text;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetApplicationStrings() != nullptr) {
    TheFrameworkApp->GetApplicationStrings()->GetString(key, text);
  }
  return text;
}

LRootModuleEngine* Engine() {
  auto* app = dynamic_cast<LApplication*>(TheFrameworkApp);
  return app != nullptr ? app->GetRootModuleEngine().Get() : nullptr;
}

// Record index of a packed list, or an empty value when it does not read.
Variant Record(const Variant& list, std::uint32_t index) {
  Variant item;
  list.GetArrayItem(index, item);
  return item;
}

template <class T>
RCPtr<T> FindRequired(LControl& panel, const char16_t* name, const char* label, int line) {
  RCPtr<T> child(dynamic_cast<T*>(panel.FindChild(name)));
  if (child == nullptr) {
    ThrowNullPointer(std::string("LDriverStandardPropertiesPanel couldn't find ") + label,
                     {kPropertiesInitialize, kPropertiesPanelSource, line});
  }
  return child;
}

// Marks the clock drop-down's selection as the panel's own for a scope,
// giving the outer mark back on every way out.
class ClockSelectionGuard {
 public:
  explicit ClockSelectionGuard(bool& mark) : m_mark(mark), m_outer(mark) { m_mark = true; }
  ~ClockSelectionGuard() { m_mark = m_outer; }
  ClockSelectionGuard(const ClockSelectionGuard&) = delete;
  ClockSelectionGuard& operator=(const ClockSelectionGuard&) = delete;

 private:
  bool& m_mark;
  bool m_outer;
};

void Show(const RCPtr<LLabel>& label, bool visible) {
  if (label != nullptr) label->SetVisible(visible);
}

}  // namespace

LDriverStandardPropertiesPanel::LDriverStandardPropertiesPanel(const RCPtr<LControl>& parent, const WString& name)
    : Level(parent, name), IDriverStandardProperties(kParamCount) {}

LDriverStandardPropertiesPanel::~LDriverStandardPropertiesPanel() = default;

PXRESULT LDriverStandardPropertiesPanel::Initialize() {
  PXRESULT result = LPanel::Initialize();
  if (SUCCEEDED(result)) {
    CreateHandler();
    try {
      FindChildren();
      ThrowIfFailed(m_handler->Subscribe(&LDriverStandardPropertiesPanel::OnBufferSizeChange,
                                         RCPtr<LNotificationDistributor>(m_panelBufferSize.Get()),
                                         u"NID_BUFFER_SIZE_CHANGE"),
                    {kPropertiesInitialize, kPropertiesPanelSource, 77});
      ThrowIfFailed(m_handler->Subscribe(&LDriverStandardPropertiesPanel::OnSampleRateChange,
                                         RCPtr<LNotificationDistributor>(m_panelSampleRate.Get()),
                                         u"NID_SAMPLE_RATE_CHANGE"),
                    {kPropertiesInitialize, kPropertiesPanelSource, 78});
      ThrowIfFailed(m_handler->Subscribe(&LDriverStandardPropertiesPanel::OnClockSourceSelection,
                                         RCPtr<LNotificationDistributor>(m_comboBoxClockSource.Get()),
                                         u"NID_SELECTION_CHANGE"),
                    {kPropertiesInitialize, kPropertiesPanelSource, 79});
      // Without it the latencies are read at once, value by value.
      m_latenciesDeferred = SUCCEEDED(m_handler->Subscribe(
          &LDriverStandardPropertiesPanel::OnLatenciesDue,
          RCPtr<LNotificationDistributor>(GetApplicationNotificationCenter().Get()), kNidLatenciesDue));
      result = S_OK;
    } catch (const Exception<std::runtime_error>&) {
      // A skin without one of the panel's children: the later ones stay unset.
    }
  }
  // Filled from the device's latencies, never shown.
  for (const RCPtr<LLabel>* label : {&m_labelInputLatencyLabel, &m_labelInputLatency, &m_labelOutputLatencyLabel,
                                     &m_labelOutputLatency, &m_labelRoundTripLatencyLabel, &m_labelRoundTripLatency}) {
    Show(*label, false);
  }
  return result;
}

void LDriverStandardPropertiesPanel::FindChildren() {
  m_comboBoxClockSource = FindRequired<LComboBox>(*this, u"comboBoxClockSource", "comboBoxClockSource", 41);
  m_panelBufferSize = FindRequired<LBufferSizePanel>(*this, u"panelBufferSize", "panelBufferSize", 44);
  m_panelSampleRate = FindRequired<LSampleRatePanel>(*this, u"panelSampleRate", "panelSampleRate", 47);
  m_labelBufferInfo = FindRequired<LLabel>(*this, u"labelBufferInfo", "labelBufferInfo", 50);
  m_labelClockExternalAbsent = FindRequired<LLabel>(*this, u"labelClockExternalAbsent", "labelClockExternalAbsent", 53);
  m_labelClockRateMismatch = FindRequired<LLabel>(*this, u"labelClockRateMismatch", "labelClockRateMismatch", 56);
  m_labelInputLatencyLabel = FindRequired<LLabel>(*this, u"labelInputLatencyLabel", "labelInputLatencyLabel", 59);
  m_labelInputLatency = FindRequired<LLabel>(*this, u"labelInputLatency", "labelInputLatency", 62);
  m_labelOutputLatencyLabel = FindRequired<LLabel>(*this, u"labelOutputLatencyLabel", "labelOutputLatencyLabel", 65);
  m_labelOutputLatency = FindRequired<LLabel>(*this, u"labelOutputLatency", "labelOutputLatency", 68);
  m_labelRoundTripLatencyLabel =
      FindRequired<LLabel>(*this, u"labelRoundTripLatencyLabel", "labelRoundTripLatencyLabel", 71);
  m_labelRoundTripLatency = FindRequired<LLabel>(*this, u"labelRoundTripLatency", "labelRoundTripLatency", 74);
}

PXRESULT LDriverStandardPropertiesPanel::OnLayout() {
  // The clock status the engine has now (nothing reported reads as 0).
  Variant status;
  if (LRootModuleEngine* engine = Engine()) {
    engine->GetParamValue(ParamDescriptor(engine->GetFirstParamID() + kModuleOffset + kClockStatus), status);
  }
  SetClockStatus(status.GetInt32());
  Show(m_labelBufferInfo, true);
  return S_OK;
}

std::int32_t LDriverStandardPropertiesPanel::SetParamValueLocal(const ParamDescriptor& descriptor,
                                                                const Variant& value, bool) {
  switch (descriptor.id - GetFirstParamID()) {
    case kBufferSize: {
      // Held as the device's size: each range accepted later shows it again,
      // so that a size reported before its range is not read against an
      // older one.
      m_pendingBufferSize = value.GetInt32();
      if (m_bufferRangeKnown) ShowBufferSize();
      if (m_panelSampleRate != nullptr && m_panelSampleRate->GetSampleRate() != 0) UpdateLatencyLabels();
      break;
    }
    case kBufferSizeRange:
      if (m_panelBufferSize != nullptr && m_panelBufferSize->SetRange(value) >= 0) {
        m_bufferRangeKnown = true;
        ShowBufferSize();
      }
      break;
    case kSampleRate: {
      const double rate = value.GetDouble();
      if (m_panelSampleRate != nullptr) m_panelSampleRate->SetSampleRate(rate);
      UpdateLatencyLabels();
      // Every rate the device reports, to whoever subscribed at the panel.
      RCPtr<LHolder<double>> holder(new LHolder<double>);
      holder->SetValue(rate);
      Notify(LNotification::Create(kNidSampleRateChanged, RCPtr<LRefCountedObject>(holder.Get())));
      break;
    }
    case kSampleRateList:
      SetSampleRateList(value);
      break;
    case kClockSource:
      // Held as the device's clock, like the size above.
      m_pendingClockSource = value.GetInt32();
      if (m_clockListKnown) SelectClockSource(m_pendingClockSource);
      break;
    case kClockSourceList:
      if (SetClockSourceList(value) >= 0) m_clockListKnown = true;
      // The device's clock on the new items: its place may hold another
      // item, or another kind of clock, than before.
      if (m_clockListKnown) SelectClockSource(m_pendingClockSource);
      break;
    case kClockStatus:
      SetClockStatus(value.GetInt32());
      break;
    default:
      ThrowError<std::logic_error>(
          {"PX::LDriverStandardPropertiesPanel::SetParamValueLocal", kPropertiesPanelSource, 320});
  }
  return 0;
}

void LDriverStandardPropertiesPanel::ShowBufferSize() {
  if (m_panelBufferSize == nullptr || m_pendingBufferSize <= 0) return;
  const auto size = static_cast<std::uint32_t>(m_pendingBufferSize);
  // The list names only the sizes of its series: another one (a range
  // narrowed under the size) is shown as no choice, not as a neighbour the
  // device never said.
  if (!m_panelBufferSize->IsLinearMode() && m_panelBufferSize->IndexToSize(m_panelBufferSize->SizeToIndex(size)) != size) {
    m_panelBufferSize->ShowNoSize();
    return;
  }
  m_panelBufferSize->SetBufferSize(size);
}

void LDriverStandardPropertiesPanel::SetSampleRateList(const Variant& list) {
  // {A, B, rate 0, rate 1, ...}: a B that names a rate is the rate the
  // driver is held at, and the user has no choice; otherwise A is selected.
  const std::uint32_t count = list.GetArrayCount();
  if (count <= 2 || m_panelSampleRate == nullptr) return;
  Array<double> rates;
  for (std::uint32_t i = 2; i < count; ++i) rates.AddItem(Record(list, i).GetDouble());
  const std::int32_t a = Record(list, 0).GetInt32();
  const std::int32_t b = Record(list, 1).GetInt32();
  if (static_cast<std::uint32_t>(b) < count - 2) {
    m_panelSampleRate->SetSampleRateList(rates, b, false);
  } else {
    m_panelSampleRate->SetSampleRateList(rates, a, true);
  }
}

PXRESULT LDriverStandardPropertiesPanel::SetClockSourceList(const Variant& list) {
  if (m_comboBoxClockSource == nullptr) return E_FAIL;
  // A shorter list clears the selection; nothing of that is the user's.
  const ClockSelectionGuard guard(m_selectingClock);
  const std::uint32_t count = list.GetType() == Variant::kPackedList ? list.GetArrayCount() : 0;
  m_comboBoxClockSource->SetItemCount(static_cast<std::int32_t>(count));
  m_clockSourceTypes.RemoveAll();
  for (std::uint32_t i = 0; i < count; ++i) {
    // One {type, index} record per clock; the index is the device's own.
    const Variant instance = Record(list, i);
    const std::int32_t type = Record(instance, 0).GetInt32();
    const ClockSourceName* name = FindClockSourceName(type);
    if (name == nullptr) {
      // The list ends here: the items from this one on have no name (the
      // list box keeps the items of an earlier list in their places).
      for (std::uint32_t rest = i; rest < count; ++rest) {
        m_comboBoxClockSource->SetItemData(static_cast<std::int32_t>(rest),
                                           LWrapperStringable<>::CreateAsTaggable(WString()));
      }
      return E_FAIL;
    }
    m_comboBoxClockSource->SetItemData(static_cast<std::int32_t>(i),
                                       LWrapperStringable<>::CreateAsTaggable(ApplicationString(name->stringId)));
    m_clockSourceTypes.AddItem(name->type);
  }
  return S_OK;
}

void LDriverStandardPropertiesPanel::SelectClockSource(std::int32_t index) {
  if (m_comboBoxClockSource == nullptr || m_comboBoxClockSource->GetListBox() == nullptr) return;
  {
    // The device's selection, shown: not a choice of the user's to send.
    const ClockSelectionGuard guard(m_selectingClock);
    if (index >= 0 && index < m_comboBoxClockSource->GetItemCount()) {
      m_comboBoxClockSource->SetSelectedIndex(index);
    } else if (m_comboBoxClockSource->GetSelectedIndex() < 0) {
      // The device may report any index, -1 among them: one the list does
      // not have keeps the selection. Where a new list lost it, nothing is
      // chosen, and no other clock's name stays shown (a blank item of a
      // kind without a name may take the empty text: not chosen either).
      m_comboBoxClockSource->SetText(WString());
      m_comboBoxClockSource->SetSelectedIndex(-1);
    }
  }
  if (m_panelSampleRate == nullptr) return;
  // The rate is the user's to choose on the internal clock only; on any
  // other, one of no known kind or none, it is the device's to report.
  const bool internal = InternalClockSelected();
  m_panelSampleRate->SetExternalClock(!internal);
  m_panelSampleRate->SetEnabled(internal && m_attached);
}

bool LDriverStandardPropertiesPanel::InternalClockSelected() const {
  // An item after a kind of clock without a name has no known kind.
  const std::int32_t selected = m_comboBoxClockSource != nullptr ? m_comboBoxClockSource->GetSelectedIndex() : -1;
  return selected >= 0 && static_cast<std::uint32_t>(selected) < m_clockSourceTypes.GetCount() &&
         m_clockSourceTypes.GetAt(static_cast<std::uint32_t>(selected)) == DeviceValue::kInternal;
}

void LDriverStandardPropertiesPanel::SetAttached(bool attached) {
  m_attached = attached;
  if (m_clockListKnown && m_panelSampleRate != nullptr) m_panelSampleRate->SetEnabled(InternalClockSelected() && attached);
  if (m_comboBoxClockSource != nullptr) m_comboBoxClockSource->SetEnabled(attached);
  UpdateLatencyLabels();
}

void LDriverStandardPropertiesPanel::SetClockStatus(std::int32_t status) {
  switch (status) {
    case 0:  // external clock absent
      Show(m_labelClockExternalAbsent, true);
      Show(m_labelClockRateMismatch, false);
      break;
    case 1:  // locked
      Show(m_labelClockExternalAbsent, false);
      Show(m_labelClockRateMismatch, false);
      break;
    case 2:  // external rate mismatch
      Show(m_labelClockExternalAbsent, false);
      Show(m_labelClockRateMismatch, true);
      break;
    default: break;
  }
}

void LDriverStandardPropertiesPanel::UpdateLatencyLabels() {
  // Unplugged, nothing is read: the zeros show at once.
  if (!m_attached || !m_latenciesDeferred) {
    ShowLatencies();
    return;
  }
  // The read is a call to the service on this thread: made once after the
  // values that came together, however many of them asked for it.
  if (m_latenciesDue) return;
  m_latenciesDue = true;
  const RCPtr<LNotificationCenter> center = GetApplicationNotificationCenter();
  if (center == nullptr || FAILED(center->PostNotification(kNidLatenciesDue))) {
    m_latenciesDue = false;
    ShowLatencies();
  }
}

PXRESULT LDriverStandardPropertiesPanel::OnLatenciesDue(const RCPtr<LNotificationDistributor>&,
                                                        const RCPtr<LNotification>&) {
  if (m_latenciesDue) {
    m_latenciesDue = false;
    ShowLatencies();
  }
  return 1;
}

void LDriverStandardPropertiesPanel::ShowLatencies() {
  std::int32_t latencies[2] = {0, 0};  // input, output, in samples
  if (m_attached) {
    Variant value;
    LRootModuleEngine* engine = Engine();
    if (engine != nullptr && SUCCEEDED(engine->GetParamValue(ParamDescriptor(kLatenciesId), value)) &&
        value.GetType() == Variant::kBytes && value.GetSize() == sizeof latencies) {
      std::uint32_t size = 0;
      std::memcpy(latencies, value.GetData(size), sizeof latencies);
    }
  }
  const double input = latencies[0];
  const double output = latencies[1];
  if (m_labelInputLatency != nullptr) m_labelInputLatency->SetText(WString::DoubleToString(input, 0));
  if (m_labelOutputLatency != nullptr) m_labelOutputLatency->SetText(WString::DoubleToString(output, 0));
  if (m_labelRoundTripLatency != nullptr) m_labelRoundTripLatency->SetText(WString::DoubleToString(input + output, 0));
}

void LDriverStandardPropertiesPanel::SendChange(std::int32_t offset, const Variant& value) {
  auto* main = dynamic_cast<LMainControl*>(GetTopLevelControl());
  if (main == nullptr) return;
  main->ParamChanged(ParamDescriptor(main->GetFirstParamID() + kModuleOffset + offset), value);
}

PXRESULT LDriverStandardPropertiesPanel::OnBufferSizeChange(const RCPtr<LNotificationDistributor>&,
                                                            const RCPtr<LNotification>& notification) {
  Variant value;
  if (const auto* size = dynamic_cast<const LHolder<long int>*>(notification->GetParameter().Get())) {
    value.SetInt32(static_cast<std::int32_t>(size->GetValue()));
  }
  SendChange(kBufferSize, value);
  return 1;
}

PXRESULT LDriverStandardPropertiesPanel::OnSampleRateChange(const RCPtr<LNotificationDistributor>&,
                                                            const RCPtr<LNotification>& notification) {
  Variant value;
  if (const auto* rate = dynamic_cast<const LHolder<double>*>(notification->GetParameter().Get())) {
    value.SetDouble(rate->GetValue());
  }
  SendChange(kSampleRate, value);
  return 1;
}

PXRESULT LDriverStandardPropertiesPanel::OnClockSourceSelection(const RCPtr<LNotificationDistributor>&,
                                                                const RCPtr<LNotification>&) {
  // Only the user's pick leaves; the panel's own selections stay here.
  if (m_selectingClock) return 1;
  Variant value;
  value.SetInt32(m_comboBoxClockSource != nullptr ? m_comboBoxClockSource->GetSelectedIndex() : -1);
  SendChange(kClockSource, value);
  return 1;
}

PXRESULT LDriverStandardPropertiesPanel::ReleaseCircularReferences() {
  m_comboBoxClockSource = nullptr;
  m_labelBufferInfo = nullptr;
  m_labelClockExternalAbsent = nullptr;
  m_labelClockRateMismatch = nullptr;
  m_labelInputLatencyLabel = nullptr;
  m_labelInputLatency = nullptr;
  m_labelOutputLatencyLabel = nullptr;
  m_labelOutputLatency = nullptr;
  m_labelRoundTripLatencyLabel = nullptr;
  m_labelRoundTripLatency = nullptr;
  m_panelSampleRate = nullptr;
  m_panelBufferSize = nullptr;
  return LPanel::ReleaseCircularReferences();
}

}  // namespace PX
