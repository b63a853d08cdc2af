// Text blocks of other programs read through the clipboard service: either
// text format, any length, terminated or not, any bytes. The block is never
// read past its end, wide text is taken up to its first zero within the
// block, and what was read, copied again, is published whole with its zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "ObjectBase/WrapperStringable.h"
#include "System/Clipboard.h"
#include "Win32Test.h"
#include "Windows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the formats: bit 0 CF_TEXT, bit 1 CF_UNICODETEXT
  // (both: the rest split in two at byte 1's value).
  const unsigned pick = (data[0] & 3) != 0 ? data[0] & 3 : 1;
  const std::vector<std::uint8_t> rest(data + 1, data + size);
  std::map<UINT, std::vector<std::uint8_t>> formats;
  if (pick == 3) {
    const std::size_t cut = rest.empty() ? 0 : rest[0] % rest.size();
    formats[CF_TEXT].assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cut));
    formats[CF_UNICODETEXT].assign(rest.begin() + static_cast<std::ptrdiff_t>(cut), rest.end());
  } else {
    formats[pick == 1 ? CF_TEXT : CF_UNICODETEXT] = rest;
  }
  Win32Test::ResetClipboard();
  if (!Win32Test::SetClipboardAsOtherProgram(formats)) std::abort();

  PX::RCPtr<PX::LClipboard> clipboard(new PX::LClipboard(nullptr));
  const PX::RCPtr<PX::LRefCountedObject> read = clipboard->GetData();
  const auto* text = dynamic_cast<const PX::LWrapperStringable<>*>(read.Get());
  if (read && text == nullptr) std::abort();
  if (const auto wide = formats.find(CF_UNICODETEXT); wide != formats.end()) {
    const std::vector<std::uint8_t>& block = wide->second;
    if (block.empty()) {
      if (read) std::abort();  // an empty block cannot be locked
    } else {
      std::u16string expected;
      for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(block[i] | block[i + 1] << 8);
        if (unit == 0) break;
        expected.push_back(unit);
      }
      if (text == nullptr || std::u16string(text->GetData(), static_cast<std::size_t>(text->GetLength())) != expected) {
        std::abort();
      }
    }
  } else if (text == nullptr) {
    std::abort();
  }

  // The text copied again (with a window to own the clipboard) comes out whole.
  if (text != nullptr) {
    static const HWND owner = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = &DefWindowProcW;
      wc.lpszClassName = u"ClipboardFuzzOwner";
      RegisterClassW(&wc);
      return CreateWindowExW(0, u"ClipboardFuzzOwner", u"", WS_POPUP, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }();
    struct Host : PX::IClipboardHost {
      HWND GetClipboardWindow() override { return owner; }
      bool CanPerformEdit(std::int32_t) override { return false; }
      PX::PXRESULT PerformEdit(std::int32_t) override { return 1; }
    } host;
    PX::RCPtr<PX::LClipboard> copier(new PX::LClipboard(&host));
    if (copier->SetData(read) != 0) std::abort();
    std::vector<std::uint8_t> published;
    if (!Win32Test::ReadClipboardAsOtherProgram(CF_UNICODETEXT, &published)) std::abort();
    const std::size_t units = static_cast<std::size_t>(text->GetLength());
    if (published.size() != (units + 1) * 2 || std::memcmp(published.data(), text->GetData(), units * 2) != 0 ||
        published[units * 2] != 0 || published[units * 2 + 1] != 0) {
      std::abort();
    }
  }
  return 0;
}
