/*
 * Pins down the texts and types of the framework's exceptions. The first tests compare the
 * hexadecimal form of result codes and the message each raiser composes, character for character,
 * so a changed separator or kind name fails here. The later ones cover what happens once something
 * is raised: successful codes come back as a return value, a copied exception keeps its text, and
 * a table of raisers against handlers shows which catch clause takes which kind. The tables hold
 * the raisers as callables, so that nothing is thrown until a test calls them inside a try block.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"

namespace PX {
namespace {

TEST(ResultCodeToString, PrintsTheCodeInUpperCaseHexadecimal) {
  struct Case {
    PXRESULT code;
    const char* text;
  };
  // Codes print as unsigned 32-bit values without a prefix or leading zeros: -1 gives FFFFFFFF,
  // while 0xABC stays ABC.
  const Case cases[] = {
      {S_OK, "PXRESULT = 0"},
      {S_FALSE, "PXRESULT = 1"},
      {E_INVALIDARG, "PXRESULT = 80070057"},
      {E_FAIL, "PXRESULT = 80004005"},
      {E_NOTIMPL, "PXRESULT = 80004001"},
      {-1, "PXRESULT = FFFFFFFF"},
      {0x7FFFFFFF, "PXRESULT = 7FFFFFFF"},
      {0xABC, "PXRESULT = ABC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultCodeToString(c.code), c.text) << c.code;
  }
}

// Each raiser with the exact text it must carry.
TEST(ErrorMessage, ComposesKindDetailFunctionSourceAndLine) {
  struct Case {
    std::function<void()> raise;
    const char* text;
  };
  const Case cases[] = {
      {[] { ThrowError<std::logic_error>({"PX::File::Open", "Utilities\\Storage\\PXFile", 88}, "invalid pathname"); },
       "Logic Error : invalid pathname : PX::File::Open : Utilities\\Storage\\PXFile : Line 88"},
      {[] {
         ThrowError<std::runtime_error>({"PX::StringT<wchar_t,char>::Lock", "utilities\\Storage/StringT", 401});
       },
       "Runtime Error : PX::StringT<wchar_t,char>::Lock : utilities\\Storage/StringT : Line 401"},
      {[] { ThrowError<std::out_of_range>({"PX::ArrayUtils::Sort", "utilities\\Storage\\ArrayUtils", 7}); },
       "Out of Range : PX::ArrayUtils::Sort : utilities\\Storage\\ArrayUtils : Line 7"},
      {[] { ThrowError<std::domain_error>({"PX::F", "S", 1}, ""); }, "Domain Error : PX::F : S : Line 1"},
      {[] { ThrowError<std::invalid_argument>({"PX::F", "S", 2}, "bad"); },
       "Invalid Argument : bad : PX::F : S : Line 2"},
      {[] { ThrowFailedResult(E_FAIL, {"LRootModuleEngine::Initialize", "Src\\RootModuleEngine", 120}); },
       "Failed Result : PXRESULT = 80004005 : LRootModuleEngine::Initialize : Src\\RootModuleEngine : Line 120"},
      {[] { ThrowIfFailed(E_INVALIDARG, {"PX::G", "T", 3}); },
       "Failed Result : PXRESULT = 80070057 : PX::G : T : Line 3"},
      {[] { ThrowNullPointer("LMainControl couldn't find viewDevice", {"PX::LMainControl::Initialize", "UI\\MainControl", 61}); },
       "Runtime Error : Null Pointer : LMainControl couldn't find viewDevice : PX::LMainControl::Initialize : "
       "UI\\MainControl : Line 61"},
      {[] { throw Exception<std::bad_alloc>(); }, "bad allocation"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      // Reached only when the raiser returns. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "nothing thrown for " << c.text;
    } catch (const ExceptionBase& e) {
      EXPECT_STREQ(e.What(), c.text);
      // Both accessors must give the same text. The cast goes from the ExceptionBase part to the
      // std::exception part of the same object; for an object without one it would throw
      // std::bad_cast out of this handler and fail the test.
      EXPECT_STREQ(dynamic_cast<const std::exception&>(e).what(), c.text);
    }
  }
}

TEST(ErrorMessage, SuccessfulResultPassesThroughWithoutThrowing) {
  EXPECT_EQ(ThrowIfFailed(S_OK, {"f", "s", 1}), S_OK);
  // S_FALSE is 1, so a test for nonzero would wrongly treat it as an error. It must also come back
  // as itself, since callers can tell it from S_OK only by the returned value.
  EXPECT_EQ(ThrowIfFailed(S_FALSE, {"f", "s", 1}), S_FALSE);
}

TEST(Exception, SurvivesCopyingByValue) {
  try {
    ThrowError<std::runtime_error>({"PX::F", "S", 9}, "detail");
  } catch (const Exception<std::runtime_error>& e) {
    // As a handler that catches by value copies it.
    const Exception<std::runtime_error> copy = e;
    EXPECT_STREQ(copy.What(), "Runtime Error : detail : PX::F : S : Line 9");
    // Comparing the two accessors on the copy, not on the caught object, shows that neither
    // depends on the original.
    EXPECT_STREQ(copy.what(), copy.What());
  }
}

// Which handler catches which kind: the standard class hierarchy decides, and
// ExceptionBase catches every one.
TEST(Exception, EachHandlerCatchesOnlyItsKinds) {
  // The enumerators index both the caughtBy columns and the handlers array, and kCount is the size
  // of both. A new handler needs an entry at the same position in all three.
  enum Handler { kRuntime, kLogic, kOutOfRange, kBadAlloc, kStandard, kBase, kCount };
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool caughtBy[kCount];
  };
  // The raisers capture this by reference, so it has to be declared before the table and outlive
  // its use.
  const ErrorSite site{"f", "s", 1};
  // The columns follow Handler. An out_of_range is taken by kLogic as well as kOutOfRange because
  // the standard class derives from std::logic_error. A failed result matches neither kRuntime nor
  // kLogic, so code that guards against one needs a handler for std::exception or ExceptionBase.
  const Case cases[] = {
      {"logic_error", [&] { ThrowError<std::logic_error>(site); }, {false, true, false, false, true, true}},
      {"runtime_error", [&] { ThrowError<std::runtime_error>(site); }, {true, false, false, false, true, true}},
      {"out_of_range", [&] { ThrowError<std::out_of_range>(site); }, {false, true, true, false, true, true}},
      {"domain_error", [&] { ThrowError<std::domain_error>(site); }, {false, true, false, false, true, true}},
      {"invalid_argument", [&] { ThrowError<std::invalid_argument>(site); }, {false, true, false, false, true, true}},
      {"failed result", [&] { ThrowFailedResult(E_FAIL, site); }, {false, false, false, false, true, true}},
      {"bad_alloc", [] { throw Exception<std::bad_alloc>(); }, {false, false, false, true, true, true}},
  };
  // Each entry tries a single handler type. The catch (...) behind it swallows what that type
  // misses, so a miss returns false instead of escaping into the test.
  const std::function<bool(const std::function<void()>&)> handlers[kCount] = {
      [](const auto& raise) { try { raise(); } catch (const std::runtime_error&) { return true; } catch (...) {} return false; },
      [](const auto& raise) { try { raise(); } catch (const std::logic_error&) { return true; } catch (...) {} return false; },
      [](const auto& raise) { try { raise(); } catch (const std::out_of_range&) { return true; } catch (...) {} return false; },
      [](const auto& raise) { try { raise(); } catch (const std::bad_alloc&) { return true; } catch (...) {} return false; },
      [](const auto& raise) { try { raise(); } catch (const std::exception&) { return true; } catch (...) {} return false; },
      [](const auto& raise) { try { raise(); } catch (const ExceptionBase&) { return true; } catch (...) {} return false; },
  };
  for (const Case& c : cases) {
    for (int h = 0; h < kCount; ++h) {
      // Every pair raises afresh, since one throw can be taken by one handler only. The number in
      // the message is the Handler value, for example 2 for kOutOfRange.
      EXPECT_EQ(handlers[h](c.raise), c.caughtBy[h]) << c.name << " by handler " << h;
    }
  }
}

}  // namespace
}  // namespace PX
