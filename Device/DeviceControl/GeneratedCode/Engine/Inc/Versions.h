// The versions module: ids 0 and 1 (first and second version value, as the
// device service sends them; no generated value). See RootModuleInterface.h.
#pragma once

#include "LeafModule.h"

namespace PX {

class IVersions : public LParameterizedModule {
 protected:
  explicit IVersions(std::int32_t ownCount) : LParameterizedModule(ownCount) {}
};

extern const LeafDescription kVersionsDescription;

class LVersions : public LLeafModule<IVersions, kVersionsDescription> {
 public:
  static RCPtr<LVersions> Create();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LVersions, "class PX::LVersions");
