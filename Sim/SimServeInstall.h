// The package's installer, as `tessaro-sim serve` stands in for it: the
// programs in one folder and the values under the package key and its
// Uninstall entry in the machine's registry.
#pragma once

#include <string>

// Links libParlink.so and Tessaro into `programs` (made if missing) and
// writes SoftwarePath (that folder), DeviceInterfaceLib, ControlPanelApp,
// ProductCode and DriverName under the package key, and DisplayVersion
// under the product's Uninstall entry. False when any of it failed.
bool InstallPackage(const std::string& programs);
