#include "LibLoaderApi.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Handles.h"
#include "Win32Internal.h"
#include "Win32Paths.h"
#include "Win32Test.h"
#include "WinError.h"

namespace {

// A loaded library: a shared object or a module a test put in its place.
struct Module {
  std::string path;  // native
  void* object = nullptr;
  std::shared_ptr<const Win32Test::TestModule> test;
  int count = 0;
};

struct Modules {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const Win32Test::TestModule>> tests;  // by native path
  std::map<std::string, std::unique_ptr<Module>> loaded;                      // by native path
};

// Never destroyed, as the other process-wide stores: a library may be let go
// by a thread that outlives main.
Modules& Table() {
  static auto* modules = new Modules;
  return *modules;
}

// The module behind a handle, when loaded; the table's lock is held.
Module* Find(Modules& table, HMODULE handle) {
  for (auto& entry : table.loaded) {
    if (reinterpret_cast<HMODULE>(entry.second.get()) == handle) {
      return entry.second.get();
    }
  }
  return nullptr;
}

// The machine's system folder: where the platform's own libraries are (the
// folder of this one).
std::string SystemFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string self = info.dli_fname;
  const std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

// The file to load for a path: a bare name is looked for in the system
// folder first, as the platform looks for its own libraries. A library's
// platform name "<name>.dll" that no file has is this machine's shared
// object "lib<name>.so" in the same folder.
std::string FilePath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? SystemFolder() + "/" : path.substr(0, slash + 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string sharedObject;
  if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0) {
    sharedObject = "lib" + name.substr(0, name.size() - 4) + ".so";
  }
  for (const std::string& candidate : {name, sharedObject}) {
    if (!candidate.empty() && access((folder + candidate).c_str(), F_OK) == 0) {
      return folder + candidate;
    }
  }
  return path;
}

HMODULE Load(const std::string& path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  if (auto it = table.loaded.find(path); it != table.loaded.end()) {
    ++it->second->count;
    return reinterpret_cast<HMODULE>(it->second.get());
  }
  auto module = std::make_unique<Module>();
  module->path = path;
  if (auto test = table.tests.find(path); test != table.tests.end()) {
    module->test = test->second;
  } else {
    module->object = dlopen(FilePath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->object == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  module->count = 1;
  const auto handle = reinterpret_cast<HMODULE>(module.get());
  table.loaded.emplace(path, std::move(module));
  return handle;
}

// Copies text into a caller's buffer as GetModuleFileName does.
template <class CHAR_T>
DWORD CopyPath(const std::basic_string<CHAR_T>& text, CHAR_T* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() < size) {
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
  }
  text.copy(buffer, size - 1);
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

// The native path of a module, or of the executable for null; empty when
// the handle is not loaded.
std::string ModulePath(HMODULE handle) {
  // The program's own module, by null or by its handle.
  if (handle == nullptr || handle == GetModuleHandleW(nullptr)) {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
  }
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  const Module* module = Find(table, handle);
  return module != nullptr ? module->path : std::string();
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  return Load(lpLibFileName != nullptr ? Win32Internal::ToNativePath(lpLibFileName) : std::string());
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  return LoadLibraryW(lpLibFileName != nullptr ? Win32Internal::ToUtf16(lpLibFileName).c_str() : nullptr);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  const Module* module = Find(table, hModule);
  void* address = nullptr;
  if (module != nullptr && lpProcName != nullptr) {
    if (module->test != nullptr) {
      if (auto it = module->test->exports.find(lpProcName); it != module->test->exports.end()) {
        address = it->second;
      }
    } else {
      address = dlsym(module->object, lpProcName);
    }
  }
  if (address == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE hModule) {
  std::unique_ptr<Module> unloaded;
  {
    Modules& table = Table();
    std::lock_guard hold(table.lock);
    Module* module = Find(table, hModule);
    if (module == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--module->count > 0) {
      return TRUE;
    }
    auto it = table.loaded.find(module->path);
    unloaded = std::move(it->second);
    table.loaded.erase(it);
  }
  // Unloading runs the library's own teardown: not under the table's lock.
  if (unloaded->object != nullptr) {
    dlclose(unloaded->object);
  } else if (unloaded->test->onUnload) {
    unloaded->test->onUnload();
  }
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  const std::string native = ModulePath(hModule);
  if (native.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return CopyPath(Win32Internal::ToUtf16(Win32Internal::ToPlatformPath(native).c_str()), lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  const std::string native = ModulePath(hModule);
  if (native.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return CopyPath(Win32Internal::ToPlatformPath(native), lpFilename, nSize);
}

namespace Win32Test {

void AddTestModule(const std::u16string& path, TestModule module) {
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  table.tests[Win32Internal::ToNativePath(path.c_str())] = std::make_shared<const TestModule>(std::move(module));
}

void RemoveTestModule(const std::u16string& path) {
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  table.tests.erase(Win32Internal::ToNativePath(path.c_str()));
}

int LoadedModuleCount(const std::u16string& path) {
  Modules& table = Table();
  std::lock_guard hold(table.lock);
  auto it = table.loaded.find(Win32Internal::ToNativePath(path.c_str()));
  return it != table.loaded.end() ? it->second->count : 0;
}

}  // namespace Win32Test
