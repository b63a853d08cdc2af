// The audio-pin part of tessaro-sim: a Windows audio client in a simulated
// user process opens the loaded driver's "Out 1-2" and "In 1-2" filters,
// plays a count of frames through a render pin and records it back through
// a capture pin while the virtual Tessaro loops its outputs back to its
// inputs, and reports the frames moved, the pins' positions, and the frames
// that came back lost, repeated or silent, and where. A second run restarts
// the engine halfway.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when the count came back whole and in order (across the
// restart: after one break no longer than the restart's), 1 otherwise.
int RunPins(std::FILE* out, const SimStreamingOptions& options);
