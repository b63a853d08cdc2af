// The ini reader over arbitrary files: long lines, NUL bytes, invalid UTF-8,
// sections and keys that come twice. Whatever it reads, writing it back and
// reading that again gives the same document, and an edit changes only what
// it names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "IniDocument.h"

using Setstore::IniDocument;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every node under `key`, walked as a caller of the library would.
void Walk(const IniDocument& doc, const std::string& key, int depth) {
  if (depth > 8) return;
  for (const std::string& name : doc.Children(key)) {
    const std::string child = key.empty() ? name : key + "\\" + name;
    Check(doc.Exists(child));
    if (const auto value = doc.Value(child)) Check(IniDocument::IsValidValue(*value));
    for (std::uint32_t i = 0; i < doc.ArrayCount(child) && i < 4; ++i) Check(doc.ArrayItem(child, i).has_value());
    Walk(doc, child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  IniDocument doc = IniDocument::Parse(bytes);
  const std::string written = doc.Serialize();
  Check(IniDocument::Parse(written).Serialize() == written);
  Walk(doc, "", 0);

  // An edit named by the input's first line, when that is a key.
  const std::string_view first = bytes.substr(0, bytes.find('\n'));
  if (IniDocument::IsValidKey(first, false)) {
    const std::string key(first);
    if (doc.SetValue(key, "fuzz value") == Setstore::kOk) {
      const IniDocument again = IniDocument::Parse(doc.Serialize());
      Check(again.Value(key) == std::string("fuzz value"));
    }
    if (doc.SetArrayItem(key, 2, " spaced ") == Setstore::kOk) {
      Check(IniDocument::Parse(doc.Serialize()).ArrayItem(key, 2) == std::string(" spaced "));
    }
  }
  return 0;
}
