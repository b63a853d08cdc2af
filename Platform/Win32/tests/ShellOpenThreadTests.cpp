// The shell's open: a program of this machine is started as a process of
// its own; anything else is only recorded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ShellApi.h"
#include "TextEncoding.h"
#include "Win32Test.h"

namespace {

std::u16string Wide(const std::string& text) { return WinTypes::Utf8ToUtf16(text.c_str()); }

// Whether the file exists within 20 seconds.
bool AwaitFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ShellOpen : public ::testing::Test {
 protected:
  ShellOpen() {
    char pattern[] = "/tmp/shell-open-XXXXXX";
    folder_ = mkdtemp(pattern);
    Win32Test::TakeShellCalls();
  }
  ~ShellOpen() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder_;
};

TEST_F(ShellOpen, StartsAProgramWithItsArgumentsInTheFolderGivenAndRecordsTheCall) {
  // The platform's separators in the program's path are this machine's.
  const std::string script = "-c \"pwd > out.txt; echo $0:$1 >> out.txt; touch done\" \"two words\" last";
  const HINSTANCE result =
      ShellExecuteW(nullptr, u"open", u"\\bin\\sh", Wide(script).c_str(), Wide(folder_).c_str(), SW_SHOWNORMAL);
  EXPECT_GT(reinterpret_cast<ULONG_PTR>(result), 32u);
  ASSERT_TRUE(AwaitFile(folder_ + "/done")) << "the program did not run";
  std::ifstream out(folder_ + "/out.txt");
  std::string where, arguments;
  std::getline(out, where);
  std::getline(out, arguments);
  EXPECT_EQ(std::filesystem::canonical(where), std::filesystem::canonical(folder_));
  EXPECT_EQ(arguments, "two words:last");
  ASSERT_EQ(Win32Test::TakeShellCalls().size(), 1u);
}

TEST_F(ShellOpen, OpensNothingButAProgramAndOnlyWithTheOpenVerb) {
  // A file that is not executable, an address, a program asked to be
  // edited: recorded, answered as set, nothing runs.
  const std::string plain = folder_ + "/plain.sh";
  std::ofstream(plain) << "#!/bin/sh\ntouch " << folder_ << "/ran\n";
  struct Case {
    const char16_t* operation;
    std::string file;
  };
  const Case cases[] = {{nullptr, plain}, {nullptr, "https://example.invalid/support"}, {u"edit", "/bin/true"}};
  for (const Case& c : cases) {
    const HINSTANCE result = ShellExecuteW(nullptr, c.operation, Wide(c.file).c_str(), nullptr, nullptr, SW_SHOW);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(result), 42u) << c.file;
  }
  EXPECT_EQ(Win32Test::TakeShellCalls().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/ran"));
}

}  // namespace
