/*
 * Builds the text of the framework's error messages and throws the matching exceptions.
 * ThrowNullPointer and ThrowFailedResult only prepare a detail; ThrowError passes it through
 * ComposeErrorMessage, which copies the site's strings into the message.
 */
#include "ObjectBase/Exception.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <typeinfo>

namespace PX {

const char* ExceptionBase::What() const {
  // The std::exception part is a sibling base of the complete object.
  const auto* standard = dynamic_cast<const std::exception*>(this);
  return standard != nullptr ? standard->what() : "";
}

// Returns a literal, so reporting exhausted memory needs no allocation.
const char* Exception<std::bad_alloc>::what() const noexcept { return "bad allocation"; }

std::string ResultCodeToString(PXRESULT code) {
  char digits[65];
  // The unsigned cast suits %X: a negative code such as E_FAIL prints as 80004005, and 0 prints as
  // 0.
  std::snprintf(digits, sizeof(digits), "%X", static_cast<std::uint32_t>(code));
  return std::string("PXRESULT = ") + digits;
}

std::string ComposeErrorMessage(const char* kind, const char* detail, const ErrorSite& site) {
  std::string message = kind;
  message += " : ";
  // Without a detail its separator is dropped too, so no empty part appears.
  if (detail != nullptr && detail[0] != '\0') {
    message += detail;
    message += " : ";
  }
  message += site.function;
  message += " : ";
  message += site.source;
  message += " : Line ";
  message += std::to_string(site.line);
  return message;
}

void ThrowNullPointer(const std::string& missing, const ErrorSite& site) {
  const std::string detail = std::string(kNullPointerDetail) + " : " + missing;
  ThrowError<std::runtime_error>(site, detail.c_str());
}

void ThrowFailedResult(PXRESULT code, const ErrorSite& site) {
  ThrowError<FailedResultException>(site, ResultCodeToString(code).c_str());
}

}  // namespace PX
