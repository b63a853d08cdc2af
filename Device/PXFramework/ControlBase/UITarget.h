// What a root window delivers to the control under the pointer or holding
// the focus: the pointer entering and leaving, moves, presses, releases and
// the wheel (in the control's own coordinates, except the wheel, which
// carries root-window coordinates), keys, the capture's start and end, a
// change of the parent's (or the window's) size and the focus leaving.
//
//   root->SetCaptureControl(control);        // the previous holder gets EndMouseCapture
//   control->OnMouseDown(LMouseButtonParam::Create(kMouseButtonLeft, {3, 4}, 0, 0, 1));
//
// The wheel entries and OnKeyDown return 1 when the event was not used, so
// that the sender can offer it elsewhere.
//
// Threads: user-interface thread only.
#pragma once

#include "Notification/NotificationParams.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/PointT.h"

namespace PX {

class UITarget : public virtual LRefCountedObject {
 public:
  virtual PXRESULT OnMouseEnter() = 0;
  virtual PXRESULT OnMouseMove(const RCPtr<LPointWithModifiersParam>& param) = 0;
  virtual PXRESULT OnMouseDown(const RCPtr<LMouseButtonParam>& param) = 0;
  virtual PXRESULT OnMouseUp(const RCPtr<LMouseButtonParam>& param) = 0;
  virtual PXRESULT OnMouseLeave() = 0;
  // Captures the pointer for a button (1, 2, 4; 0 any) pressed at point.
  virtual PXRESULT BeginMouseCapture(std::int32_t button, const PointT<LONG>& point) = 0;
  virtual PXRESULT EndMouseCapture() = 0;
  virtual PXRESULT OnKeyDown(const RCPtr<LKeyParam>& param) = 0;
  virtual PXRESULT OnMouseWheel(const RCPtr<LMouseWheelParam>& param) = 0;
  virtual PXRESULT OnMouseHWheel(const RCPtr<LMouseWheelParam>& param) = 0;
  virtual void OnParentLayoutChanged(const PointT<LONG>& parentSize) = 0;
  // Whether the focus may leave now.
  virtual bool CanLoseFocus() = 0;
  virtual PXRESULT KillFocus() = 0;

 protected:
  ~UITarget() override = default;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::UITarget, "class PX::UITarget");
