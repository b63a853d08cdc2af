// The ASIO host run of tessaro-sim: on real time, with the driver loaded, the
// device service running and the virtual Tessaro's audio loopback on, the
// program loads libSonvara.so as an ASIO host does (dlopen, the class
// factory), lists what the driver offers, streams a ramp on every output for
// the run's seconds and finds it again in the inputs, then stops and lets
// the driver go. The report: the driver's name and version, the channels,
// the latencies, the buffer switches and the late ones, and the round trip
// measured through the loopback against the reported latencies.
#pragma once

#include <cstdio>

struct SimAsioOptions {
  double seconds = 5;
  unsigned long bufferFrames = 512;
};

// Returns 0 when the session ran and the ramp came back.
int RunAsioHost(std::FILE* out, const SimAsioOptions& options);
