/*
 * Records the messages that reach test windows and lets a test query them. SetUp puts time and the
 * window system into a known state, registers two classes that share one procedure, and empties
 * the log. Sent messages reach the procedure directly and queued ones when Pump dispatches them.
 * Both end in one process-wide log without a lock, so windows of these classes belong on a single
 * thread.
 */
#include "WindowTestSupport.h"

#include <algorithm>
#include <cstdlib>

namespace WindowTest {
namespace {

// Allocated once and never freed, so it outlives static destruction.
std::vector<Seen>& TheLog() {
  static auto* log = new std::vector<Seen>;
  return *log;
}

LRESULT RecorderProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Logged before the default handling, so a message that DefWindowProcW sends in turn comes after
  // the one that caused it.
  TheLog().push_back(Seen{hwnd, message, wParam, lParam, GetKeyState(VK_SHIFT) < 0});
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Register(const char16_t* name, UINT style) {
  WNDCLASSW wc{};
  wc.style = style;
  wc.lpfnWndProc = &RecorderProc;
  wc.lpszClassName = name;
  wc.cbWndExtra = 16;
  RegisterClassW(&wc);
}

std::string ArtifactPath(const std::string& window) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + window + ".png";
  // Names of parameterised tests contain slashes, which would read as folders: Sizes/Window.Fits/0
  // becomes Sizes_Window.Fits_0. The folder is put in front afterwards and keeps its own.
  std::replace(name.begin(), name.end(), '/', '_');
  return (folder != nullptr ? std::string(folder) + "/" : std::string()) + name;
}

}  // namespace

void WindowFixture::SetUp() {
  Clock::UseVirtualTime();
  Win32Window::ResetForTests();
  Register(u"Recorder", CS_HREDRAW | CS_VREDRAW);
  Register(u"DoubleRecorder", CS_DBLCLKS);
  TheLog().clear();
}

// The pixels are captured before the reset; a window that gives no image is skipped.
void WindowFixture::TearDown() {
  if (HasFailure()) {
    for (size_t i = 0; i < windows_.size(); ++i) {
      Win32Window::Image image;
      if (Win32Window::CaptureWindow(windows_[i], &image) && image.width > 0 && image.height > 0) {
        const std::string path = ArtifactPath("window" + std::to_string(i));
        if (Win32Window::WritePng(image, path)) std::printf("window pixels: %s\n", path.c_str());
      }
    }
  }
  Win32Window::ResetForTests();
  TheLog().clear();
}

HWND WindowFixture::Make(DWORD style, int x, int y, int w, int h, HWND parent, bool doubleClicks) {
  HWND hwnd = CreateWindowExW(0, doubleClicks ? u"DoubleRecorder" : u"Recorder", u"", style, x, y, w, h, parent,
                              nullptr, nullptr, nullptr);
  // Kept even when creation failed, so the number in a PNG's name is the order of the Make calls.
  windows_.push_back(hwnd);
  return hwnd;
}

void WindowFixture::Pump() {
  MSG msg;
  // Messages that handlers post meanwhile are taken by the same loop.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

std::vector<Seen>& WindowFixture::Log() { return TheLog(); }

std::vector<UINT> WindowFixture::Messages(HWND hwnd, std::vector<UINT> ignore) {
  std::vector<UINT> out;
  for (const Seen& s : TheLog()) {
    if ((hwnd == nullptr || s.hwnd == hwnd) && std::find(ignore.begin(), ignore.end(), s.message) == ignore.end()) {
      out.push_back(s.message);
    }
  }
  return out;
}

// Unlike in Messages, a null handle is no wildcard here. The result is a copy, which later
// messages leave alone.
std::vector<Seen> WindowFixture::Take(HWND hwnd, UINT message) {
  std::vector<Seen> out;
  for (const Seen& s : TheLog()) {
    if (s.hwnd == hwnd && s.message == message) out.push_back(s);
  }
  return out;
}

}  // namespace WindowTest
