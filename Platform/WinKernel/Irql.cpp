#include "Irql.h"

#include <string>

#include "KernelInternal.h"

namespace {
// Read on every lock and stand-in call: the initial-exec model reaches it
// without a call into the dynamic loader (the library is loaded with the
// program, never opened later on its own).
__attribute__((tls_model("initial-exec"))) thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() { return currentIrql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  if (NewIrql < currentIrql) {
    WinKernel::ReportViolation(WinKernel::Violation::IrqlMismatch,
                               "KeRaiseIrql to " + std::to_string(NewIrql) + " below the current IRQL " +
                                   std::to_string(currentIrql));
  }
  *OldIrql = currentIrql;
  currentIrql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  if (NewIrql > currentIrql) {
    WinKernel::ReportViolation(WinKernel::Violation::IrqlMismatch,
                               "KeLowerIrql to " + std::to_string(NewIrql) + " above the current IRQL " +
                                   std::to_string(currentIrql));
  }
  currentIrql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

namespace WinKernel {

bool RequireIrql(KIRQL highest, const char* caller) {
  if (currentIrql <= highest) {
    return true;
  }
  ReportViolation(Violation::IrqlTooHigh, std::string(caller) + " called at IRQL " + std::to_string(currentIrql) +
                                              " (highest allowed " + std::to_string(highest) + ")");
  return false;
}

void SetIrqlForStandIn(KIRQL irql) { currentIrql = irql; }

}  // namespace WinKernel
