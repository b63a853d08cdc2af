// The main of a program that holds the suites of a tests folder, one suite
// per source file <Suite>.cpp (tessaro_add_test_folder in the test
// command's trees). The build gives the program a hard link per suite; run
// under a suite's name it runs only the tests of that suite's file, so that
// each suite still runs in a process of its own, under its own program name,
// as it did in a program of its own. Run under any other name (its own) it
// runs every test. A --gtest_filter given as well narrows the suite's tests.
// Run under the name of a suite whose file defines no test, it runs none and
// fails: a suite that lost its tests (a file left out of the build, tests
// compiled out) must not pass, nor pass off the folder's other tests as its.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The suites of the program, one per source file <suite>.cpp, in a source the
// build writes for each program (tessaro_suite_program).
namespace tessaro_suite_main {
extern const char* const kSuites[];
extern const std::size_t kSuiteCount;
}  // namespace tessaro_suite_main

namespace {

bool IsSuiteOfProgram(std::string_view name) {
  for (std::size_t i = 0; i < tessaro_suite_main::kSuiteCount; ++i) {
    if (name == tessaro_suite_main::kSuites[i]) return true;
  }
  return false;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Stem(std::string_view path) {
  std::string_view base = BaseName(path);
  const auto dot = base.find_last_of('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

// GoogleTest's pattern syntax: '*' any run of characters, '?' one.
bool Matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MatchesAny(const std::string& patterns, std::string_view name) {
  std::size_t begin = 0;
  while (begin <= patterns.size()) {
    std::size_t end = patterns.find(':', begin);
    if (end == std::string::npos) end = patterns.size();
    if (Matches(std::string_view(patterns).substr(begin, end - begin), name)) return true;
    begin = end + 1;
  }
  return false;
}

// The filter that runs exactly the tests defined in <suite>.cpp that the
// given filter ("positive[-negative]") lets through; empty when no test is
// defined there.
std::string SuiteFilter(std::string_view suite, const std::string& given) {
  const auto dash = given.find('-');
  std::string positive = given.substr(0, dash);
  const std::string negative = dash == std::string::npos ? "" : given.substr(dash + 1);
  if (positive.empty()) positive.push_back('*');
  std::string filter;
  bool defined = false;
  const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
  for (int s = 0; s < tests.total_test_suite_count(); ++s) {
    const testing::TestSuite& ts = *tests.GetTestSuite(s);
    for (int t = 0; t < ts.total_test_count(); ++t) {
      const testing::TestInfo& info = *ts.GetTestInfo(t);
      if (Stem(info.file()) != suite) continue;
      defined = true;
      const std::string name = std::string(info.test_suite_name()) + "." + info.name();
      if (!MatchesAny(positive, name) || (!negative.empty() && MatchesAny(negative, name))) continue;
      if (!filter.empty()) filter += ':';
      filter += name;
    }
  }
  if (!defined) return "";
  // None let through: a pattern that matches nothing (names hold no '-').
  return filter.empty() ? "-*" : filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string_view name = argc > 0 ? BaseName(argv[0]) : std::string_view();
  if (IsSuiteOfProgram(name)) {
    const std::string filter = SuiteFilter(name, GTEST_FLAG_GET(filter));
    if (filter.empty()) {
      std::fprintf(stderr, "%.*s: %.*s.cpp defines no test in this program\n", static_cast<int>(name.size()),
                   name.data(), static_cast<int>(name.size()), name.data());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
