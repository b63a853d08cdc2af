// The buffer-size panel ("panelBufferSize", class
// "ControlPanel.Panel.BufferSize"): the user chooses the driver's preferred
// buffer size in samples. It knows nothing of the device: its owner gives it
// the allowed range and the current size, and it tells its owner of the
// user's choice by "NID_BUFFER_SIZE_CHANGE" (LHolder<long int>, the size in
// samples), sent synchronously from its own distributor.
//
// A range {minimum, maximum, step} picks the series of sizes and the
// controls that offer them:
//
//   step -1   powers of two: min, 2 x min, 4 x min ... up to max, in the
//             drop-down list "comboBoxBuffer" ("labelBufferSize" above it)
//   step > 0  min, min + step ... up to max, with "slider", "buttonInc",
//             "buttonDec" and "labelValue" ("labelBufferSizePow2" above)
//
// Every choice is an index into the series; the last size is capped at the
// maximum. The series is counted arithmetically, so a range near 2^32 or one
// of 2^31 sizes costs no more than a small one; the count is bounded by the
// largest int32 index (the last index then stands for the maximum). A range
// whose series never reaches its maximum (step 0, or powers of two from 0) is
// refused.
//
// A size given by the owner moves the controls without a notification; the
// user's choice sends one: from the drop-down list at once, from the slider
// when its thumb is released, from the buttons (auto-repeat, 0.3 s then
// every 0.25 s) at each step.
//
// All seven children are required; without one of them the panel stays
// inert and leaves the children alone.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Panel.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"
#include "Utilities/Storage/Variant.h"

namespace PX {

class LButton;
class LComboBox;
class LLabel;
class LSlider;

inline constexpr char16_t kNidBufferSizeChange[] = u"NID_BUFFER_SIZE_CHANGE";

class LBufferSizePanel : public LNotificationLevel<LBufferSizePanel, LPanel, HearsAlways> {
 public:
  // The most sizes a series offers (its indices are int32).
  static constexpr std::uint32_t kMaxSizeCount = 0x7FFFFFFF;

  LBufferSizePanel(const RCPtr<LControl>& parent, const WString& name);
  ~LBufferSizePanel() override;

  // Finds the children, makes the buttons auto-repeat and the slider apply
  // on release with the square law, subscribes, and shows the empty range
  // (one size, 0). The base's result when it or a look-up fails; else 0.
  // Throws a failed subscription.
  PXRESULT Initialize() override;
  // The controls of the current mode visible, the others hidden; 0.
  PXRESULT OnLayout() override;
  PXRESULT ReleaseCircularReferences() override;

  // A packed list of three int32 records {minimum, maximum, step}. S_OK when
  // the range changed (the size shown stays where the new series allows
  // it), S_FALSE when it is the same, E_INVALIDARG for anything else (not a
  // three-record list, a negative step other than -1, minimum above maximum,
  // a series that never reaches its maximum); nothing is sent.
  PXRESULT SetRange(const Variant& range);
  // Shows the series value at or above size without a notification: 0 when
  // the index shown changed, 1 when it was already shown.
  PXRESULT SetBufferSize(std::uint32_t size);
  // Nothing chosen in the list, sending nothing: the owner's size is none
  // of the series (powers of two). The next SetBufferSize shows its size.
  void ShowNoSize();

  // The size at index: the minimum for an index at or below 0, capped at
  // the maximum.
  std::uint32_t IndexToSize(std::int32_t index) const;
  // The index of the smallest size at or above size: 0 below the minimum,
  // the last index above the maximum.
  std::int32_t SizeToIndex(std::uint32_t size) const;

  std::int32_t GetCurrentIndex() const { return currentIndex; }
  bool IsLinearMode() const { return linearMode != 0; }
  std::uint32_t GetStep() const { return step; }
  std::uint32_t GetMinSize() const { return minSize; }
  std::uint32_t GetMaxSize() const { return maxSize; }
  // Number of sizes in the series (at least 1).
  std::uint32_t GetSizeCount() const { return sizeCount; }

  LComboBox* GetComboBox() const { return comboBoxBuffer.Get(); }
  LSlider* GetSlider() const { return slider.Get(); }
  LButton* GetIncrementButton() const { return buttonInc.Get(); }
  LButton* GetDecrementButton() const { return buttonDec.Get(); }
  LLabel* GetValueLabel() const { return labelValue.Get(); }

 private:
  void FindChildren();
  bool HasChildren() const;
  // Number of sizes of the stored range, bounded.
  std::uint32_t CountSizes() const;
  void UpdateControls(std::uint32_t count);
  void ApplyVisibility();
  void ShowIndex(std::int32_t index);
  // currentIndex and the controls for index, without sending anything.
  void ShowSilently(std::int32_t index);
  PXRESULT SendBufferSizeChange(std::uint32_t size);

  PXRESULT OnComboSelection(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnIncrement(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnDecrement(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnSliderValue(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  std::int32_t currentIndex = 0;
  std::int32_t linearMode = 0;
  std::uint32_t step = 0;
  std::uint32_t minSize = 0;
  std::uint32_t maxSize = 0;
  RCPtr<LComboBox> comboBoxBuffer;
  RCPtr<LSlider> slider;
  RCPtr<LButton> buttonInc;
  RCPtr<LButton> buttonDec;
  RCPtr<LLabel> labelValue;
  RCPtr<LLabel> labelBufferSizePow2;
  RCPtr<LLabel> labelBufferSize;
  bool notifyEnabled = false;
  std::uint32_t sizeCount = 1;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LBufferSizePanel, "class PX::LBufferSizePanel");
