// The audio-status module: id 9 (bool, true while the device streams) and
// id 10 (a second status value as the service sends it; default false). See
// RootModuleInterface.h.
#pragma once

#include "LeafModule.h"

namespace PX {

class IAudioStatus : public LParameterizedModule {
 protected:
  explicit IAudioStatus(std::int32_t ownCount) : LParameterizedModule(ownCount) {}
};

extern const LeafDescription kAudioStatusDescription;

class LAudioStatus : public LLeafModule<IAudioStatus, kAudioStatusDescription> {
 public:
  static RCPtr<LAudioStatus> Create();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LAudioStatus, "class PX::LAudioStatus");
