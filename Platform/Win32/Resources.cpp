// The program's module and its resources.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Handles.h"
#include "LibLoaderApi.h"

namespace {

HMODULE const kProgramModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x400000});

// A resource name or type given as a number (MAKEINTRESOURCE) is the text
// "#<number>", as the platform writes it.
std::u16string Key(LPCWSTR nameOrNumber) {
  const auto value = reinterpret_cast<std::uintptr_t>(nameOrNumber);
  // Values up to 65535 count as numbers, so MAKEINTRESOURCE(101) becomes "#101" and finds an entry
  // added under that text. Null would become "#0", so FindResourceW refuses it before calling
  // here.
  if ((value >> 16) == 0) {
    std::u16string text = u"#";
    for (char c : std::to_string(value)) text.push_back(static_cast<char16_t>(c));
    return text;
  }
  return nameOrNumber;
}

// Folds ASCII letters only; other letters must match exactly. Add and FindResourceW both pass
// their keys through it, which makes lookups ignore case.
std::u16string Upper(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

struct Resource {
  std::vector<std::uint8_t> bytes;
};

using ResourceEntries = std::map<std::pair<std::u16string, std::u16string>, std::shared_ptr<Resource>>;

struct ResourceTable {
  std::mutex lock;
  // Per module (the program's as kProgramModule), by (type, name), both
  // upper-cased. Entries are never freed while the module lives, so that
  // locked resource bytes stay valid; a replaced entry is kept in `retired`.
  std::map<HMODULE, ResourceEntries> modules;
  std::vector<std::shared_ptr<Resource>> retired;
  std::atomic<long> loads{0};
};

ResourceTable& Resources() {
  static ResourceTable table;
  return table;
}

Resource* AsResource(void* handle) { return static_cast<Resource*>(handle); }

}  // namespace

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return kProgramModule;
}

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  const HMODULE module = hModule != nullptr ? hModule : kProgramModule;
  ResourceTable& t = Resources();
  std::lock_guard guard(t.lock);
  const auto found = t.modules.find(module);
  // The program's module is accepted even before anything was added for it: the lookup then runs
  // on the empty kNone and reports an unknown type, not an unknown module.
  if (module != kProgramModule && found == t.modules.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!lpName || !lpType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static const ResourceEntries kNone;
  const ResourceEntries& entries = found != t.modules.end() ? found->second : kNone;
  const std::u16string type = Upper(Key(lpType));
  auto it = entries.find({type, Upper(Key(lpName))});
  if (it == entries.end()) {
    // Runs only after a miss, to pick the error: with just ("#10", "A") stored, asking for "B" of
    // type "#10" reports the name as missing, while type "#11" reports the type.
    const bool typeKnown = std::any_of(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.first.first == type; });
    SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  // The raw pointer is used after the guard is released; it stays valid because the table or
  // `retired` still owns the entry.
  return reinterpret_cast<HRSRC>(it->second.get());
}

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
  return hResInfo ? static_cast<DWORD>(AsResource(hResInfo)->bytes.size()) : 0;
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Atomic because the table's lock is not taken here. The handle returned is the HRSRC itself,
  // which is why LockResource can cast it back to a Resource.
  ++Resources().loads;
  return hResInfo;
}

LPVOID LockResource(HGLOBAL hResData) { return hResData ? AsResource(hResData)->bytes.data() : nullptr; }

// On the platform FALSE means success for this call; the bytes stay owned by the table.
BOOL FreeResource(HGLOBAL) { return FALSE; }

namespace Win32Resources {

void Add(const std::u16string& name, const std::u16string& type, std::vector<std::uint8_t> bytes) {
  Add(kProgramModule, name, type, std::move(bytes));
}

void Add(HMODULE module, const std::u16string& name, const std::u16string& type, std::vector<std::uint8_t> bytes) {
  ResourceTable& t = Resources();
  std::lock_guard guard(t.lock);
  // Indexing creates the module's map on its first Add, and that is what makes FindResourceW
  // recognise the module.
  auto& slot = t.modules[module != nullptr ? module : kProgramModule][{Upper(type), Upper(name)}];
  if (slot) {
    t.retired.push_back(slot);
  }
  // A new Resource is made instead of assigning to the old one's bytes, which would invalidate
  // pointers LockResource gave out.
  slot = std::make_shared<Resource>(Resource{std::move(bytes)});
}

void RemoveAll() {
  ResourceTable& t = Resources();
  std::lock_guard guard(t.lock);
  for (auto& [module, entries] : t.modules) {
    // Entries must move to `retired` before the clear, or handles already found would dangle.
    for (auto& e : entries) t.retired.push_back(e.second);
  }
  t.modules.clear();
}

long Loads() { return Resources().loads.load(); }

}  // namespace Win32Resources
