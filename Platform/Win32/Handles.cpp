#include "Handles.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "Win32Internal.h"

namespace Win32Internal {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
  ULONG_PTR next = 0x104;                                                // guarded by mutex
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // outlives every static destructor
  return *table;
}

thread_local DWORD lastError = ERROR_SUCCESS;

// Virtual time moves without touching any waitable object; this hook wakes
// the waiters after each instant so that they see their deadlines.
bool WakeWaitersOnStep(void*) {
  NotifyWaiters();
  return false;
}

void RegisterStepHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Clock::AddStepHook(&WakeWaitersOnStep, nullptr); });
}

}  // namespace

std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::condition_variable& WaitChanged() {
  static auto* changed = new std::condition_variable;
  return *changed;
}

void NotifyWaiters() {
  { std::lock_guard lock(WaitLock()); }
  WaitChanged().notify_all();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const ULONG_PTR value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

Clock::Time DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == 0xFFFFFFFF) {
    return Clock::kNever;
  }
  return Clock::Now() + static_cast<Clock::Time>(milliseconds) * Clock::kMillisecond;
}

bool WaitUntilImpl(std::unique_lock<std::mutex>& lock, Clock::Time deadline, bool (*satisfied)(void*),
                   void* context) {
  RegisterStepHookOnce();
  return Clock::WaitFor(lock, WaitChanged(), deadline, [satisfied, context] { return satisfied(context); });
}

}  // namespace Win32Internal

BOOL CloseHandle(HANDLE hObject) {
  auto& table = Win32Internal::Table();
  std::shared_ptr<Win32Internal::KernelObject> object;  // released outside the lock
  {
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(hObject));
    if (it == table.objects.end()) {
      Win32Internal::lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    object = std::move(it->second);
    table.objects.erase(it);
  }
  return TRUE;
}

DWORD GetLastError() { return Win32Internal::lastError; }

void SetLastError(DWORD dwErrCode) { Win32Internal::lastError = dwErrCode; }
