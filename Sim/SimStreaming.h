// The streaming part of tessaro-sim: the virtual Tessaro on the bus, the
// streaming engine on it, a few seconds of isochronous streaming both ways,
// and a report per second.
#pragma once

#include <cstdio>

struct SimStreamingOptions {
  double seconds = 5;      // of streaming
  bool realTime = false;   // on the machine's real clock instead of virtual time
  double ratePpm = 0;      // the device's clock off its nominal rate
};

// Returns 0 when the stream ran without an error, 1 otherwise.
int RunStreaming(std::FILE* out, const SimStreamingOptions& options);
