// What the parts of the stand-in share: the handle table and the one wait
// mechanism behind every waitable object. Not for callers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "Clock.h"
#include "TextEncoding.h"
#include "Dispatcher.h"
#include "NtStatus.h"
#include "ObjectManager.h"
#include "UserIo.h"
#include "WinTypes.h"

namespace Win32Internal {

// A waitable object. Its state is guarded by WaitLock(). A kernel object
// (an event) wakes its own waiters when signalled; whoever changes the state
// of any other object calls NotifyWaiters().
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  virtual bool IsSignalled() const = 0;
  // The kernel's dispatcher object behind this one, null when there is none.
  virtual DISPATCHER_HEADER* Header() const { return nullptr; }
  // A wait was satisfied by this object (an auto-reset event resets here).
  virtual void Satisfy() {}
};

Clock::PiMutex& WaitLock();
// Wakes every waiting thread.
void NotifyWaiters();

// Handles live in the current simulated process's table, with the kernel's
// objects: a user event is a kernel event (KEVENT) that drivers reference by
// the same handle.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// A handle for a kernel object (takes a reference of its own).
HANDLE InsertObject(PVOID body, ACCESS_MASK access);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// The kernel event a handle names, referenced; null when it names none.
PKEVENT ReferenceEvent(HANDLE handle);
// GetLastError's value for a status, as the platform maps it.
void SetLastErrorFromStatus(NTSTATUS status);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Deadline on the machine clock `milliseconds` from now (INFINITE: never).
Clock::Time DeadlineAfter(DWORD milliseconds);

// Waits with WaitLock() held in `lock` until `satisfied` or the deadline;
// returns whether it was satisfied. Woken when one of `objects` (their
// Header(), when they have one) is signalled, and by NotifyWaiters. In
// virtual time with auto-advance the waiting thread moves the clock itself
// towards the deadline.
template <class Predicate>
bool WaitUntil(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, Predicate satisfied,
               const std::shared_ptr<KernelObject>* objects = nullptr, DWORD count = 0);

bool WaitUntilImpl(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, bool (*satisfied)(void*),
                   void* context, const std::shared_ptr<KernelObject>* objects, DWORD count);

template <class Predicate>
bool WaitUntil(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, Predicate satisfied,
               const std::shared_ptr<KernelObject>* objects, DWORD count) {
  return WaitUntilImpl(
      lock, deadline, [](void* p) { return (*static_cast<Predicate*>(p))(); }, &satisfied, objects, count);
}

// UTF-16 (null-terminated) to UTF-8; unpaired surrogates become U+FFFD.
inline std::string ToUtf8(const WCHAR* text) { return WinTypes::Utf16ToUtf8(text); }
inline std::u16string ToUtf16(const char* text) { return WinTypes::Utf8ToUtf16(text); }

}  // namespace Win32Internal
