#include "KsDeviceHandle.h"

#include <atomic>
#include <cstring>

#include "KsRequest.h"
#include "Handles.h"
#include "KsSystemCallsPlatform.h"
#include "MemoryApi.h"

namespace {

// The request page: kRequestSlots slots of kSlotBytes, each the request
// header, then the value from kValueAt. A page of a request's own is laid
// out as one slot of the page's size.
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kSlotBytes = kPageBytes / kRequestSlots;
constexpr ULONG kValueAt = 64;
static_assert(kRequestSlots <= 32 && kSlotBytes > kValueAt);

std::atomic<const KsSystemCalls*> g_systemCalls{nullptr};

const KsSystemCalls& SystemCalls() {
  const KsSystemCalls* calls = g_systemCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : PlatformKsSystemCalls();
}

}  // namespace

void SetKsSystemCalls(const KsSystemCalls* calls) { g_systemCalls.store(calls, std::memory_order_release); }

KsDeviceHandle::~KsDeviceHandle() {
  Release();
  if (BYTE* page = m_page.load(); page != nullptr) {
    VirtualFree(page, 0, MEM_RELEASE);
  }
}

bool KsDeviceHandle::Open(const char* path) {
  Release();
  {
    std::lock_guard page(m_pageLock);
    if (m_page.load() == nullptr) {
      m_page = static_cast<BYTE*>(VirtualAlloc(nullptr, kPageBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
  }
  const HANDLE handle = SystemCalls().open(path);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  {
    std::lock_guard hold(m_openLock);
    // With the word at 0 nothing else changes it: no request starts without
    // the open reference, and every one under way has ended.
    if (m_state.load(std::memory_order_acquire) == 0) {
      m_handle.store(handle, std::memory_order_relaxed);
      m_state.store(kOpenReference | 1, std::memory_order_release);
      return true;
    }
  }
  // A request on the previous handle is still under way; it closes that one
  // when it ends.
  SystemCalls().close(handle);
  return false;
}

bool KsDeviceHandle::IsOpen() const { return (m_state.load(std::memory_order_acquire) & kOpenReference) != 0; }

bool KsDeviceHandle::IoControl(const void* request, ULONG requestSize, void* data, ULONG dataSize, ULONG* returned) {
  // A use of the handle, taken only while the open reference is held.
  ULONG state = m_state.load(std::memory_order_acquire);
  do {
    if ((state & kOpenReference) == 0) {
      return false;
    }
  } while (!m_state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  const HANDLE handle = m_handle.load(std::memory_order_relaxed);
  BYTE* const page = m_page.load(std::memory_order_acquire);
  ULONG bytes = 0;
  bool sent = false;
  // A free slot of the page, else (no slot free, or the request larger than
  // a slot) a page of its own.
  BYTE* carrier = nullptr;
  ULONG slot = kRequestSlots;
  const bool fits = requestSize <= kValueAt && dataSize <= kPageBytes - kValueAt;
  if (fits && page != nullptr && dataSize <= kSlotBytes - kValueAt) {
    ULONG busy = m_slotsBusy.load(std::memory_order_relaxed);
    for (;;) {
      slot = 0;
      while (slot < kRequestSlots && (busy & (1u << slot)) != 0) ++slot;
      if (slot == kRequestSlots) break;
      if (m_slotsBusy.compare_exchange_weak(busy, busy | (1u << slot), std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        carrier = page + slot * kSlotBytes;
        break;
      }
    }
  }
  const bool ownPage = carrier == nullptr && fits && page != nullptr;
  if (ownPage) {
    carrier = static_cast<BYTE*>(VirtualAlloc(nullptr, kPageBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  if (carrier != nullptr) {
    std::memcpy(carrier, request, requestSize);
    if (dataSize != 0) {
      std::memcpy(carrier + kValueAt, data, dataSize);
    }
    sent = SystemCalls().ioControl(handle, IOCTL_KS_PROPERTY, carrier, requestSize,
                                   dataSize != 0 ? carrier + kValueAt : nullptr, dataSize, &bytes) != FALSE;
    if (dataSize != 0) {
      std::memcpy(data, carrier + kValueAt, dataSize);
    }
    if (slot < kRequestSlots) {
      m_slotsBusy.fetch_and(~(1u << slot), std::memory_order_release);
    } else {
      VirtualFree(carrier, 0, MEM_RELEASE);
    }
  } else {
    // No memory of the process's own could be had: the caller's buffers as
    // they are.
    sent = SystemCalls().ioControl(handle, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestSize, data,
                                   dataSize, &bytes) != FALSE;
  }
  if (returned != nullptr) {
    *returned = bytes;
  }
  // The last use after a Release: the handle is this request's to close.
  if (m_state.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Released during the request: its answer belongs to a device that is
    // gone for this driver.
    SystemCalls().close(handle);
    return false;
  }
  return sent;
}

void KsDeviceHandle::Release() {
  HANDLE handle = nullptr;
  ULONG state = 0;
  {
    // Under the lock of Open, the handle is the one of the open reference.
    std::lock_guard hold(m_openLock);
    handle = m_handle.load(std::memory_order_relaxed);
    state = m_state.load(std::memory_order_acquire);
    do {
      if ((state & kOpenReference) == 0) {
        return;
      }
    } while (!m_state.compare_exchange_weak(state, (state & ~kOpenReference) - 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire));
  }
  // No request under way: the handle is ours to close; else the last one
  // closes it.
  if ((state & ~kOpenReference) == 1) {
    SystemCalls().close(handle);
  }
}

void KsDeviceHandle::Close() { Release(); }
