// The MIDI part of tessaro-sim: the USB audio device and its MIDI clock on the
// virtual Tessaro in MIDI loopback mode; a client output stream sends a note and a
// short system-exclusive message, a client input stream reads them back, and
// the report prints both.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when what came back equals what was sent, 1 otherwise.
int RunMidi(std::FILE* out, const SimStreamingOptions& options);
