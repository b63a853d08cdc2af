#include "ShellApi.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Win32Test.h"

namespace {

struct ShellState {
  std::mutex mutex;
  std::vector<Win32Test::ShellCall> calls;  // guarded by mutex
  ULONG_PTR result = 42;                    // guarded by mutex
};

ShellState& Shell() {
  static auto* state = new ShellState;
  return *state;
}

std::u16string Text(LPCWSTR text) { return text == nullptr ? std::u16string() : std::u16string(text); }

}  // namespace

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory,
                        INT nShowCmd) {
  ShellState& shell = Shell();
  std::lock_guard lock(shell.mutex);
  shell.calls.push_back(Win32Test::ShellCall{hwnd, lpOperation != nullptr, Text(lpOperation), Text(lpFile),
                                             Text(lpParameters), Text(lpDirectory), nShowCmd});
  return reinterpret_cast<HINSTANCE>(shell.result);
}

namespace Win32Test {

std::vector<ShellCall> TakeShellCalls() {
  ShellState& shell = Shell();
  std::lock_guard lock(shell.mutex);
  return std::exchange(shell.calls, {});
}

void SetShellResult(ULONG_PTR result) {
  ShellState& shell = Shell();
  std::lock_guard lock(shell.mutex);
  shell.result = result;
}

}  // namespace Win32Test
