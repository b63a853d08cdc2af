// The identities the driver publishes: the reference GUID of its audio
// filters and the media-category names of the bridge pins. Its system GUID,
// the control filter's private property and event sets, their items and
// records are the contract with its clients (Device/Interface).
#pragma once

#include "DriverPropertySets.h"
#include "DriverRecords.h"
#include "Guid.h"
#include "ProductRegistry.h"
#include "WinTypes.h"

// The reference GUID by which the device context recognises audio filter factories.
TESSARO_DEFINE_GUID(kAudioFilterGuid, 0x456DC893, 0x44B5, 0x4220, 0x9C, 0x43, 0x87, 0x69, 0x7C, 0x5A, 0x09, 0x7C);
// Manufacturer of the component id.
TESSARO_DEFINE_GUID(kComponentManufacturer, 0xD5A48096, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
// The CLSID value of the audio filters' device interfaces.
inline constexpr char16_t kAudioFilterClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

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
