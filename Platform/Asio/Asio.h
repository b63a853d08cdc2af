// The ASIO driver interface: the COM interface IASIO that a host calls on an
// ASIO driver, the records that cross it, the host's callbacks and the
// numbers of the host messages and `future` selectors.
//
// Widths are those of the interface, not of this machine: every integer that
// the interface calls "long" is 32-bit here (AsioLong), so that records keep
// their published sizes; pointers are those of the build.
//
// Threads: the host calls IASIO on its own threads; the driver calls the
// callbacks on its threads (bufferSwitch and bufferSwitchTimeInfo on its
// buffer-switch thread, asioMessage on whichever thread noticed the event).
#pragma once

#include <cstdint>

#include "Unknwn.h"

using AsioLong = std::int32_t;
using ASIOBool = std::int32_t;  // ASIOFalse 0, ASIOTrue 1
using ASIOError = std::int32_t;
using ASIOSampleRate = double;  // Hz
using ASIOSampleType = std::int32_t;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// A 64-bit count in two 32-bit halves: frames (ASIOSamples) or nanoseconds
// (ASIOTimeStamp).
struct ASIOSamples {
  std::uint32_t hi;
  std::uint32_t lo;
};
struct ASIOTimeStamp {
  std::uint32_t hi;
  std::uint32_t lo;
};

// Result codes.
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;  // answer of a `future` selector that was handled
constexpr ASIOError ASE_NotPresent = -1000;
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
constexpr ASIOError ASE_InvalidMode = -997;  // a call the driver's state does not allow
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types; this driver offers only 32-bit little-endian integers.
constexpr ASIOSampleType ASIOSTInt32LSB = 18;

struct ASIOClockSource {
  AsioLong index;
  AsioLong associatedChannel;
  AsioLong associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
};
static_assert(sizeof(ASIOClockSource) == 48);

// The host fills channel and isInput, the driver the rest.
struct ASIOChannelInfo {
  AsioLong channel;
  ASIOBool isInput;
  ASIOBool isActive;
  AsioLong channelGroup;
  ASIOSampleType type;
  char name[32];
};
static_assert(sizeof(ASIOChannelInfo) == 52);

// The host fills isInput and channelNum, the driver the two half buffers.
struct ASIOBufferInfo {
  ASIOBool isInput;
  AsioLong channelNum;
  void* buffers[2];
};

// Flags of AsioTimeInfo.
constexpr std::uint32_t kSystemTimeValid = 1;
constexpr std::uint32_t kSamplePositionValid = 2;
constexpr std::uint32_t kSampleRateValid = 4;
constexpr std::uint32_t kSampleRateChanged = 0x10;
constexpr std::uint32_t kClockSourceChanged = 0x20;

struct AsioTimeInfo {
  double speed;
  ASIOTimeStamp systemTime;
  ASIOSamples samplePosition;
  ASIOSampleRate sampleRate;
  std::uint32_t flags;
  char reserved[12];
};

// Flags of ASIOTimeCode.
constexpr std::uint32_t kTcValid = 1;
constexpr std::uint32_t kTcRunning = 2;

struct ASIOTimeCode {
  double speed;
  ASIOSamples timeCodeSamples;
  std::uint32_t flags;
  char future[64];
};

struct ASIOTime {
  AsioLong reserved[4];
  AsioTimeInfo timeInfo;
  ASIOTimeCode timeCode;
};

// Parameter of the kAsioSetInputMonitor selector.
struct ASIOInputMonitor {
  AsioLong input;   // -1: all inputs
  AsioLong output;
  AsioLong gain;    // 0x20000000 is unity
  ASIOBool state;   // monitoring on
  AsioLong pan;     // 0 left .. 0x7FFFFFFF right
};

// The host's callbacks, given to createBuffers.
struct ASIOCallbacks {
  void (*bufferSwitch)(AsioLong doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate rate);
  AsioLong (*asioMessage)(AsioLong selector, AsioLong value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, AsioLong doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors that the driver sends.
constexpr AsioLong kAsioResetRequest = 3;
constexpr AsioLong kAsioBufferSizeChange = 4;
constexpr AsioLong kAsioSupportsTimeInfo = 7;

// `future` selectors.
constexpr AsioLong kAsioEnableTimeCodeRead = 1;
constexpr AsioLong kAsioDisableTimeCodeRead = 2;
constexpr AsioLong kAsioSetInputMonitor = 3;
constexpr AsioLong kAsioTransport = 4;
constexpr AsioLong kAsioSetInputGain = 5;
constexpr AsioLong kAsioGetInputMeter = 6;
constexpr AsioLong kAsioSetOutputGain = 7;
constexpr AsioLong kAsioGetOutputMeter = 8;
constexpr AsioLong kAsioCanInputMonitor = 9;
constexpr AsioLong kAsioCanTimeInfo = 10;
constexpr AsioLong kAsioCanTimeCode = 11;

// The driver interface. Its interface id is the driver's class id; every
// operation after the three of IUnknown returns an ASIOError unless its
// declaration says otherwise.
class IASIO : public IUnknown {
 public:
  // ASIOTrue when the driver found usable hardware.
  virtual ASIOBool init(void* sysHandle) = 0;
  virtual void getDriverName(char* name) = 0;       // 32 bytes
  virtual AsioLong getDriverVersion() = 0;
  virtual void getErrorMessage(char* string) = 0;   // 128 bytes
  virtual ASIOError start() = 0;
  virtual ASIOError stop() = 0;
  virtual ASIOError getChannels(AsioLong* numInputChannels, AsioLong* numOutputChannels) = 0;
  virtual ASIOError getLatencies(AsioLong* inputLatency, AsioLong* outputLatency) = 0;
  virtual ASIOError getBufferSize(AsioLong* minSize, AsioLong* maxSize, AsioLong* preferredSize,
                                  AsioLong* granularity) = 0;
  virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
  virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
  virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
  // *numSources: the room in clocks on entry, the number of sources on return.
  virtual ASIOError getClockSources(ASIOClockSource* clocks, AsioLong* numSources) = 0;
  virtual ASIOError setClockSource(AsioLong reference) = 0;
  virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
  virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
  virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, AsioLong numChannels, AsioLong bufferSize,
                                  ASIOCallbacks* callbacks) = 0;
  virtual ASIOError disposeBuffers() = 0;
  virtual ASIOError controlPanel() = 0;
  virtual ASIOError future(AsioLong selector, void* opt) = 0;
  virtual ASIOError outputReady() = 0;

 protected:
  ~IASIO() = default;
};
