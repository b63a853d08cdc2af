// Peak meter words of the audio stream router (two arrays per router).
//
// One unsigned 32-bit peak per channel in the scale of a left-justified
// 32-bit sample (0x7FFFFFFF full scale); the meter loops only raise a peak,
// its reader clears it. Storage is non-paged pool, tag "PcNw". The owner's
// meter spin lock guards the words; `AllocateMeters` and `Free` run at
// PASSIVE_LEVEL.
#pragma once

#include "HResult.h"
#include "WinTypes.h"

class MeterArray {
 public:
  MeterArray() = default;
  ~MeterArray() { Free(); }
  MeterArray(const MeterArray&) = delete;
  MeterArray& operator=(const MeterArray&) = delete;

  // Frees the old words and allocates `count` zeroed ones. E_OUTOFMEMORY
  // leaves no words (count 0); a count of 0 succeeds with none.
  HRESULT AllocateMeters(ULONG count);
  void Free();

  ULONG Count() const { return count_; }
  ULONG* Peaks() { return peaks_; }
  const ULONG* Peaks() const { return peaks_; }

 private:
  ULONG count_ = 0;
  ULONG* peaks_ = nullptr;
};
