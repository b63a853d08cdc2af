/*
 * Describes the module for ids 9 and 10, whose default is false whichever of the two is asked for,
 * and makes it in two steps: construction, then CreateChildren on the object already held by a
 * reference.
 */
#include "AudioStatus.h"

namespace PX {

namespace {

// Not streaming; the second status value false.
Variant AudioStatusDefault(std::int32_t) {
  Variant value;
  value.SetBool(false);
  return value;
}

}  // namespace

const LeafDescription kAudioStatusDescription = {
    .className = "PX::LAudioStatus",
    .source = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\AudioStatus",
    .ownCount = ParamCountOf(ParamOwner::AudioStatus),
    .offset = FirstParamOf(ParamOwner::AudioStatus),
    .getLocalLine = 96,
    .defaultLine = 224,
    .makeDefault = &AudioStatusDefault,
};

RCPtr<LAudioStatus> LAudioStatus::Create() {
  RCPtr<LAudioStatus> module(new LAudioStatus);
  module->CreateChildren();
  return module;
}

}  // namespace PX
