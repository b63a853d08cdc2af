/*
 * Swaps a block of zeroed peak words in non-paged pool. The old block is freed before the new one
 * is requested, so a failed allocation leaves the array empty.
 */
#include "MeterArray.h"

#include <cstring>

#include "WinKernel.h"

namespace {

// Pool tag of the meter words: "PcNw", the driver's objects and tables.
constexpr ULONG kMeterTag = MAKEFOURCC('P', 'c', 'N', 'w');

}  // namespace

void MeterArray::Free() {
  if (peaks_ != nullptr) {
    ExFreePoolWithTag(peaks_, kMeterTag);
  }
  peaks_ = nullptr;
  count_ = 0;
}

HRESULT MeterArray::AllocateMeters(ULONG count) {
  Free();
  if (count == 0) {
    return S_OK;
  }
  // Widened before the multiply, so a 64-bit SIZE_T cannot wrap; 8 channels take 32 bytes.
  const SIZE_T bytes = static_cast<SIZE_T>(count) * sizeof(ULONG);
  auto* peaks = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kMeterTag));
  if (peaks == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::memset(peaks, 0, bytes);
  peaks_ = peaks;
  count_ = count;
  return S_OK;
}
