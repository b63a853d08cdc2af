// Class names as the framework's messages spell them ("class PX::LControl").
//
// Messages that name a class take the text from TypeName<T>::Get(). A class
// whose name appears in a message registers its spelling once, next to its
// declaration, so that the text never depends on the compiler:
//
//   PX_DEFINE_TYPE_NAME(PX::LControl, "class PX::LControl");
//
// Classes that are not registered fall back to a spelling built from the
// run-time type information in the same style; that text is only good for
// diagnostics and must not be relied on by callers or tests.
#pragma once

#include <typeinfo>

namespace PX {

// "class " followed by the qualified name of the type, template arguments
// without blanks after the commas.
const char* FallbackTypeName(const std::type_info& type);

template <class T>
struct TypeName {
  static const char* Get() { return FallbackTypeName(typeid(T)); }
};

}  // namespace PX

#define PX_DEFINE_TYPE_NAME(TYPE, TEXT)            \
  template <>                                      \
  struct PX::TypeName<TYPE> {                      \
    static const char* Get() { return TEXT; }      \
  }
