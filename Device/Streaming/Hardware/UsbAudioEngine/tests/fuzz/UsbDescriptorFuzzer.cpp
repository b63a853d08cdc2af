// Feeds arbitrary bytes to the descriptor reading as a configuration
// descriptor: every interface and endpoint found is parsed, and the clock
// entities are searched. Any read outside the buffer is caught by ASan.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "UsbTransportDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFF) return 0;
  // An exact-size copy, so that ASan sees any read past what arrived.
  std::vector<UCHAR> bytes(data, data + size);
  ULONG usable = 0;
  if (!NT_SUCCESS(UsbDescriptors::ValidateConfiguration(bytes.data(), static_cast<ULONG>(bytes.size()), &usable))) {
    return 0;
  }
  UsbDescriptors::ParseClockEntities(bytes.data(), usable);
  for (LONG number = 0; number < 8; ++number) {
    for (LONG alternate = 0; alternate < 3; ++alternate) {
      const LONG at = UsbDescriptors::FindInterface(bytes.data(), usable, number, alternate);
      if (at < 0) continue;
      for (ULONG endpoint = 0; endpoint < 4; ++endpoint) {
        StreamFormatInfo info;
        UsbDescriptors::ParseStreamingDescriptors(bytes.data(), usable, static_cast<ULONG>(at), endpoint, &info);
      }
    }
  }
  return 0;
}
