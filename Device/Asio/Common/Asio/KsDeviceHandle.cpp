#include "KsDeviceHandle.h"

#include <atomic>

#include "KsRequest.h"
#include "Handles.h"
#include "KsSystemCallsPlatform.h"

namespace {

std::atomic<const KsSystemCalls*> g_systemCalls{nullptr};

const KsSystemCalls& SystemCalls() {
  const KsSystemCalls* calls = g_systemCalls.load(std::memory_order_acquire);
  return calls != nullptr ? *calls : PlatformKsSystemCalls();
}

}  // namespace

void SetKsSystemCalls(const KsSystemCalls* calls) { g_systemCalls.store(calls, std::memory_order_release); }

KsDeviceHandle::~KsDeviceHandle() { Release(); }

bool KsDeviceHandle::Open(const char* path) {
  Release();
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
  const bool sent = SystemCalls().ioControl(handle, IOCTL_KS_PROPERTY, const_cast<void*>(request), requestSize, data,
                                            dataSize, &bytes) != FALSE;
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
