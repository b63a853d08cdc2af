// A value made reference-counted together with its text form.
//
// The framework's instance wraps one wide string as a taggable object: the
// data of list, combo-box and menu entries and the payload of notifications
// that carry a text. Its ToString returns the text.
//
//   PX::RCPtr<PX::LTaggableObject> data = PX::LWrapperStringable<>::CreateAsTaggable(u"44100 Hz");
//   PX::WString shown = data->ToString();   // "44100 Hz"
#pragma once

#include <type_traits>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// A copy of text: the text form of a wrapped string.
WString StringToString(const WString& text);

// Derives from T (a copy of the value, its first part) and, virtually, from
// BASE; ToString gives what TOSTRING makes of the value.
template <class T = WString, WString (*TOSTRING)(const T&) = &StringToString, class BASE = LTaggableObject>
class LWrapperStringable : public T, public virtual BASE {
 public:
  explicit LWrapperStringable(const T& value) : T(value) {}

  WString ToString() const override { return TOSTRING(*this); }

  // A new wrapper of a copy of value, in a smart pointer that holds its
  // first reference.
  static RCPtr<LWrapperStringable> Create(const T& value) {
    return RCPtr<LWrapperStringable>(new LWrapperStringable(value));
  }

  // The same, as the taggable object that entries keep as their data.
  static RCPtr<LTaggableObject> CreateAsTaggable(const T& value)
    requires std::is_base_of_v<LTaggableObject, BASE>
  {
    return RCPtr<LTaggableObject>(new LWrapperStringable(value));
  }
};

}  // namespace PX
