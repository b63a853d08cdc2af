// The stand-in's own controls, for tests and for the other stand-ins: how a
// broken contract is reported, what is left over, which calls should fail.
//
// A broken contract (a call above its IRQL, a lock released twice, a pool
// block freed with the wrong tag, ...) is reported through the violation
// handler. The default handler prints the report and aborts the process, as
// the platform would stop the machine; the test fixture (KernelTest.h)
// installs one that fails the running test instead, or collects the reports
// for a test that expects them.
//
// Any thread may call these; the handler runs on the thread that broke the
// contract.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "WinTypes.h"

namespace WinKernel {

enum class Violation {
  IrqlTooHigh,          // a call above the highest IRQL it allows
  IrqlMismatch,         // raise to a lower level, lower to a higher one, a routine returning at another IRQL
  WaitAtRaisedIrql,     // a wait with a non-zero time-out at DISPATCH_LEVEL or above
  WaitNeverSatisfied,   // an infinite wait on virtual time that nothing can end
  SpinLockRecursion,    // acquiring a spin lock the thread already holds
  SpinLockNotOwned,     // releasing a spin lock the thread does not hold
  SpinLockHeld,         // a spin lock still held at teardown or when a DPC or work item returns
  MutexNotOwned,        // releasing a kernel mutex the thread does not own
  RemoveLockUnbalanced, // references left at teardown, or a release without an acquire
  RemoveLockOverflow,   // more references than the high watermark
  PoolLeak,             // pool or contiguous blocks left at teardown
  PoolBadFree,          // a free of a block that is not a live pool block, or with another tag
  WorkItemQueued,       // a work item still queued at teardown, queued twice, or freed while queued
  WorkItemLeak,         // a work item allocated and never freed
  DpcQueued,            // a DPC still queued at teardown
  TimerArmed,           // a kernel timer still set at teardown
  IrpMisuse,            // no stack location left, completing a pending status, freeing a busy IRP
  IrpOutstanding,       // an IRP allocated and not freed at teardown
  DeviceObjectLeak,     // a device object created and not deleted at teardown
  HandleLeak,           // a registry or process handle still open at teardown
  ObjectReferenceLeak,  // an object (event, file, process) still referenced at teardown
  PagesLocked,          // user pages still locked, or an MDL still allocated, at teardown
  MdlMisuse,            // unlocking pages that are not locked, mapping an MDL that is not locked
  KsObjectLeak,         // a kernel-streaming object (filter, pin, stream pointer, event entry) left at teardown
  BadParameter,         // a null or malformed argument that the platform would not survive
  AssertionFailed,      // NT_ASSERT in driver code
};

const char* ViolationName(Violation kind);

struct ViolationReport {
  Violation kind;
  std::string text;
};

using ViolationHandler = std::function<void(const ViolationReport&)>;

// Installs `handler` and returns the previous one; an empty handler restores
// the default (print and abort).
ViolationHandler SetViolationHandler(ViolationHandler handler);
void ReportViolation(Violation kind, std::string text);

// What is outstanding now, across the whole machine.
struct Balance {
  long spinLocksHeld = 0;
  long removeLockReferences = 0;  // references beyond each lock's bias
  long poolBlocks = 0;
  long contiguousBlocks = 0;
  long workItemsAllocated = 0;
  long workItemsQueued = 0;
  long dpcsQueued = 0;
  long timersArmed = 0;
  long irpsAllocated = 0;
  long deviceObjects = 0;
  long registryHandles = 0;
  long objects = 0;         // objects alive (events, files, processes)
  long processHandles = 0;  // handles open in simulated processes
  long lockedMdls = 0;      // MDLs whose pages are locked
  long mdls = 0;            // MDLs allocated
};
Balance CurrentBalance();

// Reports one violation for each kind of thing left over (naming the pool
// tags, locks and IRPs involved), then forgets them, so that the next test
// starts balanced. Returns the number of reports.
int CheckTeardown();

// A stand-in built on this one (kernel streaming, user-mode I/O) adds its own
// leftover report: called by CheckTeardown before the kernel's own reports,
// in the order added; returns how many it reported and forgets them.
void AddTeardownCheck(int (*check)());

// Fault injection. A plan makes calls at one site fail: after `skip` matching
// calls that succeed, the next `count` fail (count kAlways: every one until
// cleared). Sites are the platform's function names: "ExAllocatePoolWithTag"
// (also filtered by tag; tag 0 matches any), "IoAllocateWorkItem",
// "IoAllocateIrp", "IoSetCompletionRoutineEx",
// "MmAllocateContiguousMemorySpecifyCache". Other stand-ins add their own
// sites and ask ShouldFail.
inline constexpr ULONG kAlways = 0;
void FailPoolAllocations(ULONG tag, ULONG count = 1, ULONG skip = 0);
void FailCalls(std::string_view site, ULONG count = 1, ULONG skip = 0);
bool ShouldFail(std::string_view site, ULONG tag = 0);
void ClearFaults();

// A pool tag from its four characters as they appear in memory, "PcNw".
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | (static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16) |
         (static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24);
}
std::string PoolTagText(ULONG tag);

}  // namespace WinKernel
