#include "KsDeviceHandle.h"

#include <atomic>
#include <cstring>

#include "KsRequest.h"
#include "Handles.h"
#include "KsSystemCallsPlatform.h"
#include "MemoryApi.h"

namespace {

// The request page: the request header, then the value from kValueAt.
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kValueAt = 64;

std::atomic<const KsSystemCalls*> g_systemCalls{nullptr};

const KsSystemCalls& SystemCalls() {
  const KsSystemCalls* calls = g_systemCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : PlatformKsSystemCalls();
}

}  // namespace

void SetKsSystemCalls(const KsSystemCalls* calls) { g_systemCalls.store(calls, std::memory_order_release); }

KsDeviceHandle::~KsDeviceHandle() {
  Release();
  if (m_page != nullptr) {
    VirtualFree(m_page, 0, MEM_RELEASE);
  }
}

bool KsDeviceHandle::Open(const char* path) {
  Release();
  {
    std::lock_guard page(m_pageLock);
    if (m_page == nullptr) {
      m_page = static_cast<BYTE*>(VirtualAlloc(nullptr, kPageBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    }
  }
  const HANDLE handle = SystemCalls().open(path);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  HANDLE previous = nullptr;
  {
    std::lock_guard hold(m_lock);
    if (m_useCount == 0) {
      m_handle = handle;
      m_useCount = 1;
      m_open = true;
      return true;
    }
    // A request on the previous handle is still under way; it closes that
    // one when it ends. Another Open won the race meanwhile: keep its handle.
    previous = handle;
  }
  SystemCalls().close(previous);
  return false;
}

bool KsDeviceHandle::IsOpen() const {
  std::lock_guard hold(m_lock);
  return m_open;
}

bool KsDeviceHandle::IoControl(const void* request, ULONG requestSize, void* data, ULONG dataSize, ULONG* returned) {
  HANDLE handle = nullptr;
  {
    std::lock_guard hold(m_lock);
    if (!m_open) {
      return false;
    }
    ++m_useCount;
    handle = m_handle;
  }
  ULONG bytes = 0;
  bool sent = false;
  {
    std::unique_lock page(m_pageLock);
    if (m_page != nullptr && requestSize <= kValueAt && dataSize <= kPageBytes - kValueAt) {
      std::memcpy(m_page, request, requestSize);
      if (dataSize != 0) {
        std::memcpy(m_page + kValueAt, data, dataSize);
      }
      sent = SystemCalls().ioControl(handle, IOCTL_KS_PROPERTY, m_page, requestSize,
                                     dataSize != 0 ? m_page + kValueAt : nullptr, dataSize, &bytes) != FALSE;
      if (dataSize != 0) {
        std::memcpy(data, m_page + kValueAt, dataSize);
      }
    } else {
      page.unlock();
      sent = SystemCalls().ioControl(handle, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestSize, data,
                                     dataSize, &bytes) != FALSE;
    }
  }
  if (returned != nullptr) {
    *returned = bytes;
  }
  bool last = false;
  {
    std::lock_guard hold(m_lock);
    last = --m_useCount == 0;
    if (last) {
      m_handle = nullptr;
    }
  }
  if (last) {
    // Released during the request: its answer belongs to a device that is
    // gone for this driver.
    SystemCalls().close(handle);
    return false;
  }
  return sent;
}

void KsDeviceHandle::Release() {
  HANDLE handle = nullptr;
  {
    std::lock_guard hold(m_lock);
    if (!m_open) {
      return;
    }
    m_open = false;
    if (--m_useCount != 0) {
      return;
    }
    handle = m_handle;
    m_handle = nullptr;
  }
  SystemCalls().close(handle);
}

void KsDeviceHandle::Close() { Release(); }
