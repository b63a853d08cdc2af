/*
 * Describes the versions module, with an empty default for every id, and creates it together with
 * its children.
 */
#include "Versions.h"

namespace PX {

namespace {

// Both version values come from the service only.
Variant VersionsDefault(std::int32_t) { return Variant(); }

}  // namespace

const LeafDescription kVersionsDescription = {
    .className = "PX::LVersions",
    .source = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\Versions",
    .ownCount = ParamCountOf(ParamOwner::Versions),
    .offset = FirstParamOf(ParamOwner::Versions),
    .getLocalLine = 96,
    .defaultLine = 224,
    .makeDefault = &VersionsDefault,
};

RCPtr<LVersions> LVersions::Create() {
  // Held before CreateChildren runs, so the module is released if that call throws.
  RCPtr<LVersions> module(new LVersions);
  module->CreateChildren();
  return module;
}

}  // namespace PX
