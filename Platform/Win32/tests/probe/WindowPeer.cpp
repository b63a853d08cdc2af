// Another program for the cross-process window tests.
//
//   WindowPeer <class> serve    a top-level window titled "Peer", its messages taken
//   WindowPeer <class> iconic   the same, minimised
//   WindowPeer <class> hang     the window, its messages never taken
//   WindowPeer <class> send     finds the class's window and sends it WM_COPYDATA
//                               (dwData 7, "hello" and its zero)
//
// It says "ready" on its standard output once its window exists, and then
// one line for each message of interest ("WM_COPYDATA <dwData> <bytes in
// hex>", "WM_ACTIVATE <wParam>", "WM_SIZE <wParam>"), and answers WM_USER
// with wParam * 1000 + lParam; send mode says
// "sent <result> <last error>". A line "destroy" on its standard input
// destroys the window ("destroyed"); the end of its input ends it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "ProcessThreadsApi.h"
#include "TextEncoding.h"
#include "Windows.h"

namespace {

constexpr UINT kDestroy = WM_APP + 1;
constexpr UINT kEnd = WM_APP + 2;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COPYDATA: {
      const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      std::string line = "WM_COPYDATA " + std::to_string(copy->dwData) + " ";
      const auto* bytes = static_cast<const unsigned char*>(copy->lpData);
      for (DWORD i = 0; i < copy->cbData; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        line += hex;
      }
      Say(line);
      return 2000 + static_cast<LRESULT>(copy->cbData);
    }
    case WM_USER: return static_cast<LRESULT>(wParam * 1000 + static_cast<WPARAM>(lParam));
    case WM_ACTIVATE: Say("WM_ACTIVATE " + std::to_string(LOWORD(wParam))); break;
    case WM_SIZE: Say("WM_SIZE " + std::to_string(wParam)); break;
    default: break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Turns the lines of the standard input into thread messages.
void ReadInput(DWORD thread) {
  std::string line;
  char c;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line == "destroy") PostThreadMessageW(thread, kDestroy, 0, 0);
    line.clear();
  }
  PostThreadMessageW(thread, kEnd, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::u16string className = WinTypes::Utf8ToUtf16(argv[1]);
  const std::string mode = argv[2];

  if (mode == "send") {
    HWND target = FindWindowW(className.c_str(), nullptr);
    const char text[] = "hello";
    COPYDATASTRUCT copy{7, sizeof text, const_cast<char*>(text)};
    const LRESULT result = target != nullptr ? SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)) : -1;
    Say("sent " + std::to_string(result) + " " + std::to_string(GetLastError()));
    return 0;
  }

  WNDCLASSW wc{};
  wc.lpfnWndProc = &Proc;
  wc.lpszClassName = className.c_str();
  if (RegisterClassW(&wc) == 0) return 3;
  HWND window = CreateWindowExW(0, className.c_str(), u"Peer", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr, nullptr,
                                nullptr, nullptr);
  if (window == nullptr) return 4;
  ShowWindow(window, mode == "iconic" ? SW_SHOWMINNOACTIVE : SW_SHOW);
  // Taken before "ready", so that the test sees only what its own calls cause.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  Say("ready");

  if (mode == "hang") {
    char c;
    while (read(0, &c, 1) == 1) {
    }
    return 0;
  }
  std::thread input(&ReadInput, GetCurrentThreadId());
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kDestroy) {
      DestroyWindow(window);
      Say("destroyed");
    } else if (msg.hwnd == nullptr && msg.message == kEnd) {
      break;
    } else {
      DispatchMessageW(&msg);
    }
  }
  input.join();
  return 0;
}
