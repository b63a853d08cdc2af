// Controls of the kernel-streaming stand-in for tests: reference clocks for
// pins, and what is outstanding.
#pragma once

#include <atomic>

#include "Ks.h"

namespace Ks {

// Every pin created from now on gets `clock` as its reference clock (held
// until the pin goes); null: pins have none (KsPinGetReferenceClockInterface
// then fails with STATUS_UNSUCCESSFUL).
void SetDefaultReferenceClock(PIKSREFERENCECLOCK clock);

// A reference clock that reads the machine clock (100-ns units) and counts
// its references; Release never frees it.
class MachineReferenceClock final : public IKsReferenceClock {
 public:
  NTSTATUS QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }
  LONGLONG GetTime() override;
  LONGLONG GetPhysicalTime() override { return GetTime(); }
  LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) override;
  LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) override { return GetCorrelatedTime(SystemTime); }
  NTSTATUS GetState(KSSTATE* State) override {
    *State = KSSTATE_RUN;
    return STATUS_SUCCESS;
  }
  ULONG References() const { return references_; }

 private:
  std::atomic<ULONG> references_{0};
};

// Frames queued on all pins and not completed.
long QueuedFrames();

}  // namespace Ks
