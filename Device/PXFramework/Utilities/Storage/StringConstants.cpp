/*
 * Defines the framework's constant strings; the header's extern declarations give these const
 * objects external linkage.
 */
#include "Utilities/Storage/StringConstants.h"

namespace PX {

const WString kDisplayVersion(u"DisplayVersion");
const WString kBlank(u" ");
const WString kLineSeparator(u"\n");

const WString kEmptyString;
const NString kEmptyNarrowString;

}  // namespace PX
