#include "ControlBase/Dialog.h"

#include "Application/RootWindow.h"

namespace PX {

void LDialog::EndDialog(std::int32_t result) {
  RCPtr<LDialog> self(this);
  m_result = result;
  RCPtr<LCancelArgs> args(new LCancelArgs);
  Notify(LNotification::Create(u"NID_DIALOG_CLOSING", RCPtr<LRefCountedObject>(args)));
  if (args->cancel) return;
  // The modal loop ends at the window's next idle pass.
  if (LRootWindow* root = GetRootWindow()) root->RequestClose(result);
  Notify(LNotification::Create(u"NID_DIALOG_CLOSED"));
  OnDialogEnded();
}

}  // namespace PX
