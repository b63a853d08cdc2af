/*
 * Keeps a reference count per object and two process-wide counts, of live objects and of their
 * threads, which DllCanUnloadNow reads. The non-delegating operations work on the object's own
 * count, whereas GetInterface counts through the pointer it hands out, which for an aggregated
 * object can lead to the outer object's count.
 */
#include "ComObjectBase.h"

#include <algorithm>

namespace {
std::atomic<LONG> g_objectCount{0};
std::atomic<LONG> g_threadCount{0};
std::atomic<ComObjectBase::ThreadEndedTestHook> g_threadEndedTestHook{nullptr};
}

ComObjectBase::ComObjectBase(IUnknown* outer)
    : m_controllingUnknown(outer != nullptr ? outer : &m_nonDelegatingUnknown) {
  g_objectCount.fetch_add(1);
}

ComObjectBase::~ComObjectBase() { g_objectCount.fetch_sub(1); }

LONG ComObjectBase::ObjectCount() { return g_objectCount.load(); }

void ComObjectBase::ThreadStarting() { g_threadCount.fetch_add(1); }

void ComObjectBase::ThreadEnded() {
  // Read first: after the count nothing of the library's is read.
  const ThreadEndedTestHook hook = g_threadEndedTestHook.load(std::memory_order_acquire);
  g_threadCount.fetch_sub(1);
  if (hook != nullptr) {
    hook();
  }
}

void ComObjectBase::SetThreadEndedTestHook(ThreadEndedTestHook hook) {
  g_threadEndedTestHook.store(hook, std::memory_order_release);
}

LONG ComObjectBase::ThreadCount() { return g_threadCount.load(); }

HRESULT ComObjectBase::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  if (iid == IID_IUnknown) {
    return GetInterface(&m_nonDelegatingUnknown, out);
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG ComObjectBase::NonDelegatingAddRef() {
  const LONG count = m_referenceCount.fetch_add(1) + 1;
  return static_cast<ULONG>(std::max<LONG>(count, 1));
}

ULONG ComObjectBase::NonDelegatingRelease() {
  const LONG count = m_referenceCount.fetch_sub(1) - 1;
  // The last release takes the count from 1 to 0 and puts it back to 1; a reference taken and
  // dropped during destruction then moves it 1, 2, 1 and does not reach 0 again.
  if (count == 0) {
    // A teardown that takes and drops a reference must not delete twice.
    m_referenceCount.store(1);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(std::max<LONG>(count, 1));
}

HRESULT ComObjectBase::GetInterface(IUnknown* unknown, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = unknown;
  // The reference is added through the same pointer that the caller will later release, so both
  // land on the same count.
  unknown->AddRef();
  return S_OK;
}
