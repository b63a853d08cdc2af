// The driver-standard-properties module: ids 2 to 8.
//
//   id  parameter           generated default                 format
//   2   buffer size         int32 256                         frames
//   3   buffer-size range   [int32 64, int32 4096, int32 32]  [min, max, step]; step -1: sizes
//                                                             double from min to max
//   4   sample rate         double 44100.0                    Hz
//   5   sample-rate list    [int32 0, bool false, double 44100.0]  two leading items, then rates (Hz)
//   6   clock source        int32 0                           index into the clock-source list
//   7   clock-source list   [[int32 0, int32 'spdf']]         entries [ClockSourceType, second value]
//   8   clock status        bool true (reads as int32 1)      0 external clock absent, 1 valid,
//                                                             2 rate mismatch
//
// See RootModuleInterface.h for how modules route values.
#pragma once

#include "LeafModule.h"

namespace PX {

namespace DeviceValue {

// Kinds of clock source: four characters, the first in the most
// significant byte (0 for the internal clock).
enum ClockSourceType : std::int32_t {
  kInternal = 0,
  kSpdifCoaxial = 0x73706466,  // 'spdf'
  kSpdifOptical = 0x7370646F,  // 'spdo'
  kWordClock = 0x76697274,     // 'virt'
  kAdatOptical = 0x6164746F,   // 'adto'
  kAdat = 0x61647439,          // 'adt9'
  kAes = 0x61736275,           // 'asbu'
};

}  // namespace DeviceValue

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
