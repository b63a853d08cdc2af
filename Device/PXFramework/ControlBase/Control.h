// The base of every control: what the control factory needs of it.
//
// A control is built by the create function of its class (registered with
// LControlFactory) from a control descriptor of the skin, and knows its
// parent, its name, the descriptor last applied to it and, for a top-level
// control, the root window that shows it. The tree, geometry, painting,
// input and the creation protocol build on this class.
//
//   PX::RCPtr<PX::LControl> CreatePlain(const PX::RCPtr<PX::LControl>& parent,
//                                      const PX::RCPtr<PX::LControlDescriptor>& descriptor) {
//     PX::RCPtr<PX::LControl> control(new PX::LControl(parent, descriptor->GetName()));
//     control->ApplyDescriptor(descriptor);
//     return control;
//   }
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/SkinDescriptors.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LRootWindow;

class LControl : public virtual LTaggableObject {
 public:
  // The parent is not owned here: a child lives in its parent's tree.
  LControl(const RCPtr<LControl>& parent, const WString& name) : m_parent(parent.Get()), m_name(name) {}

  // Takes the descriptor as the one last applied; 0.
  virtual PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor);

  // Attaches a top-level control to the root window that shows it (null
  // detaches). E_FAIL for a control with a parent; else 0.
  virtual PXRESULT SetRootWindow(LRootWindow* rootWindow);

  const WString& GetName() const { return m_name; }
  LControl* GetParent() const { return m_parent; }
  LRootWindow* GetRootWindow() const { return m_rootWindow; }
  // The descriptor last applied; null before the first.
  const RCPtr<LControlDescriptor>& GetDescriptor() const { return m_descriptor; }

 private:
  LControl* m_parent;
  WString m_name;
  RCPtr<LControlDescriptor> m_descriptor;
  LRootWindow* m_rootWindow = nullptr;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LControl, "class PX::LControl");
