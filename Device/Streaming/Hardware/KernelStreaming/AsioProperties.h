// The ASIO property set of the control filter, KSPROPSETID_DriverAsio, as
// user-mode clients (the ASIO driver of this package) send and read it with
// IOCTL_KS_PROPERTY: the item ids are in DriverPropertySets.h, the layouts of
// their data in DriverRecords.h, the status flags in AsioSessionStatus.h.
//
// Every request is a KSPROPERTY {set, id, flags} (24 bytes; 32 for the
// indexed channel-info items, whose u32 index follows it). Handles and
// addresses are 64-bit; a 32-bit process sends them as 32-bit values at the
// positions of the 32-bit layouts, which the driver sign-extends.
#pragma once

#include "AsioSessionStatus.h"
#include "DriverPropertySets.h"
#include "DriverRecords.h"
#include "Ks.h"
#include "WinTypes.h"

// The set's 21 items, in id order, for the control filter's automation table.
extern const KSPROPERTY_ITEM kAsioPropertyItems[21];
