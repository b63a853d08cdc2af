/*
 * Delivers reports of broken kernel rules and decides which calls are made to fail on purpose. A
 * report goes to the installed handler, or is printed and ends the program when there is none.
 * Failures are armed as plans by FailPoolAllocations or FailCalls and used up by ShouldFail, which
 * each site that can fail asks before doing its work. Handler and plans have separate locks.
 */
#include "KernelContract.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "PiMutex.h"

namespace WinKernel {
namespace {

std::mutex handlerLock;
ViolationHandler handler;

// One armed failure: the first `skip` matching calls pass, the next `count` fail, and then the
// plan is removed.
struct FaultPlan {
  std::string site;
  ULONG tag;  // pool plans only; 0 matches any tag
  ULONG skip;
  ULONG count;  // kAlways: until cleared
};

// Guards `plans`; `anyPlans` lets the common case skip the lock.
Clock::PiMutex faultLock{"the fault plans' lock"};
std::vector<FaultPlan> plans;
std::atomic<bool> anyPlans{false};

}  // namespace

const char* ViolationName(Violation kind) {
  switch (kind) {
    case Violation::IrqlTooHigh: return "IrqlTooHigh";
    case Violation::IrqlMismatch: return "IrqlMismatch";
    case Violation::WaitAtRaisedIrql: return "WaitAtRaisedIrql";
    case Violation::WaitNeverSatisfied: return "WaitNeverSatisfied";
    case Violation::SpinLockRecursion: return "SpinLockRecursion";
    case Violation::SpinLockNotOwned: return "SpinLockNotOwned";
    case Violation::SpinLockHeld: return "SpinLockHeld";
    case Violation::MutexNotOwned: return "MutexNotOwned";
    case Violation::RemoveLockUnbalanced: return "RemoveLockUnbalanced";
    case Violation::RemoveLockOverflow: return "RemoveLockOverflow";
    case Violation::PoolLeak: return "PoolLeak";
    case Violation::PoolBadFree: return "PoolBadFree";
    case Violation::WorkItemQueued: return "WorkItemQueued";
    case Violation::WorkItemLeak: return "WorkItemLeak";
    case Violation::DpcQueued: return "DpcQueued";
    case Violation::TimerArmed: return "TimerArmed";
    case Violation::IrpMisuse: return "IrpMisuse";
    case Violation::IrpOutstanding: return "IrpOutstanding";
    case Violation::DeviceObjectLeak: return "DeviceObjectLeak";
    case Violation::HandleLeak: return "HandleLeak";
    case Violation::ObjectReferenceLeak: return "ObjectReferenceLeak";
    case Violation::PagesLocked: return "PagesLocked";
    case Violation::MdlMisuse: return "MdlMisuse";
    case Violation::KsObjectLeak: return "KsObjectLeak";
    case Violation::BadParameter: return "BadParameter";
    case Violation::AssertionFailed: return "AssertionFailed";
  }
  return "Unknown";
}

// Returns the previous handler so that the caller can put it back. An empty handler restores the
// default of printing and aborting.
ViolationHandler SetViolationHandler(ViolationHandler h) {
  std::lock_guard lock(handlerLock);
  ViolationHandler previous = std::move(handler);
  handler = std::move(h);
  return previous;
}

void ReportViolation(Violation kind, std::string text) {
  ViolationHandler h;
  {
    // The handler is copied under the lock and called outside it, so it may report again or
    // replace itself without a deadlock. Once it returns, so does this function, and the reporting
    // code must be able to carry on.
    std::lock_guard lock(handlerLock);
    h = handler;
  }
  const ViolationReport report{kind, std::move(text)};
  if (h) {
    h(report);
    return;
  }
  std::fprintf(stderr, "kernel contract broken: %s: %s\n", ViolationName(kind), report.text.c_str());
  std::abort();
}

void FailPoolAllocations(ULONG tag, ULONG count, ULONG skip) {
  std::lock_guard lock(faultLock);
  plans.push_back({"ExAllocatePoolWithTag", tag, skip, count});
  anyPlans = true;
}

void FailCalls(std::string_view site, ULONG count, ULONG skip) {
  std::lock_guard lock(faultLock);
  plans.push_back({std::string(site), 0, skip, count});
  anyPlans = true;
}

// The first plan matching site and tag decides alone; later ones wait until it is used up. With
// skip 2 and count 1, the first two calls pass, the third fails and removes the plan, and the
// fourth passes.
bool ShouldFail(std::string_view site, ULONG tag) {
  if (!anyPlans.load(std::memory_order_relaxed)) {
    return false;
  }
  std::lock_guard lock(faultLock);
  for (auto it = plans.begin(); it != plans.end(); ++it) {
    if (it->site != site || (it->tag != 0 && it->tag != tag)) {
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    // A kAlways plan is not counted down and stays until ClearFaults.
    if (it->count != kAlways && --it->count == 0) {
      plans.erase(it);
      anyPlans = !plans.empty();
    }
    return true;
  }
  return false;
}

void ClearFaults() {
  std::lock_guard lock(faultLock);
  plans.clear();
  anyPlans = false;
}

// Takes the lowest byte first, the order in which a tag's characters lie in memory: 0x20707249
// gives "Irp ". Bytes outside printable ASCII become '?'.
std::string PoolTagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

}  // namespace WinKernel
