// The framework's error objects and the text of their messages.
//
// Programming errors and unexpected states are thrown as Exception<E>: a
// standard exception class E combined with ExceptionBase, so that a handler
// can catch either the standard class it tolerates or every framework error
// at once:
//
//   try { ... }
//   catch (const std::runtime_error& e) { /* only runtime errors */ }
//   catch (const PX::ExceptionBase& e) { Log(e.What()); /* all the others */ }
//
// Every message has one layout, the parts joined by " : ":
//
//   <kind> [: <detail>] : <qualified function> : <source path> : Line <n>
//
//   "Failed Result : PXRESULT = 80004005 : LRootModuleEngine::Initialize : ..."
//
// The function name, source path and line are the caller's string constants,
// never the compiler's __func__ or __FILE__: the texts are part of what the
// program reports and must not change with the compiler or the build folder.
//
// Expected failures are not thrown; they are returned as PXRESULT codes.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "WinTypes.h"
#include "HResult.h"

namespace PX {

// Result code of the framework's methods, in the HRESULT convention:
// 0 success, 1 "false" or nothing done, negative failure.
using PXRESULT = HRESULT;

// Second base of every framework exception.
class ExceptionBase {
 public:
  virtual ~ExceptionBase() = default;

  // The message of the std::exception part of the same object.
  virtual const char* What() const;

 protected:
  ExceptionBase() = default;
  ExceptionBase(const ExceptionBase&) = default;
  ExceptionBase& operator=(const ExceptionBase&) = default;
};

// Carries the message of a fatal failed result; only used as the E of
// Exception<FailedResultException>.
class FailedResultException : public std::exception {
 public:
  explicit FailedResultException(std::string message) : m_message(std::move(message)) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;
};

template <class E>
class Exception : public E, public ExceptionBase {
 public:
  explicit Exception(const std::string& message) : E(message) {}
  explicit Exception(const char* message) : E(std::string(message)) {}
  Exception(const Exception&) = default;
};

// Thrown when memory cannot be had; carries the standard text "bad allocation".
template <>
class Exception<std::bad_alloc> : public std::bad_alloc, public ExceptionBase {
 public:
  Exception() = default;
  Exception(const Exception&) = default;
  const char* what() const noexcept override;
};

// The word that starts the message of each kind.
template <class E>
struct ExceptionKind;
template <>
struct ExceptionKind<std::logic_error> {
  static constexpr const char* text = "Logic Error";
};
template <>
struct ExceptionKind<std::runtime_error> {
  static constexpr const char* text = "Runtime Error";
};
template <>
struct ExceptionKind<std::out_of_range> {
  static constexpr const char* text = "Out of Range";
};
template <>
struct ExceptionKind<std::domain_error> {
  static constexpr const char* text = "Domain Error";
};
template <>
struct ExceptionKind<std::invalid_argument> {
  static constexpr const char* text = "Invalid Argument";
};
template <>
struct ExceptionKind<FailedResultException> {
  static constexpr const char* text = "Failed Result";
};

// Detail of a runtime error about a missing object; the caller appends
// " : " and what is missing ("Null Pointer : LMainControl couldn't find viewDevice").
inline constexpr const char* kNullPointerDetail = "Null Pointer";

// Where an error is raised: the qualified function ("PX::File::Open"), the
// source path from the framework folder without extension
// ("Utilities\\Storage\\PXFile") and the line.
struct ErrorSite {
  const char* function;
  const char* source;
  int line;
};

// "PXRESULT = " and the code in upper-case hexadecimal without leading zeros
// (E_FAIL gives "PXRESULT = 80004005").
std::string ResultCodeToString(PXRESULT code);

// Joins kind, detail (null or empty: none), function, source and line.
std::string ComposeErrorMessage(const char* kind, const char* detail, const ErrorSite& site);

template <class E>
std::string ComposeErrorMessage(const char* detail, const ErrorSite& site) {
  return ComposeErrorMessage(ExceptionKind<E>::text, detail, site);
}

template <class E>
[[noreturn]] void ThrowError(const ErrorSite& site, const char* detail = nullptr) {
  throw Exception<E>(ComposeErrorMessage<E>(detail, site));
}

// Runtime error whose detail is "Null Pointer : " and what is missing.
[[noreturn]] void ThrowNullPointer(const std::string& missing, const ErrorSite& site);

// Exception<FailedResultException> with the detail ResultCodeToString(code).
[[noreturn]] void ThrowFailedResult(PXRESULT code, const ErrorSite& site);

// Returns code when it is a success, else throws it as a failed result.
inline PXRESULT ThrowIfFailed(PXRESULT code, const ErrorSite& site) {
  if (FAILED(code)) {
    ThrowFailedResult(code, site);
  }
  return code;
}

}  // namespace PX
