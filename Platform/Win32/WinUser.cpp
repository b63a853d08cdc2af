/*
 * Answers message boxes, on a display or without one. Both entry points first pass the box to
 * Record, which stores it as UTF-8 and works out the default button's answer. If a window backend
 * and a presenter are both set, the presenter's answer is returned instead; otherwise the default
 * stands. Tests drain the stored calls, which a mutex guards because any thread may show a box.
 */
#include "WinUser.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "TextEncoding.h"
#include "UserInternal.h"
#include "Win32Test.h"
#include "WindowBackend.h"

namespace {

struct MessageBoxState {
  std::mutex mutex;
  std::vector<Win32Test::MessageBoxCall> calls;  // guarded by mutex
};

// Created on first use and never deleted, so a box shown while static objects are being destroyed
// still finds its mutex and list.
MessageBoxState& Boxes() {
  static auto* state = new MessageBoxState;
  return *state;
}

std::atomic<Win32Window::MessageBoxPresenter> g_presenter{nullptr};

// Records and logs a box; returns the answer given at once (its default button).
int Record(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  const char* log = std::getenv("PX_LOG_MESSAGE_BOXES");
  if (log != nullptr && log[0] != 0) {
    std::fprintf(stderr, "MessageBox: [%s] %s\n", lpCaption != nullptr ? lpCaption : "Error",
                 lpText != nullptr ? lpText : "");
  }
  {
    MessageBoxState& boxes = Boxes();
    std::lock_guard lock(boxes.mutex);
    boxes.calls.push_back(Win32Test::MessageBoxCall{hWnd, lpText != nullptr ? lpText : "",
                                                    lpCaption != nullptr ? lpCaption : "Error", uType});
  }
  // Left uninitialised: MessageBoxButtons writes only the entries the type uses, and the default
  // index stays within them.
  int answers[3];
  Win32Window::MessageBoxButtons(uType, answers);
  return answers[Win32Window::MessageBoxDefaultButton(uType)];
}

// The box on the display, when there is one to show it on.
Win32Window::MessageBoxPresenter Presenter() {
  return Win32User::Backend() != nullptr ? g_presenter.load() : nullptr;
}

}  // namespace

int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
  const int answer = Record(hWnd, lpText, lpCaption, uType);
  // The pointer is loaded once and kept, so a presenter change on another thread cannot make it
  // null between the test and the call. Record has released its mutex by now, so the list stays
  // usable while the box is open.
  if (const Win32Window::MessageBoxPresenter present = Presenter()) {
    const std::u16string text = lpText != nullptr ? WinTypes::Utf8ToUtf16(lpText) : std::u16string();
    const std::u16string caption = lpCaption != nullptr ? WinTypes::Utf8ToUtf16(lpCaption) : std::u16string(u"Error");
    return present(hWnd, text.c_str(), caption.c_str(), uType);
  }
  return answer;
}

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const std::string text = lpText != nullptr ? WinTypes::Utf16ToUtf8(lpText) : std::string();
  const std::string caption = lpCaption != nullptr ? WinTypes::Utf16ToUtf8(lpCaption) : std::string("Error");
  const int answer = Record(hWnd, text.c_str(), caption.c_str(), uType);
  if (const Win32Window::MessageBoxPresenter present = Presenter()) {
    // The presenter gets the caller's UTF-16 text directly; the UTF-8 copies serve only the record
    // and the log.
    return present(hWnd, lpText != nullptr ? lpText : u"", lpCaption != nullptr ? lpCaption : u"Error", uType);
  }
  return answer;
}

namespace Win32Window {

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { g_presenter = presenter; }

// Fills answers in button order and returns how many were written; entries from that count on are
// untouched.
int MessageBoxButtons(UINT type, int (&answers)[3]) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      answers[0] = IDOK, answers[1] = IDCANCEL;
      return 2;
    case MB_ABORTRETRYIGNORE:
      answers[0] = IDABORT, answers[1] = IDRETRY, answers[2] = IDIGNORE;
      return 3;
    case MB_YESNOCANCEL:
      answers[0] = IDYES, answers[1] = IDNO, answers[2] = IDCANCEL;
      return 3;
    case MB_YESNO:
      answers[0] = IDYES, answers[1] = IDNO;
      return 2;
    case MB_RETRYCANCEL:
      answers[0] = IDRETRY, answers[1] = IDCANCEL;
      return 2;
    default:
      answers[0] = IDOK;
      return 1;
  }
}

int MessageBoxDefaultButton(UINT type) {
  int answers[3];
  const int count = MessageBoxButtons(type, answers);
  const int named = (type & MB_DEFMASK) == MB_DEFBUTTON2 ? 1 : (type & MB_DEFMASK) == MB_DEFBUTTON3 ? 2 : 0;
  // A default beyond the last button falls back to the first: MB_YESNO with MB_DEFBUTTON3 names
  // index 2 of 2 buttons, giving 0 (IDYES), while MB_DEFBUTTON2 gives 1 (IDNO).
  return named < count ? named : 0;
}

}  // namespace Win32Window

namespace Win32Test {

std::vector<MessageBoxCall> TakeMessageBoxes() {
  MessageBoxState& boxes = Boxes();
  std::lock_guard lock(boxes.mutex);
  // Taking and emptying happen under one lock, so no box is lost or returned twice.
  return std::exchange(boxes.calls, {});
}

}  // namespace Win32Test
