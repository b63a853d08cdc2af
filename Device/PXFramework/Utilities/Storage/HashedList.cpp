/*
 * Turns run-time type information into a readable UTF-16 type name through the C++ ABI's
 * demangler.
 */
#include "Utilities/Storage/HashedList.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace PX::detail {

WString RuntimeTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  const std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  return WString(name.c_str());
}

}  // namespace PX::detail
