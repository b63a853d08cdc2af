// The identities the driver publishes: its system GUID, the reference GUID of
// its audio filters, the private property and event sets of the control
// filter and their item ids, and the media-category names of the bridge pins.
#pragma once

#include "Guid.h"
#include "WinTypes.h"

// The driver's system GUID: the control filter's reference GUID and the name
// of its settings key.
TESSARO_DEFINE_GUID(kSystemGuid, 0x2F2C3859, 0x81C9, 0x466E, 0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D);
inline constexpr char16_t kSystemGuidText[] = u"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";
// The reference GUID by which the device context recognises audio filter factories.
TESSARO_DEFINE_GUID(kAudioFilterGuid, 0x456DC893, 0x44B5, 0x4220, 0x9C, 0x43, 0x87, 0x69, 0x7C, 0x5A, 0x09, 0x7C);
// Manufacturer of the component id.
TESSARO_DEFINE_GUID(kComponentManufacturer, 0xD5A48096, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// The CLSID value of the audio filters' device interfaces.
inline constexpr char16_t kAudioFilterClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

TESSARO_DEFINE_GUID(KSPROPSETID_DriverDevice, 0x55A8C0F3, 0x67A0, 0x4AF8, 0x9C, 0x0D, 0xEC, 0x86, 0xAE, 0x3F, 0x67, 0x89);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverAsio, 0xEC564D60, 0x879D, 0x44B9, 0x8A, 0xFF, 0x9B, 0x96, 0x56, 0xA8, 0x0B, 0x36);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverUsbRequest, 0x3961234E, 0xB801, 0x4B28, 0x8F, 0xAA, 0x5B, 0xB5, 0xDC, 0x0E, 0xF6,
                    0x10);
TESSARO_DEFINE_GUID(KSPROPSETID_DriverMidi, 0xA0634132, 0x2F7F, 0x4FDA, 0x93, 0xBA, 0xEA, 0x6D, 0x7D, 0x1B, 0xDD, 0x0D);
inline constexpr GUID KSEVENTSETID_DriverDevice = KSPROPSETID_DriverDevice;
inline constexpr GUID KSEVENTSETID_DriverUsbRequest = KSPROPSETID_DriverUsbRequest;
inline constexpr GUID KSEVENTSETID_DriverMidi = KSPROPSETID_DriverMidi;
constexpr ULONG KSEVENT_DRIVERDEVICE_CHANGED = 0;
constexpr ULONG KSEVENT_DRIVERUSBREQUEST_CHANGED = 0;
constexpr ULONG KSEVENT_DRIVERMIDI_CHANGED = 0;

enum KSPROPERTY_DRIVERDEVICE : ULONG {
  KSPROPERTY_DRIVERDEVICE_DESCRIPTION = 0,
  KSPROPERTY_DRIVERDEVICE_VERSION = 1,
  KSPROPERTY_DRIVERDEVICE_ALT_HOST_MODE = 2,
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE = 4,
  KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE = 5,
  KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT = 7,
  KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT = 8,
  KSPROPERTY_DRIVERDEVICE_STREAMING = 9,
  KSPROPERTY_DRIVERDEVICE_CLOCK_STATE = 10,
  KSPROPERTY_DRIVERDEVICE_TIMED_OPTION = 11,
  KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION = 12,
  KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO = 13,
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE = 14,
  KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT = 15,
  KSPROPERTY_DRIVERDEVICE_OPTION_16 = 16,
  KSPROPERTY_DRIVERDEVICE_OPTION_FLAG = 17,
  KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG = 18,
  KSPROPERTY_DRIVERDEVICE_OPTION_BLOCK = 19,
  KSPROPERTY_DRIVERDEVICE_OPTION_VALUE = 20,
  KSPROPERTY_DRIVERDEVICE_MATRIX_GAINS = 21,
  KSPROPERTY_DRIVERDEVICE_METERS_A = 22,
  KSPROPERTY_DRIVERDEVICE_METERS_B = 23,
  KSPROPERTY_DRIVERDEVICE_ROUTER_OPTION = 24,
};

// The description record (GET DESCRIPTION).
struct DriverDeviceDescription {
  ULONG inputChannels;
  ULONG outputChannels;
  ULONG productId;
  ULONG one;
  ULONG productValueA;
  char productName[32];
  ULONG inputGroupTypes[36];
  ULONG outputGroupTypes[36];
  ULONG productValueB;
};
static_assert(sizeof(DriverDeviceDescription) == 344);

// The sample-rate state record (GET SAMPLE_RATE_STATE).
struct DriverSampleRateState {
  ULONG configKey;
  ULONG rateCount;
  ULONG selectedIndex;
  LONG fixedIndex;  // -1: none
};
static_assert(sizeof(DriverSampleRateState) == 16);

// Media categories that name the bridge pins of the audio filters: the
// table the device context writes into the system's registry.
struct MediaCategoryName {
  GUID guid;
  const char16_t* name;
};
#define TESSARO_MEDIA_CATEGORY(l, w1) \
  GUID { l, w1, 0x4684, { 0x80, 0x8A, 0x6E, 0x48, 0x1F, 0x5F, 0xA0, 0x41 } }
inline constexpr MediaCategoryName kMediaCategoryNames[] = {
    {TESSARO_MEDIA_CATEGORY(0x6E7982E0, 0x055C), u"Multichannel"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E1, 0x055C), u"Line 1/2"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E2, 0x055C), u"Line 3/4"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E3, 0x055C), u"Line 5/6"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E4, 0x055C), u"Line 7/8"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EC, 0x055C), u"Line 9/10"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982ED, 0x055C), u"Line 11/12"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EE, 0x055C), u"Line 13/14"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EF, 0x055C), u"Line 15/16"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E5, 0x055C), u"ADAT"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E6, 0x055C), u"S/PDIF"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E7, 0x055C), u"Monitor"},
    // Both rows carry the same text in the system's table.
    {TESSARO_MEDIA_CATEGORY(0x6E7982E8, 0x055C), u"ADAT (1)"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E9, 0x055C), u"ADAT (1)"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EA, 0x055C), u"ADAT (3)"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EB, 0x055C), u"ADAT (4)"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EB, 0x155C), u"Output"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982EB, 0x255C), u"Input"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E0, 0x2550), u"Reamp Out 1/2"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E1, 0x2550), u"Main Out 1/2"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E2, 0x2550), u"Guitar In"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E3, 0x2550), u"Mic In"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E4, 0x2550), u"Rig In"},
    {TESSARO_MEDIA_CATEGORY(0x6E7982E5, 0x2550), u"Line In"},
};
#undef TESSARO_MEDIA_CATEGORY
static_assert(std::size(kMediaCategoryNames) == 24);
// Positions in the table of the names the filter builder uses.
constexpr size_t kMediaMultichannel = 0;
constexpr size_t kMediaFirstLinePair = 1;  // "Line 1/2" .. "Line 15/16": 8 rows
constexpr size_t kMediaLinePairs = 8;
constexpr size_t kMediaSpdif = 10;
