// The platform's calls behind KsDeviceHandle.
#pragma once

#include "KsDeviceHandle.h"

const KsSystemCalls& PlatformKsSystemCalls();
