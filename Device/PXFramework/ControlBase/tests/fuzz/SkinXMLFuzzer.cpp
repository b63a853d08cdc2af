// Skin documents through the loader: no crash, no leak, bounded memory.
// Whatever loads is then walked and created as a control tree, as the
// application does with a skin.
#include <cstddef>
#include <cstdint>

#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"
#include "ObjectBase/Exception.h"

namespace {

PX::RCPtr<PX::LControl> Create(const PX::RCPtr<PX::LControl>& parent,
                               const PX::RCPtr<PX::LControlDescriptor>& descriptor) {
  PX::RCPtr<PX::LControl> control(new PX::LControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  return control;
}

void Walk(PX::LControlFactory& factory, const PX::RCPtr<PX::LControlDescriptor>& descriptor,
          const PX::RCPtr<PX::LControl>& parent, int depth) {
  const auto& children = descriptor->GetChildren();
  for (std::uint32_t i = 0; i < children.GetCount(); ++i) {
    const PX::RCPtr<PX::LControlDescriptor>& child = children.GetAt(i);
    PX::RCPtr<PX::LControl> control = factory.CreateControl(child, parent);
    factory.GetStringTable(parent.Get(), child->GetName());
    if (depth < 8) Walk(factory, child, control, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;  // a length of 0 would mean a C string
  PX::RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"App"));
  factory->ParseXML(data, static_cast<std::uint32_t>(size));
  // Every class is one class here, so that the whole tree is built.
  for (std::uint32_t s = 0; s < factory->GetSkins().GetCount(); ++s) {
    const auto& root = factory->GetSkins().GetAt(s);
    for (std::uint32_t i = 0; i < root->GetChildren().GetCount(); ++i) {
      factory->RegisterControlCreateFunction(root->GetChildren().GetAt(i)->GetClass(), &Create);
    }
  }
  for (std::uint32_t s = 0; s < factory->GetSkins().GetCount(); ++s) {
    factory->CurrentSkin = static_cast<std::int32_t>(s);
    const auto& root = factory->GetSkins().GetAt(s);
    for (std::uint32_t i = 0; i < root->GetChildren().GetCount(); ++i) {
      try {
        PX::RCPtr<PX::LControl> top = factory->CreateControlByName(root->GetChildren().GetAt(i)->GetName(), nullptr);
        if (top != nullptr) Walk(*factory, root->GetChildren().GetAt(i), top, 0);
      } catch (const PX::ExceptionBase&) {
        // A class registered by no one, or a skin part this machine cannot
        // colour (a gradient, an image with a mask): the framework's errors,
        // as intended.
      }
    }
  }
  PX::WString name;
  float size2 = 0;
  std::int32_t style = 0;
  factory->GetSkinFont(name, size2, style);
  return 0;
}
