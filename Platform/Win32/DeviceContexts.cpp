/*
 * Hands out device contexts as plain numbers and remembers which window each was made for. GetDC
 * adds an entry, ReleaseDC removes it and WindowFromDC looks it up, all under one lock. The count
 * of open entries lets a test find contexts that were not released.
 */
#include "WinUser.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Win32Test.h"

namespace {

struct DeviceContexts {
  std::mutex lock;
  // Guarded by lock: device context to its window.
  std::unordered_map<HDC, HWND> open;
  // Guarded by lock: the value of the next device context (never reused).
  std::uintptr_t next = 0x10000;
};

DeviceContexts& Contexts() {
  static DeviceContexts contexts;
  return contexts;
}

}  // namespace

HDC GetDC(HWND hWnd) {
  DeviceContexts& contexts = Contexts();
  std::lock_guard<std::mutex> hold(contexts.lock);
  HDC dc = reinterpret_cast<HDC>(contexts.next);
  // Values go up by 4, 0x10000 and then 0x10004, so a released context cannot be mistaken for a
  // later one.
  contexts.next += 4;
  contexts.open.emplace(dc, hWnd);
  return dc;
}

int ReleaseDC(HWND hWnd, HDC hDC) {
  DeviceContexts& contexts = Contexts();
  std::lock_guard<std::mutex> hold(contexts.lock);
  auto found = contexts.open.find(hDC);
  // A context is released only with the window it was made for; a mismatch returns 0 and leaves it
  // open.
  if (found == contexts.open.end() || found->second != hWnd) {
    return 0;
  }
  contexts.open.erase(found);
  return 1;
}

HWND WindowFromDC(HDC hDC) {
  DeviceContexts& contexts = Contexts();
  std::lock_guard<std::mutex> hold(contexts.lock);
  auto found = contexts.open.find(hDC);
  return found == contexts.open.end() ? nullptr : found->second;
}

long Win32Test::OpenDeviceContexts() {
  DeviceContexts& contexts = Contexts();
  std::lock_guard<std::mutex> hold(contexts.lock);
  return static_cast<long>(contexts.open.size());
}
