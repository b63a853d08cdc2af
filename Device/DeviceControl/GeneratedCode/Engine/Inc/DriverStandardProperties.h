// The driver-standard-properties module: ids 2 to 8.
//
//   id  parameter           generated default                 format
//   2   buffer size         int32 256                         frames
//   3   buffer-size range   [int32 64, int32 4096, int32 32]  [min, max, step]; step -1: sizes
//                                                             double from min to max
//   4   sample rate         double 44100.0                    Hz
//   5   sample-rate list    [int32 0, bool false, double 44100.0]  two leading items, then rates (Hz)
//   6   clock source        int32 0                           index into the clock-source list
//   7   clock-source list   [[int32 0, int32 'spdf']]         entries [DeviceValue::ClockSourceType,
//                                                             second value] (DeviceParameters.h)
//   8   clock status        bool true (reads as int32 1)      0 external clock absent, 1 valid,
//                                                             2 rate mismatch
//
// See RootModuleInterface.h for how modules route values.
#pragma once

#include "LeafModule.h"

namespace PX {

class IDriverStandardProperties : public LParameterizedModule {
 protected:
  explicit IDriverStandardProperties(std::int32_t ownCount) : LParameterizedModule(ownCount) {}
};

extern const LeafDescription kDriverStandardPropertiesDescription;

class LDriverStandardProperties : public LLeafModule<IDriverStandardProperties, kDriverStandardPropertiesDescription> {
 public:
  static RCPtr<LDriverStandardProperties> Create();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LDriverStandardProperties, "class PX::LDriverStandardProperties");
