#include "KsSystemCallsPlatform.h"

#include "Windows.h"

namespace {

// For reading and writing, shared with nobody, an existing device only.
HANDLE OpenFilter(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Synchronous: returns when the driver has answered.
BOOL SendIoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned) {
  DWORD bytes = 0;
  const BOOL sent = DeviceIoControl(handle, code, in, inSize, out, outSize, &bytes, nullptr);
  *returned = bytes;
  return sent;
}

void CloseFilter(HANDLE handle) { CloseHandle(handle); }

constexpr KsSystemCalls kPlatformCalls = {
    .open = &OpenFilter,
    .ioControl = &SendIoControl,
    .close = &CloseFilter,
};

}  // namespace

const KsSystemCalls& PlatformKsSystemCalls() { return kPlatformCalls; }
