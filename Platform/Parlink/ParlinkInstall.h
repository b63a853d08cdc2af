// The registry values that the package's installer writes for the device
// service's clients, under the package key in HKEY_LOCAL_MACHINE
// (ProductRegistry.h):
// where libParlink.so lies (read by the control panel and the ASIO driver),
// and per device the path of its control filter (read by the ASIO driver).
// For the processes that host the simulated machine, which stand in for the
// installer, and their tests.
#pragma once

#include <string>

#include "Parlink.h"

namespace Parlink {

// SoftwarePath and DeviceInterfaceLib: the folder and the file name of the
// library at `libraryPath` (a path with a '/'). False when not written.
bool InstallLibrary(const std::string& libraryPath);

// LastPath of the device that `info` names (its key bytes 0-15 and 152-167
// in hexadecimal): `controlFilterPath`. False when not written.
bool InstallDevicePath(const PX::DeviceInfo& info, const std::u16string& controlFilterPath);

}  // namespace Parlink
