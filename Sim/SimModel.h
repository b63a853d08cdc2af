#pragma once

#include <cstdio>

// The control panel's device model connected through libParlink.so and the
// service to the loaded driver and the virtual Tessaro: prints the model's
// view of the device as it changes, while a buffer size is set through the
// model, then the model's answer to a rate query. Returns 0 when the model
// connected and the driver took the size.
int RunModel(std::FILE* out, bool realTime);
