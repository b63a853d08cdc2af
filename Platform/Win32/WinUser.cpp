#include "WinUser.h"

#include <mutex>
#include <utility>
#include <vector>

#include "Win32Test.h"

namespace {

struct MessageBoxState {
  std::mutex mutex;
  std::vector<Win32Test::MessageBoxCall> calls;  // guarded by mutex
};

MessageBoxState& Boxes() {
  static auto* state = new MessageBoxState;
  return *state;
}

}  // namespace

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  MessageBoxState& boxes = Boxes();
  std::lock_guard lock(boxes.mutex);
  boxes.calls.push_back(Win32Test::MessageBoxCall{hWnd, lpText != nullptr ? lpText : "",
                                                  lpCaption != nullptr ? lpCaption : "Error", uType});
  return IDOK;
}

namespace Win32Test {

std::vector<MessageBoxCall> TakeMessageBoxes() {
  MessageBoxState& boxes = Boxes();
  std::lock_guard lock(boxes.mutex);
  return std::exchange(boxes.calls, {});
}

}  // namespace Win32Test
