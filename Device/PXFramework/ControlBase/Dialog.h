// The content control of a modal dialog window, and how a dialog ends.
//
// EndDialog stores the result code and asks the dialog's listeners whether
// it may close: "NID_DIALOG_CLOSING" carries an LCancelArgs that a listener
// sets to keep the dialog open. Unless one did, the dialog's root window is
// asked to end its modal loop with the result, "NID_DIALOG_CLOSED" is sent
// and OnDialogEnded runs.
//
//   dialog->EndDialog(1);                   // OK pressed
//   ... the modal loop returns ...
//   std::int32_t result = dialog->GetResult();
//
// The root window ends a dialog with result 2 when the user closes its
// window. The dialog stays alive after EndDialog; a vetoed close leaves it
// open with the new result stored.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"

namespace PX {

class LDialog : public LControl {
 public:
  LDialog(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  void EndDialog(std::int32_t result);
  // The code passed to the last EndDialog; 0 before the first.
  std::int32_t GetResult() const { return m_result; }

 protected:
  // The last step of a close that was not vetoed, after "NID_DIALOG_CLOSED";
  // empty here.
  virtual void OnDialogEnded() {}

 private:
  std::int32_t m_result = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDialog, "class PX::LDialog");
