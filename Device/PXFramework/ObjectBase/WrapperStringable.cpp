/*
 * Provides the default text conversion of LWrapperStringable, returning the string itself as its
 * text.
 */
#include "ObjectBase/WrapperStringable.h"

namespace PX {

WString StringToString(const WString& text) { return text; }

}  // namespace PX
