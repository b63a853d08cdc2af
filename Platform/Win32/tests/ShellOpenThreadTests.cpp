// The shell's open: a program of this machine is started as a process of
// its own, a web address goes to the desktop's opener (one of the test's
// own, first on PATH, that records what it was given); anything else is
// only recorded.
#include <gtest/gtest.h>

#include <signal.h>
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

// Whether the condition holds within 20 seconds.
template <class Condition>
bool Await(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The state letter of a process ('Z' for one ended but not reaped); 0 when
// there is no such process.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t name = line.rfind(')');
  return name != std::string::npos && name + 2 < line.size() ? line[name + 2] : 0;
}

class ShellOpen : public ::testing::Test {
 protected:
  ShellOpen() {
    char pattern[] = "/tmp/shell-open-XXXXXX";
    folder_ = mkdtemp(pattern);
    const char* path = std::getenv("PATH");
    path_ = path != nullptr ? path : "";
    std::filesystem::create_directory(folder_ + "/bin");
    Win32Test::TakeShellCalls();
  }
  ~ShellOpen() override {
    setenv("PATH", path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // A desktop opener of the test's own, first on PATH: it writes its
  // process id, its argument count and its first argument to "record",
  // then stays until "release" exists (at most 20 s).
  void InstallOpener() {
    const std::string opener = folder_ + "/bin/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "echo \"$$ $#:$1\" > " << folder_ << "/record.part\n"
                          << "mv " << folder_ << "/record.part " << folder_ << "/record\n"
                          << "i=0\n"
                          << "while [ ! -e " << folder_ << "/release ] && [ $i -lt 2000 ]; do\n"
                          << "  sleep 0.01; i=$((i + 1))\n"
                          << "done\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    setenv("PATH", (folder_ + "/bin:" + path_).c_str(), 1);
  }
  std::string folder_;
  std::string path_;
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

TEST_F(ShellOpen, OpensNothingButAProgramOrAWebAddressAndOnlyWithTheOpenVerb) {
  // A file that is not executable, an address asked to be printed, other
  // kinds of address, a program asked to be edited: recorded, answered as
  // set, nothing runs (the opener is there, and records when it runs).
  InstallOpener();
  const std::string plain = folder_ + "/plain.sh";
  std::ofstream(plain) << "#!/bin/sh\ntouch " << folder_ << "/ran\n";
  struct Case {
    const char16_t* operation;
    std::string file;
  };
  const Case cases[] = {{nullptr, plain},
                        {u"print", "https://example.invalid/support"},
                        {u"open", "mailto:support@example.invalid"},
                        {u"open", "ftp://example.invalid/driver.zip"},
                        {u"open", "httpx://example.invalid/"},
                        {u"edit", "/bin/true"}};
  for (const Case& c : cases) {
    const HINSTANCE result = ShellExecuteW(nullptr, c.operation, Wide(c.file).c_str(), nullptr, nullptr, SW_SHOW);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(result), 42u) << c.file;
  }
  EXPECT_EQ(Win32Test::TakeShellCalls().size(), std::size(cases));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/ran"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/record"));
}

TEST_F(ShellOpen, HandsAWebAddressWholeToTheDesktopsOpenerWithoutWaitingForIt) {
  InstallOpener();
  struct Case {
    const char16_t* operation;
    std::string address;
  };
  // The default verb opens too; the scheme in any case; blanks and quotes
  // stay inside the one argument.
  const Case cases[] = {{u"open", "https://www.corvanedj.example/support/tessaro"},
                        {nullptr, "HTTP://example.invalid/a b?q=\"x\"&y=1"}};
  for (const Case& c : cases) {
    std::filesystem::remove(folder_ + "/record");
    std::filesystem::remove(folder_ + "/release");
    const HINSTANCE result =
        ShellExecuteW(nullptr, c.operation, Wide(c.address).c_str(), u"ignored", nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<ULONG_PTR>(result), 32u) << c.address;
    ASSERT_TRUE(AwaitFile(folder_ + "/record")) << "the opener did not run for " << c.address;
    std::ifstream record(folder_ + "/record");
    pid_t pid = 0;
    std::string rest;
    record >> pid;
    record.get();
    std::getline(record, rest);
    EXPECT_EQ(rest, "1:" + c.address);
    // The call came back while the opener still runs.
    ASSERT_GT(pid, 0);
    const char state = ProcessState(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the opener was waited for (state " << state << ")";
    // Let go, it ends and is reaped: no process is left behind, not even
    // one that ended and was never waited for.
    std::ofstream(folder_ + "/release").put('\n');
    EXPECT_TRUE(Await([pid] { return ProcessState(pid) == 0; }))
        << "the opener's process is still there (state " << ProcessState(pid) << ")";
  }
  const std::vector<Win32Test::ShellCall> calls = Win32Test::TakeShellCalls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].file, Wide(cases[0].address));
}

TEST_F(ShellOpen, AWebAddressWithNoOpenerOnThePathHasNoAssociation) {
  // Only a folder without an opener on PATH (the opener elsewhere does not count).
  InstallOpener();
  std::filesystem::create_directory(folder_ + "/empty");
  setenv("PATH", (folder_ + "/empty").c_str(), 1);
  const HINSTANCE result =
      ShellExecuteW(nullptr, u"open", u"https://www.corvanedj.example/support/tessaro", nullptr, nullptr, SW_SHOWNORMAL);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(result), SE_ERR_NOASSOC);
  EXPECT_EQ(Win32Test::TakeShellCalls().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/record"));
}

}  // namespace
