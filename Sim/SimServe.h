// `tessaro-sim serve`: the simulated machine kept running for other
// processes, on real time, until it is told to stop (SIGINT, SIGTERM, the
// command "quit" or the end of its input).
//
// It plugs in the virtual Tessaro with its audio loopback on, loads the
// driver, runs the device service on its socket and, as the package's
// installer would, puts the programs in one folder (links to libParlink.so
// and Tessaro) and writes the package key (SoftwarePath, DeviceInterfaceLib,
// ControlPanelApp, ProductCode, DriverName) and the Uninstall entry's
// DisplayVersion, then saves the machine's registry to a file, which it
// names in PX_MACHINE_HIVE for the programs it starts (the control panel
// reads it there). Its ASIO host (SimServeHost.h) loads libSonvara.so.
//
// Commands, one a line on the standard input:
//   start          the host streams (a ramp through the loopback)
//   stop           the host stops streaming
//   panel          the host opens the driver's control panel
//   unplug, plug   the virtual Tessaro leaves the bus, comes back
//   stop-service   the device service stops (its clients find no device)
//   quit           the end
// Each event is one line on the standard output, flushed at once, for
// people and for the programs that drive it; the first, "ready", comes once
// the machine serves.
#pragma once

#include <cstdio>
#include <string>

struct SimServeOptions {
  // The machine's folder (the registry file, the programs); empty: a new
  // one under /tmp, kept.
  std::string folder;
};

// 0 after a clean stop, 1 when the machine could not start.
int RunServe(std::FILE* out, int in, const SimServeOptions& options);
