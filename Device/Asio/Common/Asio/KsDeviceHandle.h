// An open control filter of one device, shared by the threads that send it
// requests.
//
// Open opens the filter's path for reading and writing without sharing, so
// that no other process can use the device's ASIO session meanwhile. The use
// count is 1 while the handle is open and rises by one for the duration of
// each request; whichever thread lowers it to 0, a Release or the end of the
// last request under way, closes the system handle. A Release during a
// request therefore never closes the handle under it, and no request starts
// on a handle once it was released.
//
// A request and its value travel in memory of the process's own
// (VirtualAlloc): what a process hands the kernel must be its memory, which
// for a 32-bit process lies below 4 GiB, and the caller's stack or heap need
// not be. A page taken at the first Open holds kRequestSlots slots; each
// request takes a free one for as long as it is under way, so that requests
// from different threads never wait for each other: the buffer-switch
// thread's request of each period goes through while a host thread's
// request (a position, a property) is held inside the system call. A
// request that finds no slot free, or is larger than a slot, travels in a
// page of its own taken for it.
//
// Threads: the host's threads, the buffer-switch thread and the reset-watch
// thread may call every operation at the same time. A request takes no
// lock: the count is one atomic word. Open and Release take a lock against
// each other, never across a system call.
#pragma once

#include <atomic>
#include <mutex>

#include "WinTypes.h"

// How a handle reaches the system. The default calls the platform; a test
// may put its own in place (SetKsSystemCalls) while no handle is open.
struct KsSystemCalls {
  // The open handle, or INVALID_HANDLE_VALUE.
  HANDLE (*open)(const char* path);
  BOOL (*ioControl)(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned);
  void (*close)(HANDLE handle);
};
// Null puts the platform's calls back.
void SetKsSystemCalls(const KsSystemCalls* calls);

class KsDeviceHandle {
 public:
  KsDeviceHandle() = default;
  ~KsDeviceHandle();
  KsDeviceHandle(const KsDeviceHandle&) = delete;
  KsDeviceHandle& operator=(const KsDeviceHandle&) = delete;

  // Releases a previous handle first. True when the path opened.
  bool Open(const char* path);
  // True from a successful Open until Release or Close.
  bool IsOpen() const;
  // Sends IOCTL_KS_PROPERTY and waits for its end. False when closed (no
  // system call) or when the system refused the request; also false when the
  // handle was released during the request, which then closes it.
  bool IoControl(const void* request, ULONG requestSize, void* data, ULONG dataSize, ULONG* returned);
  // Gives up the open reference: the handle closes now, or when the last
  // request under way ends. Nothing when not open.
  void Release();
  // The same as Release: the handle is never closed under a request.
  void Close();

 private:
  // The use count, with kOpenReference while the open reference is held:
  // 1 for that reference and 1 for each request under way. One word, so that
  // a request never waits for another thread to start or end.
  static constexpr ULONG kOpenReference = 0x80000000u;
  std::atomic<ULONG> m_state{0};
  std::atomic<HANDLE> m_handle{nullptr};  // valid while m_state is not 0
  std::mutex m_openLock;                  // one Open or Release at a time
  // The page of the request slots, taken at the first Open (under
  // m_pageLock); null when none could be had.
  std::mutex m_pageLock;
  std::atomic<BYTE*> m_page{nullptr};
  std::atomic<ULONG> m_slotsBusy{0};  // bit n: slot n carries a request
};

// Slots of the request page; each holds the request header, then the value.
inline constexpr ULONG kRequestSlots = 4;
