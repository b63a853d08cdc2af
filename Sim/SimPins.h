// The audio-pin part of tessaro-sim: a Windows audio client in a simulated
// user process opens the loaded driver's "Out 1-2" and "In 1-2" filters,
// plays a 1 kHz tone through a render pin and records it back through a
// capture pin while the virtual Tessaro loops its outputs back to its
// inputs, and reports the frames moved, the pins' positions and whether the
// tone came back sample for sample.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when the tone came back whole and in order, 1 otherwise.
int RunPins(std::FILE* out, const SimStreamingOptions& options);
