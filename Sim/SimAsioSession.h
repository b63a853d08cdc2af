// The ASIO part of tessaro-sim: an ASIO host in a simulated 64-bit user
// process runs a whole session through the loaded driver's control filter,
// as the ASIO driver does (buffer size, buffers, events, start, a thread
// waiting on the half events, half done, stop, release), while the virtual
// Tessaro loops its outputs back to its inputs. It reports the halves
// switched, the late ones, and the round trip the driver reports against
// the one a ramp measures through the loop.
#pragma once

#include <cstdio>

#include "SimStreaming.h"

// Returns 0 when the ramp came back whole; on virtual time also when no half
// was late (on real time late halves are reported, as the machine's load
// allows).
int RunAsioSession(std::FILE* out, const SimStreamingOptions& options);
