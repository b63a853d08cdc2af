/*
 * Holds one module handle in an atomic and resolves null on each read, so callers get the
 * program's module before any set.
 */
#include "System/ResourceModule.h"

#include <atomic>

#include "LibLoaderApi.h"

namespace PX {

namespace {

// Null: the running program's module.
std::atomic<HMODULE> g_resourceModule{nullptr};

}  // namespace

HMODULE GetResourceModule() {
  const HMODULE module = g_resourceModule.load();
  return module != nullptr ? module : GetModuleHandleW(nullptr);
}

void SetResourceModule(HMODULE module) { g_resourceModule.store(module); }

}  // namespace PX
