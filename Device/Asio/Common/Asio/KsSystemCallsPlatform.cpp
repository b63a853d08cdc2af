#include "KsSystemCallsPlatform.h"

#include "Windows.h"

namespace {

// This machine publishes no device interfaces to user mode yet: every open
// finds no device.
HANDLE OpenFilter(const char* /*path*/) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

BOOL SendIoControl(HANDLE /*handle*/, ULONG /*code*/, void* /*in*/, ULONG /*inSize*/, void* /*out*/,
                   ULONG /*outSize*/, ULONG* returned) {
  *returned = 0;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

void CloseFilter(HANDLE handle) { CloseHandle(handle); }

constexpr KsSystemCalls kPlatformCalls = {
    .open = &OpenFilter,
    .ioControl = &SendIoControl,
    .close = &CloseFilter,
};

}  // namespace

const KsSystemCalls& PlatformKsSystemCalls() { return kPlatformCalls; }
