#include "WinUser.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "TextEncoding.h"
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
  const char* log = std::getenv("PX_LOG_MESSAGE_BOXES");
  if (log != nullptr && log[0] != 0) {
    std::fprintf(stderr, "MessageBox: [%s] %s\n", lpCaption != nullptr ? lpCaption : "Error",
                 lpText != nullptr ? lpText : "");
  }
  MessageBoxState& boxes = Boxes();
  std::lock_guard lock(boxes.mutex);
  boxes.calls.push_back(Win32Test::MessageBoxCall{hWnd, lpText != nullptr ? lpText : "",
                                                  lpCaption != nullptr ? lpCaption : "Error", uType});
  return IDOK;
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const std::string text = lpText != nullptr ? WinTypes::Utf16ToUtf8(lpText) : std::string();
  const std::string caption = lpCaption != nullptr ? WinTypes::Utf16ToUtf8(lpCaption) : std::string("Error");
  return MessageBoxA(hWnd, text.c_str(), caption.c_str(), uType);
}

namespace Win32Test {

std::vector<MessageBoxCall> TakeMessageBoxes() {
  MessageBoxState& boxes = Boxes();
  std::lock_guard lock(boxes.mutex);
  return std::exchange(boxes.calls, {});
}

}  // namespace Win32Test
