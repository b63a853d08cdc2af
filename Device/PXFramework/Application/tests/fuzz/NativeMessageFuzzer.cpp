// Sequences of native messages into a framework window with a small tree:
// any message of the window's map (and a few others), any wParam and
// lParam, copied-data blocks of any size and content. Pointers the messages
// carry point at real data of the stated size (a block allocated at exactly
// that size, so that a read past it is caught); a window that was closed is
// made again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Application/OSWindow.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;

constexpr UINT kMessages[] = {
    WM_PAINT,         WM_KEYDOWN,         WM_KEYUP,         WM_SYSKEYDOWN,     WM_SYSKEYUP,       WM_CHAR,
    WM_LBUTTONDOWN,   WM_LBUTTONUP,       WM_LBUTTONDBLCLK, WM_MBUTTONDOWN,    WM_MBUTTONUP,      WM_MBUTTONDBLCLK,
    WM_RBUTTONDOWN,   WM_RBUTTONUP,       WM_RBUTTONDBLCLK, WM_NCLBUTTONDOWN,  WM_NCMBUTTONDOWN,  WM_NCRBUTTONDOWN,
    WM_SIZING,        WM_SIZE,            WM_MOVE,          WM_CLOSE,          WM_MOUSEMOVE,      WM_MOUSEWHEEL,
    WM_MOUSEHWHEEL,   WM_CAPTURECHANGED,  WM_KICKIDLE,      WM_SETFOCUS,       WM_KILLFOCUS,      WM_SYSCOMMAND,
    WM_COPYDATA,      WM_DESTROYCLIPBOARD, WM_RENDERFORMAT, WM_RENDERALLFORMATS, WM_DISPLAYCHANGE, WM_POWERBROADCAST,
    WM_TIMER,         WM_USER,
};

RCPtr<LRenderer> CreateRecording(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LRecordingRenderer); }

struct Fixture {
  Fixture() {
    LRenderer::RegisterRendererType(kRendererGdiPlus, &CreateRecording);
    app = RCPtr<TestFrameworkApp>(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Fuzz"))));
    app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
    app->GetClipboard()->Initialize();
  }
  void EnsureWindow() {
    if (window != nullptr) return;
    window = new OSWindow;
    window->SetOwnerReference(&window);
    window->CreateEx(0, nullptr, u"Fuzz", WS_POPUP | WS_VISIBLE, 0, 0, 200, 120, nullptr, nullptr);
    window->CreateRootWindow(kRendererGdiPlus);
    RCPtr<LControl> content = MakeControl(nullptr, u"content", nullptr, FlatLookList(0xFF202020));
    MakeControl(content, u"left", PlaceAt(10, 10, 80, 40));
    MakeControl(content, u"right", PlaceAt(100, 10, 80, 40));
    window->GetRootWindow()->SetContentControl(content);
  }
  RCPtr<TestFrameworkApp> app;
  OSWindow* window = nullptr;
};

std::uint32_t Take32(const std::uint8_t*& data, std::size_t& size) {
  std::uint32_t v = 0;
  const std::size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;
  while (size > 0) {
    fixture->EnsureWindow();
    const HWND hwnd = fixture->window->GetHandle();
    const UINT message = kMessages[data[0] % std::size(kMessages)];
    ++data;
    --size;
    const WPARAM wParam = Take32(data, size);
    LPARAM lParam = static_cast<LPARAM>(static_cast<std::int32_t>(Take32(data, size)));
    std::unique_ptr<std::uint8_t[]> block;
    COPYDATASTRUCT copy{};
    RECT rect{};
    if (message == WM_COPYDATA) {
      // A block of the next (first byte) bytes, allocated at exactly that size.
      const std::size_t length = size > 0 ? std::min<std::size_t>(data[0], size - 1) : 0;
      if (size > 0) {
        ++data;
        --size;
      }
      block.reset(new std::uint8_t[length == 0 ? 1 : length]);
      std::memcpy(block.get(), data, length);
      data += length;
      size -= length;
      copy.dwData = (wParam & 1) != 0 ? OSWindow::kCommandLineData : wParam;
      copy.cbData = static_cast<DWORD>(length);
      copy.lpData = (wParam & 2) != 0 ? nullptr : block.get();
      if (copy.lpData == nullptr) copy.cbData = static_cast<DWORD>(wParam >> 8);  // a size with no data
      lParam = reinterpret_cast<LPARAM>(&copy);
    } else if (message == WM_SIZING) {
      rect = {static_cast<LONG>(static_cast<std::int16_t>(wParam)), static_cast<LONG>(static_cast<std::int16_t>(wParam >> 16)),
              static_cast<LONG>(static_cast<std::int16_t>(lParam)), static_cast<LONG>(static_cast<std::int16_t>(lParam >> 16))};
      lParam = reinterpret_cast<LPARAM>(&rect);
    }
    SendMessageW(hwnd, message, wParam, lParam);
    fixture->app->ProcessNotifications((wParam & 4) != 0);
  }
  ReleaseCapture();
  return 0;
}
