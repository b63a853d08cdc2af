/*
 * Turns an allowed minimum, maximum and step into an indexed series of buffer sizes, and keeps a
 * drop-down list or a slider with two buttons in step with the chosen index. SetRange stores the
 * range; from then on CountSizes, IndexToSize and SizeToIndex compute sizes on demand, so
 * currentIndex and sizeCount only make sense together with the stored range. SetRange and
 * SetBufferSize end in ShowSilently, which lowers notifyEnabled while the controls move. User
 * actions arrive in the handlers, which update currentIndex and call ShowIndex; the list and
 * slider handlers then send the size. Initialize has to run first, since it finds the controls,
 * subscribes the handlers and raises notifyEnabled.
 */
#include "BufferSizePanel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "Controls/Label.h"
#include "Controls/Slider.h"
#include "Controls/StandardControlIds.h"
#include "Notification/NotificationParams.h"
#include "ObjectBase/WrapperStringable.h"

namespace PX {

namespace {

constexpr const char* kBufferSizePanelSource = "UI\\Common\\BufferSizePanel";
constexpr const char* kBufferSizeInitialize = "PX::LBufferSizePanel::Initialize";

template <class T>
RCPtr<T> FindTyped(LControl& parent, const char16_t* name, const char* missing, std::int32_t line) {
  // The cast also gives null for a child of another class, so a control of the wrong type is
  // reported as missing too.
  RCPtr<T> child(dynamic_cast<T*>(parent.FindChild(name)));
  if (child == nullptr) ThrowNullPointer(missing, {kBufferSizeInitialize, kBufferSizePanelSource, line});
  return child;
}

// Repeats after 0.3 s and then every 0.25 s while held.
void MakeAutoRepeat(LButton& button) {
  // OnIncrement and OnDecrement are subscribed to the auto-repeat notification only, so the
  // buttons depend on this setting.
  button.SetAutoRepeat(true);
  button.repeatInterval = 0.25;
  button.repeatDelay = 0.3;
}

// ceil(a / b) for b > 0.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The smallest k with value x 2^k >= target, for value > 0 (at most 32).
std::uint32_t DoublingsToReach(std::uint64_t value, std::uint64_t target) {
  std::uint32_t k = 0;
  while (value < target) {
    // Callers pass 32-bit sizes widened to 64 bits, so the shift can pass 2^32 without wrapping:
    // from 1 to 0xFFFFFFFF takes 32 doublings. A value of 0 would loop forever.
    value <<= 1;
    ++k;
  }
  return k;
}

}  // namespace

LBufferSizePanel::LBufferSizePanel(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LBufferSizePanel::~LBufferSizePanel() = default;

PXRESULT LBufferSizePanel::Initialize() {
  PXRESULT result = LPanel::Initialize();
  if (SUCCEEDED(result)) {
    CreateHandler();
    // The subscriptions stay outside the try block, so a missing child is tolerated while a failed
    // subscription still leaves Initialize as an exception.
    bool found = false;
    try {
      FindChildren();
      found = true;
    } catch (const Exception<std::runtime_error>&) {
      // A skin without one of the panel's children: the later ones stay
      // unset and the panel inert.
    }
    if (found) {
      const RCPtr<LNotificationDistributor> combo(comboBoxBuffer.Get());
      const RCPtr<LNotificationDistributor> inc(buttonInc.Get());
      const RCPtr<LNotificationDistributor> dec(buttonDec.Get());
      const RCPtr<LNotificationDistributor> track(slider.Get());
      ThrowIfFailed(m_handler->Subscribe(&LBufferSizePanel::OnComboSelection, combo, kNidSelectionChange),
                    {kBufferSizeInitialize, kBufferSizePanelSource, 67});
      ThrowIfFailed(m_handler->Subscribe(&LBufferSizePanel::OnIncrement, inc, kNidButtonAutoRepeat),
                    {kBufferSizeInitialize, kBufferSizePanelSource, 68});
      ThrowIfFailed(m_handler->Subscribe(&LBufferSizePanel::OnDecrement, dec, kNidButtonAutoRepeat),
                    {kBufferSizeInitialize, kBufferSizePanelSource, 69});
      ThrowIfFailed(m_handler->Subscribe(&LBufferSizePanel::OnSliderValue, track, kNidValueChange),
                    {kBufferSizeInitialize, kBufferSizePanelSource, 70});
      result = S_OK;
    }
  }
  // The empty range: one size, 0.
  linearMode = 0;
  step = 0;
  minSize = 0;
  maxSize = 0;
  sizeCount = 1;
  // Runs after the mode and range are reset because it reads them: the list gets the single entry
  // 0. notifyEnabled starts as false and is first raised at the end of ShowSilently, so nothing is
  // sent before that.
  UpdateControls(1);
  ShowSilently(0);
  return result;
}

void LBufferSizePanel::FindChildren() {
  comboBoxBuffer = FindTyped<LComboBox>(*this, u"comboBoxBuffer", "LBufferSizePanel couldn't find comboBoxBuffer", 41);
  labelValue = FindTyped<LLabel>(*this, u"labelValue", "LBufferSizePanel couldn't find labelValue", 44);
  labelBufferSize = FindTyped<LLabel>(*this, u"labelBufferSize", "LBufferSizePanel couldn't find labelBufferSize", 47);
  labelBufferSizePow2 =
      FindTyped<LLabel>(*this, u"labelBufferSizePow2", "LBufferSizePanel couldn't find labelBufferSizePow2", 50);
  buttonInc = FindTyped<LButton>(*this, u"buttonInc", "LBufferSizePanel couldn't find buttonInc", 53);
  MakeAutoRepeat(*buttonInc);
  buttonDec = FindTyped<LButton>(*this, u"buttonDec", "LBufferSizePanel couldn't find buttonDec", 58);
  MakeAutoRepeat(*buttonDec);
  slider = FindTyped<LSlider>(*this, u"slider", "LBufferSizePanel couldn't find slider", 63);
  slider->applyOnRelease = true;
  // OnSliderValue sends nothing during a drag, so the release has to notify even when the last
  // movement already set the same value; otherwise that choice would never be sent.
  slider->notifyUnchangedOnRelease = true;
  slider->SetSquareLaw(true);
}

// FindChildren stops at the first missing child and leaves the earlier ones set, so every pointer
// is tested, not just one. The result is false again after ReleaseCircularReferences.
bool LBufferSizePanel::HasChildren() const {
  return comboBoxBuffer != nullptr && labelValue != nullptr && labelBufferSize != nullptr &&
         labelBufferSizePow2 != nullptr && buttonInc != nullptr && buttonDec != nullptr && slider != nullptr;
}

PXRESULT LBufferSizePanel::OnLayout() {
  ApplyVisibility();
  return S_OK;
}

// ---- The series ----

std::uint32_t LBufferSizePanel::CountSizes() const {
  // Also guards the arithmetic below: a range of one size is stored with step 0, which CeilDiv
  // could not divide by.
  if (minSize >= maxSize) return 1;
  std::uint64_t steps = 0;
  if (linearMode != 0) {
    // For 64 to 1000 in steps of 100 this is ceil(936 / 100) = 10 steps, so 11 sizes: 64, 164 ...
    // 964, 1000. Doubling over the same range takes 4 steps, giving 64, 128, 256, 512 and 1000.
    steps = CeilDiv(std::uint64_t{maxSize} - minSize, step);
  } else {
    steps = DoublingsToReach(minSize, maxSize);
  }
  // The sum is bounded before it is narrowed: 0 to 0xFFFFFFFF in steps of 1 has 2^32 sizes, which
  // would become 0 in 32 bits.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(steps + 1, kMaxSizeCount));
}

std::uint32_t LBufferSizePanel::IndexToSize(std::int32_t index) const {
  if (minSize >= maxSize || index <= 0) return minSize;
  // The last index stands for the maximum (also when the count is bounded).
  if (static_cast<std::uint32_t>(index) >= sizeCount - 1) return maxSize;
  std::uint64_t size = 0;
  if (linearMode != 0) {
    // Computed in 64 bits, since step times index can exceed 32 bits when the count is bounded.
    size = std::uint64_t{minSize} + std::uint64_t{step} * static_cast<std::uint32_t>(index);
  } else {
    size = index < 32 ? std::uint64_t{minSize} << index : std::uint64_t{maxSize};
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, maxSize));
}

// Rounds up to a size of the series. With 64 to 1000 in steps of 100, a size of 300 gives ceil(236
// / 100) = 3, which IndexToSize reads as 364; in the doubling series it also gives 3, read as 512.
// A size therefore survives the trip to an index and back only if it belongs to the series.
std::int32_t LBufferSizePanel::SizeToIndex(std::uint32_t size) const {
  if (minSize >= maxSize || size <= minSize) return 0;
  const std::uint32_t last = sizeCount - 1;
  if (size >= maxSize) return static_cast<std::int32_t>(last);
  std::uint64_t index = 0;
  if (linearMode != 0) {
    index = CeilDiv(std::uint64_t{size} - minSize, step);
  } else {
    index = DoublingsToReach(minSize, size);
  }
  return static_cast<std::int32_t>(std::min<std::uint64_t>(index, last));
}

// ---- Range and size from the owner ----

PXRESULT LBufferSizePanel::SetRange(const Variant& range) {
  // Read while the old range is still stored, because the index means another size once the range
  // changes.
  const std::uint32_t previous = IndexToSize(currentIndex);
  if (range.GetType() != Variant::kPackedList || range.GetSize() <= 4 || range.GetArrayCount() != 3) {
    return E_INVALIDARG;
  }
  std::int32_t records[3] = {0, 0, 0};
  for (std::uint32_t i = 0; i < 3; ++i) {
    Variant record;
    if (range.GetArrayItem(i, record) != 0) return E_INVALIDARG;
    records[i] = record.GetInt32();
  }
  const std::uint32_t min = static_cast<std::uint32_t>(records[0]);
  const std::uint32_t max = static_cast<std::uint32_t>(records[1]);
  const std::int32_t newStep = records[2];
  if ((newStep < 0 && newStep != -1) || min > max) return E_INVALIDARG;
  // A series that would never reach its maximum.
  if (min < max && (newStep == 0 || (newStep == -1 && min == 0))) return E_INVALIDARG;
  // An unchanged range returns before any control is touched, so the index shown stays, including
  // the -1 left by ShowNoSize.
  if (min == minSize && max == maxSize &&
      ((newStep == -1 && linearMode == 0) || (newStep >= 0 && static_cast<std::uint32_t>(newStep) == step))) {
    return S_FALSE;
  }
  minSize = min;
  maxSize = max;
  if (newStep == -1 || min >= max) {
    linearMode = 0;
    step = 0;
  } else {
    linearMode = 1;
    step = static_cast<std::uint32_t>(newStep);
  }
  // The order matters: CountSizes reads the range, mode and step just stored, and SizeToIndex
  // below reads the new sizeCount. A previous size of 512 under a new range of 100 to 1000 in
  // steps of 100 becomes index 5, which is 600.
  sizeCount = CountSizes();
  UpdateControls(sizeCount);
  ShowSilently(SizeToIndex(previous));
  return S_OK;
}

PXRESULT LBufferSizePanel::SetBufferSize(std::uint32_t size) {
  const std::int32_t index = SizeToIndex(size);
  // Indices are compared, not sizes: in the doubling series from 64 to 1000, 300 followed by 500
  // is no change, as both give index 3.
  if (index == currentIndex) return 1;
  ShowSilently(index);
  return S_OK;
}

void LBufferSizePanel::ShowNoSize() {
  // No size maps to -1, so the next SetBufferSize always differs and redraws. IndexToSize reads -1
  // as the minimum, which is what a following SetRange carries over.
  currentIndex = -1;
  if (!HasChildren()) return;
  RCPtr<LBufferSizePanel> self(this);
  notifyEnabled = false;
  // No item has an empty text: the selection goes with the text.
  comboBoxBuffer->SetText(WString());
  notifyEnabled = true;
}

void LBufferSizePanel::ShowSilently(std::int32_t index) {
  notifyEnabled = false;
  // The trip through the size brings an index outside the series back into it, for example -1 to
  // 0.
  currentIndex = SizeToIndex(IndexToSize(index));
  ShowIndex(index);
  notifyEnabled = true;
}

// ---- The controls ----

void LBufferSizePanel::ApplyVisibility() {
  if (!HasChildren()) return;
  const bool linear = linearMode != 0;
  comboBoxBuffer->SetVisible(!linear);
  slider->SetVisible(linear);
  buttonInc->SetVisible(linear);
  buttonDec->SetVisible(linear);
  labelValue->SetVisible(linear);
  // Despite its name, labelBufferSizePow2 goes with the slider, and labelBufferSize with the list
  // of powers of two.
  labelBufferSize->SetVisible(!linear);
  labelBufferSizePow2->SetVisible(linear);
}

void LBufferSizePanel::UpdateControls(std::uint32_t count) {
  if (!HasChildren()) return;
  ApplyVisibility();
  if (linearMode == 0) {
    // At most 33 sizes here. The texts double without the cap at the
    // maximum, as the sizes of the series are named.
    comboBoxBuffer->SetItemCount(static_cast<std::int32_t>(count));
    for (std::uint32_t i = 0; i < count; ++i) {
      const double size = std::ldexp(static_cast<double>(minSize), static_cast<int>(i));
      comboBoxBuffer->SetItemData(static_cast<std::int32_t>(i),
                                  LWrapperStringable<>::CreateAsTaggable(WString::DoubleToString(size, 0)));
    }
  } else {
    slider->pageStep = 1.0 / count;
    // The slider's values are the indices themselves, 0 to 10 for 11 sizes, so OnSliderValue only
    // has to round them.
    slider->SetValueRange(0, static_cast<double>(count) - 1, 0);
  }
}

void LBufferSizePanel::ShowIndex(std::int32_t index) {
  if (!HasChildren()) return;
  // Moving the controls can call handlers that drop the last outside reference; this one keeps the
  // panel alive until the method returns.
  RCPtr<LBufferSizePanel> self(this);
  slider->SetValue(slider->ValueToNormalized(index));
  labelValue->SetText(WString::UIntToString(IndexToSize(index), 0));
  // The list is left alone during a drag; the slider's notification after the release comes
  // through here again and sets it.
  if (!slider->IsDragging()) comboBoxBuffer->SetSelectedIndex(index);
}

PXRESULT LBufferSizePanel::SendBufferSizeChange(std::uint32_t size) {
  RCPtr<LHolder<long int>> holder(new LHolder<long int>);
  // The driver properties panel reads the size by a dynamic_cast to LHolder<long int>, so a holder
  // of another type would reach it as no value.
  holder->SetValue(static_cast<long int>(size));
  return Notify(LNotification::Create(kNidBufferSizeChange, RCPtr<LRefCountedObject>(holder)));
}

// ---- The user's choices ----
//
// ShowIndex moves both the list and the slider, and each of them reports a
// change it is given; only the control of the current mode speaks for the
// user, so one choice is sent once.

PXRESULT LBufferSizePanel::OnComboSelection(const RCPtr<LNotificationDistributor>& source,
                                            const RCPtr<LNotification>&) {
  if (!HasChildren() || source.Get() != static_cast<LNotificationDistributor*>(comboBoxBuffer.Get())) return 1;
  if (linearMode != 0) return 1;
  const std::int32_t index = comboBoxBuffer->GetSelectedIndex();
  // Clearing the list, as ShowNoSize does, is not a choice and leaves currentIndex as it was set.
  if (index < 0) return 1;
  currentIndex = SizeToIndex(IndexToSize(index));
  ShowIndex(index);
  if (notifyEnabled) SendBufferSizeChange(IndexToSize(index));
  return 1;
}

// Sends nothing itself: ShowIndex moves the slider, whose change notification reaches
// OnSliderValue, and that sends the size. An index of -1 wraps to 0 in the unsigned comparison, so
// the first step up from no size shows the minimum.
PXRESULT LBufferSizePanel::OnIncrement(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>&) {
  if (!HasChildren() || source.Get() != static_cast<LNotificationDistributor*>(buttonInc.Get())) return 1;
  if (linearMode == 0) return 1;
  // Past the last index the size stays the maximum.
  const std::int32_t index =
      static_cast<std::uint32_t>(currentIndex) + 1 < sizeCount ? currentIndex + 1 : currentIndex;
  currentIndex = SizeToIndex(IndexToSize(index));
  ShowIndex(index);
  return 1;
}

PXRESULT LBufferSizePanel::OnDecrement(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>&) {
  if (!HasChildren() || source.Get() != static_cast<LNotificationDistributor*>(buttonDec.Get())) return 1;
  // At index 0 there is no smaller size, so the press ends here. Other steps send through the
  // slider, as in OnIncrement.
  if (linearMode == 0 || currentIndex == 0) return 1;
  const std::int32_t index = currentIndex - 1;
  currentIndex = SizeToIndex(IndexToSize(index));
  ShowIndex(index);
  return 1;
}

PXRESULT LBufferSizePanel::OnSliderValue(const RCPtr<LNotificationDistributor>& source,
                                         const RCPtr<LNotification>& notification) {
  if (!HasChildren() || source.Get() != static_cast<LNotificationDistributor*>(slider.Get())) return 1;
  if (linearMode == 0) return 1;
  RCPtr<LValueParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  // NaN has to be refused here because clamp would let it through, and converting it to an integer
  // is undefined.
  if (param == nullptr || std::isnan(param->value)) return 1;
  const double last = static_cast<double>(sizeCount - 1);
  const std::int32_t index = static_cast<std::int32_t>(std::round(std::clamp(param->value, 0.0, last)));
  // Listeners run inside SendBufferSizeChange and may release the panel, while the members are
  // still used after ShowIndex.
  RCPtr<LBufferSizePanel> self(this);
  currentIndex = SizeToIndex(IndexToSize(index));
  ShowIndex(index);
  // During a drag the label follows the thumb but nothing is sent. The flag also holds back
  // changes that ShowSilently causes.
  if (!slider->IsDragging() && notifyEnabled) SendBufferSizeChange(IndexToSize(index));
  return 1;
}

// ---- Receiver ----

PXRESULT LBufferSizePanel::ReleaseCircularReferences() {
  // With the children gone HasChildren is false, so later calls still update the range and index
  // but touch no control.
  comboBoxBuffer = nullptr;
  slider = nullptr;
  buttonInc = nullptr;
  buttonDec = nullptr;
  labelValue = nullptr;
  labelBufferSizePow2 = nullptr;
  labelBufferSize = nullptr;
  return LPanel::ReleaseCircularReferences();
}

}  // namespace PX
