#include "ControlBase/Control.h"

namespace PX {

PXRESULT LControl::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  m_descriptor = descriptor;
  return S_OK;
}

PXRESULT LControl::SetRootWindow(LRootWindow* rootWindow) {
  if (m_parent != nullptr) {
    return E_FAIL;
  }
  m_rootWindow = rootWindow;
  return S_OK;
}

}  // namespace PX
