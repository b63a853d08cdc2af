#include "ObjectBase/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace PX {

namespace {

std::string Spell(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  std::string text = "class ";
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' && i > 0 && name[i - 1] == ',') {
      continue;
    }
    text += name[i];
  }
  return text;
}

}  // namespace

const char* FallbackTypeName(const std::type_info& type) {
  // Names are made once per type and kept for the life of the process, so
  // that callers may hold the pointer.
  static std::mutex lock;
  static auto* names = new std::map<std::type_index, std::string>();
  std::lock_guard<std::mutex> guard(lock);
  auto it = names->find(std::type_index(type));
  if (it == names->end()) {
    it = names->emplace(std::type_index(type), Spell(type)).first;
  }
  return it->second.c_str();
}

}  // namespace PX
