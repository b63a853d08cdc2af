// The loopback part of tessaro-sim: the USB audio device on the virtual
// Tessaro in audio loopback mode, one client stream that plays a counter
// (and one impulse) on every output and records every input, and a report
// of the reported and measured round trip, frames moved and dropouts.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when every played frame came back in order, 1 otherwise.
int RunLoopback(std::FILE* out, const SimStreamingOptions& options);
