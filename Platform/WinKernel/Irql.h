// Interrupt request levels. Each thread has its own IRQL, PASSIVE_LEVEL at
// start; spin locks raise it to DISPATCH_LEVEL, DPCs run at DISPATCH_LEVEL and
// work items at PASSIVE_LEVEL. Every stand-in call checks the highest IRQL at
// which the platform allows it and reports IrqlTooHigh above it.
#pragma once

#include "KernelContract.h"
#include "WinTypes.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL CMCI_LEVEL = 5;
constexpr KIRQL CLOCK_LEVEL = 13;
constexpr KIRQL IPI_LEVEL = 14;
constexpr KIRQL POWER_LEVEL = 14;
constexpr KIRQL PROFILE_LEVEL = 15;
constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
// Raises to `NewIrql` (not below the current level) and stores the old level.
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Lowers back to a level saved by KeRaiseIrql (not above the current level).
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace WinKernel {
// Reports IrqlTooHigh, naming `caller`, when the current IRQL is above
// `highest`. Returns whether the call is allowed.
bool RequireIrql(KIRQL highest, const char* caller);
}  // namespace WinKernel

// At the top of code that may touch pageable memory or block.
#define PAGED_CODE() ((void)WinKernel::RequireIrql(APC_LEVEL, __func__))

#define NT_ASSERT(expression) \
  ((expression) ? (void)0 : WinKernel::ReportViolation(WinKernel::Violation::AssertionFailed, #expression))
#define ASSERT(expression) NT_ASSERT(expression)
