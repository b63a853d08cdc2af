// The framework's control classes: the skin class names ("Framework.Button"
// ...) and the create function the control factory calls for each.
//
// Every create function does the same for its own class: construct it
// under the parent with the descriptor's name, apply the descriptor (layout,
// looks, label), create the skin's children, Initialize, OnLayout, and mark
// the control created. A throw on the way releases the half-built control
// and leaves the caller's reference untouched.
#pragma once

#include <cstddef>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"

namespace PX {

template <class T>
RCPtr<LControl> CreateFrameworkControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor) {
  RCPtr<T> control(new T(parent, descriptor->GetName()));
  try {
    control->ApplyDescriptor(descriptor);
    control->CreateChildControls(descriptor);
    control->Initialize();
    control->OnLayout();
  } catch (...) {
    // The half-built control leaves its parent, so that it goes with the
    // last reference here.
    control->SetParent(nullptr);
    throw;
  }
  control->SetCreated();
  return RCPtr<LControl>(control.Get());
}

struct FrameworkControlClass {
  const char16_t* className;
  ControlCreateFunction create;
  // The line that the start-up's "Failed Result" error names when this
  // row's registration fails (93, 96, then 98 to 130).
  int errorLine;
};

// The table, in registration order.
const FrameworkControlClass* GetFrameworkControlClasses(std::size_t& count);

// Registers every class of the table with the factory, in order; 0, or the
// first negative result (its row in *failedRow when given).
PXRESULT RegisterFrameworkControlClasses(LControlFactory& factory, std::size_t* failedRow = nullptr);

}  // namespace PX
