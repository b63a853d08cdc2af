// The product's identity and the registry values its parts share.
//
// The system GUID names the product everywhere: it is the kernel driver's
// control-filter reference string and the name of its settings key, the ASIO
// driver's COM class id (and the id of its IASIO interface), the subkey of
// the package key below, and the prefix of the control panel's window class.
//
// The installer writes the package key, under HKEY_LOCAL_MACHINE:
//
//   Software\Halvex\Audio\Drivers\{system GUID}
//     SoftwarePath        folder of the package's programs and libraries
//     DeviceInterfaceLib  file name of the device service's library
//     ControlPanelApp     file name of the control panel
//     DriverName          the name the ASIO driver reports, with " ASIO"
//     ProductCode         the installer's product code (its Uninstall entry)
//     <device key>\Instances\<instance key>
//       LastPath          the control filter's path of that device
//
// Device and instance keys are 16 bytes each, written as 32 upper-case
// hexadecimal digits, two per byte, high digit first, in byte order. The
// kernel driver keeps its per-location settings in the 32-bit view of the
// same tree (kDriverSettingsKey).
#pragma once

#include "Guid.h"
#include "WinTypes.h"

// The texts below are composed from these two, so that each is spelled once
// (undefined at the end of this file).
#define TESSARO_SYSTEM_GUID_TEXT "{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}"
#define TESSARO_DRIVERS_SUBKEY "Halvex\\Audio\\Drivers"

TESSARO_DEFINE_GUID(kSystemGuid, 0x2F2C3859, 0x81C9, 0x466E, 0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D);
inline constexpr char16_t kSystemGuidText[] = u"" TESSARO_SYSTEM_GUID_TEXT;
inline constexpr char kSystemGuidTextA[] = TESSARO_SYSTEM_GUID_TEXT;

// The control panel's window class, by which the ASIO driver finds a running panel.
inline constexpr char16_t kControlPanelWindowClass[] = u"" TESSARO_SYSTEM_GUID_TEXT "_ControlPanel";
inline constexpr char kControlPanelWindowClassA[] = TESSARO_SYSTEM_GUID_TEXT "_ControlPanel";

// Under HKEY_LOCAL_MACHINE: the package key, and its parent, the key that
// holds the package key under the system GUID's name.
inline constexpr char16_t kPackageKey[] = u"Software\\" TESSARO_DRIVERS_SUBKEY "\\" TESSARO_SYSTEM_GUID_TEXT;
inline constexpr char16_t kPackageParentKey[] = u"Software\\" TESSARO_DRIVERS_SUBKEY;
inline constexpr char16_t kInstancesKey[] = u"Instances";

inline constexpr char16_t kSoftwarePathValue[] = u"SoftwarePath";
inline constexpr char16_t kDeviceInterfaceLibValue[] = u"DeviceInterfaceLib";
inline constexpr char16_t kControlPanelAppValue[] = u"ControlPanelApp";
inline constexpr char16_t kDriverNameValue[] = u"DriverName";
inline constexpr char16_t kProductCodeValue[] = u"ProductCode";
inline constexpr char16_t kLastPathValue[] = u"LastPath";

// The kernel driver's settings: relative to \Registry\Machine, in the 32-bit
// view; the driver's own key is this + "\" + the system GUID.
inline constexpr char16_t kDriverSettingsKey[] = u"Software\\Wow6432Node\\" TESSARO_DRIVERS_SUBKEY;
// The same as kernel paths.
inline constexpr char16_t kDriverSettingsPath[] =
    u"\\Registry\\Machine\\Software\\Wow6432Node\\" TESSARO_DRIVERS_SUBKEY;
inline constexpr char16_t kDriverOwnSettingsPath[] =
    u"\\Registry\\Machine\\Software\\Wow6432Node\\" TESSARO_DRIVERS_SUBKEY "\\" TESSARO_SYSTEM_GUID_TEXT;

#undef TESSARO_SYSTEM_GUID_TEXT
#undef TESSARO_DRIVERS_SUBKEY
