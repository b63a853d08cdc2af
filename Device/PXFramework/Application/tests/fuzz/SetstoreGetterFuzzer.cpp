// The settings proxy's text getters against a library that answers anything:
// any status, any needed size, any bytes in the buffer (with or without a
// NUL). The proxy never reads or writes outside a buffer it handed out, and
// its out text is the default unless a call answered 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Application/Setstore.h"
#include "HResult.h"
#include "Win32Test.h"

namespace {

const std::uint8_t* g_data = nullptr;
std::size_t g_left = 0;
std::int32_t g_lastStatus = 0;

std::int32_t Take32() {
  std::int32_t value = 0;
  const std::size_t n = g_left < 4 ? g_left : 4;
  std::memcpy(&value, g_data, n);
  g_data += n;
  g_left -= n;
  return value;
}

std::int32_t Answer(char* buffer, std::int32_t size, std::int32_t* needed) {
  g_lastStatus = Take32() % 4 == 0 ? 0 : (Take32() % 2 == 0 ? -2 : -3);
  *needed = Take32() % (1 << 16);
  // Fill what the buffer holds (the proxy says its size) from the input.
  const std::size_t fill = static_cast<std::size_t>(size) < g_left ? static_cast<std::size_t>(size) : g_left;
  std::memcpy(buffer, g_data, fill);
  g_data += fill;
  g_left -= fill;
  return g_lastStatus;
}

std::int32_t GetIniValueStr(std::int32_t, const char*, const char*, char* buffer, std::int32_t size,
                            std::int32_t* needed) {
  return Answer(buffer, size, needed);
}

std::int32_t GetTextAt(std::int32_t, const char*, std::int32_t, char* buffer, std::int32_t size,
                       std::int32_t* needed) {
  return Answer(buffer, size, needed);
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = [] {
    Win32Test::AddTestModule(u"\\fuzz\\Setstore.dll",
                             {{{"GetIniValueStr", reinterpret_cast<void*>(&GetIniValueStr)},
                               {"GetKeyNameAt", reinterpret_cast<void*>(&GetTextAt)},
                               {"GetArrayItemAt", reinterpret_cast<void*>(&GetTextAt)}},
                              {}});
    return true;
  }();
  (void)registered;
  g_data = data;
  g_left = size;
  PX::LSetstore settings;
  settings.Load(PX::WString(u"\\fuzz"));
  PX::WString text(u"before");
  const PX::PXRESULT result = settings.GetIniValueStr(1, PX::WString(u"k"), PX::WString(u"default"), text);
  Check(result == 0 || text == PX::WString(u"default"));
  Check(result != 0 || g_lastStatus == 0);
  PX::WString item(u"before");
  if (settings.GetArrayItemAt(1, PX::WString(u"a"), 0, item) != 0) Check(item.IsEmpty());
  PX::WString name(u"before");
  if (settings.GetKeyNameAt(1, PX::WString(), 0, name) != 0) Check(name.IsEmpty());
  return 0;
}
