/*
 * Connects user-mode handles to the kernel's handle table and keeps each thread's last error.
 * InsertHandle wraps a shared KernelObject in a kernel object body, and LookupHandle unwraps it
 * again or presents a kernel event as a KernelEvent. Waits gather the objects' dispatcher headers
 * and go to the kernel's WaitOnObjects under the dispatcher lock. Kernel references are counted by
 * hand here, so each path must release its reference or pass it on.
 */
#include "Handles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <new>

#include "IoApi.h"
#include "Win32Internal.h"
#include "Win32Test.h"

namespace Win32Internal {
namespace {

// One value per thread, so a failure on one thread does not overwrite the code another is about to
// read.
thread_local DWORD lastError = ERROR_SUCCESS;

// Objects of the user-mode side that the kernel does not know by type: the
// object's body holds the stand-in's own object.
using Holder = std::shared_ptr<KernelObject>;

// The Holder was built in place inside the body, so its destructor is called by hand. This drops
// the table's share of the user-mode object.
void DeleteHolder(PVOID body) { static_cast<Holder*>(body)->~Holder(); }

// Every wrapped object shares this one type, created at first use. LookupHandle compares against
// it before it treats a body as a Holder.
POBJECT_TYPE HolderType() {
  static POBJECT_TYPE type = WinKernel::CreateObjectType({"Win32", nullptr});
  return type;
}

// A kernel event seen through a user handle; holds a reference.
class KernelEvent : public KernelObject {
 public:
  // Takes over a reference the caller already holds and adds none; the destructor gives it back.
  explicit KernelEvent(PKEVENT event) : event_(event) {}
  ~KernelEvent() override { ObDereferenceObject(event_); }
  bool IsSignalled() const override { return event_->Header.SignalState > 0; }
  DISPATCHER_HEADER* Header() const override { return &event_->Header; }
  void Satisfy() override {
    // A synchronization event lets one wait through and resets itself. A notification event stays
    // signalled.
    if (event_->Header.Type == EventSynchronizationObject) {
      event_->Header.SignalState = 0;
    }
  }

 private:
  PKEVENT event_;
};

// Virtual time moves without touching any waitable object; this hook wakes
// the waiters after each instant so that they see their deadlines.
bool WakeWaitersOnStep(void*) {
  NotifyWaiters();
  return false;
}

void RegisterStepHookOnce() {
  static std::once_flag once;
  // Waits come here repeatedly, but a second registration would wake the waiters twice per step.
  std::call_once(once, [] { Clock::AddStepHook(&WakeWaitersOnStep, nullptr); });
}

}  // namespace

Clock::PiMutex& WaitLock() { return WinKernel::DispatcherLock(); }

void NotifyWaiters() { WinKernel::WakeAllWaiters(); }

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  PVOID body = WinKernel::CreateObject(HolderType(), sizeof(Holder), &DeleteHolder);
  if (body == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The body is raw memory until this line, so the Holder must be constructed before the object
  // can be reached through a handle or released.
  new (body) Holder(std::move(object));
  HANDLE handle = InsertObject(body, GENERIC_ALL | EVENT_ALL_ACCESS);
  // Drops the creation reference whether or not the insertion worked. On success the handle keeps
  // the object alive; on failure nothing does and it goes away.
  ObDereferenceObject(body);
  return handle;
}

HANDLE InsertObject(PVOID body, ACCESS_MASK access) {
  HANDLE handle = WinKernel::InsertHandle(PsGetCurrentProcess(), body, access);
  if (handle == nullptr) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
  }
  return handle;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  PVOID body = nullptr;
  handle = reinterpret_cast<HANDLE>(WinKernel::FromCurrentProcess(reinterpret_cast<ULONG_PTR>(handle)));
  if (!NT_SUCCESS(WinKernel::ReferenceHandle(PsGetCurrentProcess(), handle, &body, nullptr))) {
    return nullptr;
  }
  const POBJECT_TYPE type = WinKernel::ObjectTypeOf(body);
  if (type == HolderType()) {
    // The copy is taken before the release, since that may destroy the Holder in the body.
    Holder object = *static_cast<Holder*>(body);
    ObDereferenceObject(body);
    return object;
  }
  if (type == *ExEventObjectType) {
    // The reference from ReferenceHandle moves into the wrapper, so it is not released here. Each
    // lookup makes a new wrapper, so compare events by header and not by wrapper address.
    return std::make_shared<KernelEvent>(static_cast<PKEVENT>(body));
  }
  ObDereferenceObject(body);
  return nullptr;
}

PKEVENT ReferenceEvent(HANDLE handle) {
  PVOID body = nullptr;
  handle = reinterpret_cast<HANDLE>(WinKernel::FromCurrentProcess(reinterpret_cast<ULONG_PTR>(handle)));
  if (!NT_SUCCESS(WinKernel::ReferenceHandle(PsGetCurrentProcess(), handle, &body, nullptr))) {
    return nullptr;
  }
  if (WinKernel::ObjectTypeOf(body) != *ExEventObjectType) {
    ObDereferenceObject(body);
    return nullptr;
  }
  // The reference stays with the caller, who must release it with ObDereferenceObject.
  return static_cast<PKEVENT>(body);
}

Clock::Time DeadlineAfter(DWORD milliseconds) {
  // The largest value means no time limit and must not be computed as a time. Other values count
  // from the virtual clock's present.
  if (milliseconds == 0xFFFFFFFF) {
    return Clock::kNever;
  }
  return Clock::Now() + static_cast<Clock::Time>(milliseconds) * Clock::kMillisecond;
}

bool WaitUntilImpl(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, bool (*satisfied)(void*),
                   void* context, const std::shared_ptr<KernelObject>* objects, DWORD count) {
  RegisterStepHookOnce();
  std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers;
  // The count is cut to the size of the fixed array before the loop fills it.
  count = std::min<DWORD>(count, MAXIMUM_WAIT_OBJECTS);
  for (DWORD i = 0; i < count; ++i) headers[i] = objects[i]->Header();
  return WinKernel::WaitOnObjects(lock, headers.data(), count, deadline,
                                  [satisfied, context] { return satisfied(context); }, nullptr);
}

void SetLastErrorFromStatus(NTSTATUS status) { lastError = RtlNtStatusToDosError(status); }

}  // namespace Win32Internal

BOOL CloseHandle(HANDLE hObject) {
  const NTSTATUS status = WinKernel::UserClose(hObject);
  if (!NT_SUCCESS(status)) {
    // Whatever status the kernel gave, callers see ERROR_INVALID_HANDLE.
    Win32Internal::lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return TRUE;
}

DWORD GetLastError() { return Win32Internal::lastError; }

void SetLastError(DWORD dwErrCode) { Win32Internal::lastError = dwErrCode; }

namespace Win32Test {

long OpenKernelHandles() { return WinKernel::ProcessHandleCount(PsGetCurrentProcess()); }

}  // namespace Win32Test
