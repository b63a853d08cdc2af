// The ids this driver is known by: its COM class (also the id of its IASIO
// interface, and the name of its registry key) and the control filter's two
// private property sets that it sends requests to.
#pragma once

#include "Guid.h"

// {2F2C3859-81C9-466E-88C2-23EF72C9EE7D}
TESSARO_DEFINE_GUID(CLSID_PellamAsio, 0x2F2C3859, 0x81C9, 0x466E, 0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D);
inline constexpr const GUID& IID_IPellamAsio = CLSID_PellamAsio;
// The class id in registry form, as it appears in key paths and window class names.
inline constexpr char kPellamAsioClsidText[] = "{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";

// {55A8C0F3-67A0-4AF8-9C0D-EC86AE3F6789}
TESSARO_DEFINE_GUID(KSPROPSETID_DriverDevice, 0x55A8C0F3, 0x67A0, 0x4AF8, 0x9C, 0x0D, 0xEC, 0x86, 0xAE, 0x3F, 0x67, 0x89);
// {EC564D60-879D-44B9-8AFF-9B9656A80B36}
TESSARO_DEFINE_GUID(KSPROPSETID_DriverAsio, 0xEC564D60, 0x879D, 0x44B9, 0x8A, 0xFF, 0x9B, 0x96, 0x56, 0xA8, 0x0B, 0x36);
