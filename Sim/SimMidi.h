// The MIDI part of tessaro-sim: the loaded driver's MIDI filter, opened by a
// simulated user process as the system's MIDI stack would, with the virtual
// Tessaro in MIDI loopback mode. A frame of a note and a system-exclusive
// message (a timing clock inside it) goes to the filter's render pin; the
// capture pin's frames bring it back; the report prints both.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when what came back equals what was sent, 1 otherwise.
int RunMidi(std::FILE* out, const SimStreamingOptions& options);
