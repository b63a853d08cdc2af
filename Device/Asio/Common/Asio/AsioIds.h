// The ids this driver is known by: its COM class, which is also the id of its
// IASIO interface and the name of its registry key (the product's system
// GUID), and the control filter's private property sets that it sends
// requests to (DriverPropertySets.h).
#pragma once

#include "DriverPropertySets.h"
#include "Guid.h"
#include "ProductRegistry.h"

inline constexpr const GUID& CLSID_PellamAsio = kSystemGuid;
inline constexpr const GUID& IID_IPellamAsio = kSystemGuid;
