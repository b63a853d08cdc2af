// What a program reads of its environment: named mutexes across processes,
// the command line, the languages, the version block and the known folders.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "LibLoaderApi.h"
#include "ProcessEnv.h"
#include "ShlObj.h"
#include "SynchApi.h"
#include "TextEncoding.h"
#include "VersionBlock.h"
#include "Win32Test.h"
#include "WinError.h"
#include "WinNls.h"
#include "WinUser.h"
#include "WinVer.h"

namespace {

// The process id keeps two runs at once from meeting in the same named mutex: in process 4242,
// "in-process" becomes "in-process-4242".
std::u16string UniqueName(const char* what) {
  return WinTypes::Utf8ToUtf16((std::string(what) + "-" + std::to_string(getpid())).c_str());
}

// A child process holding a named mutex until it is told to end.
class MutexHolder {
 public:
  // Starts MUTEX_PROBE with the mutex name as its argument and two pipes as its standard input and
  // output. If a pipe cannot be made, m_pid stays at -1 and End() has nothing to do.
  explicit MutexHolder(const std::u16string& name) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // The child would otherwise hold the writing end of its own input, and closing the parent's
      // end in End() would never give it an end of file.
      close(toChild[1]);
      close(fromChild[0]);
      const std::string argument = WinTypes::Utf16ToUtf8(name.c_str());
      execl(MUTEX_PROBE, MUTEX_PROBE, argument.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and buffered output
      // copied from the test process; Said() then returns an empty string.
      _exit(127);
    }
    close(toChild[0]);
    // If the parent kept this end open, a child that died early would never show as an end of
    // file, and Said() would wait out its ten seconds.
    close(fromChild[1]);
    m_input = toChild[1];
    m_output = fromChild[0];
  }
  ~MutexHolder() { End(); }

  // The child's first line, waiting at most ten seconds for it.
  std::string Said() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{m_output, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const ssize_t got = read(m_output, buffer, sizeof(buffer));
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    // Without a newline find gives npos, and substr returns whatever came before the deadline or
    // the end of the output. Text after the first newline is dropped.
    return line.substr(0, line.find('\n'));
  }
  // Ends the child and waits for it.
  void End() {
    // Makes a second call harmless: a test may call End() itself, and the destructor calls it
    // again.
    if (m_pid <= 0) return;
    // Closing the pipe is the only sign the child gets to end, so it has to come before waitpid,
    // which blocks without a time limit.
    close(m_input);
    close(m_output);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
};

TEST(NamedMutex, IsOneObjectInTheProcessOwnedByOneThread) {
  const std::u16string name = UniqueName("in-process");
  HANDLE first = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Asking to own a mutex that exists does not take it: the releases below account for one hold
  // from the creation and one from the wait, none from this call.
  HANDLE second = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The owner may take it again; another thread waits until both are released.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  DWORD other = 0;
  BOOL otherRelease = TRUE;
  // A mutex lets its owner in again, so only a different thread can show that it is held.
  std::thread([&] {
    other = WaitForSingleObject(first, 0);
    otherRelease = ReleaseMutex(first);
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_FALSE(otherRelease);
  // The count belongs to the object and not to the handle: it goes from 2 to 1 through first and
  // to 0 through second, so a third release finds no owner.
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_FALSE(ReleaseMutex(first));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] { other = WaitForSingleObject(first, 0); }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  CloseHandle(first);
  CloseHandle(second);
}

TEST(NamedMutex, ExistsWhileAnyProcessHoldsItAndNotAfterTheLastEnds) {
  const std::u16string name = UniqueName("Tessaro{2F2C3859}_ControlPanelPrevent");
  {
    MutexHolder child(name);
    // Also the signal that the child has made the mutex; without waiting for it, the CreateMutexW
    // below could come first.
    ASSERT_EQ(child.Said(), "first");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(mutex);
  }
  // The child has ended (killed would do the same): the name is free.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  MutexHolder child(name);
  // The answer shows that the child has opened the name, so the mutex outlives the handle closed
  // next.
  EXPECT_EQ(child.Said(), "exists");
  // The child's handle keeps the name after the process that made it let
  // its own go, as any process's handle does.
  CloseHandle(mutex);
  mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << "the name went with its maker's handle";
  CloseHandle(mutex);
  // Ended here and not by the destructor, because the name has to be free before the next
  // creation.
  child.End();
  mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(mutex);
}

TEST(CommandLine, QuotesArgumentsAsThePlatformSplitsThem) {
  const struct {
    const char16_t* argument;
    const char16_t* quoted;
  } rows[] = {
      {u"plain", u"plain"},
      {u"", u"\"\""},
      {u"two words", u"\"two words\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      {u"C:\\dir\\", u"C:\\dir\\"},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Win32Test::QuoteArgument(row.argument), std::u16string(row.quoted))
        << WinTypes::Utf16ToUtf8(row.argument);
  }
  // The program's own line starts with the program.
  const std::u16string line = GetCommandLineW();
  EXPECT_NE(line.find(u"ProgramEnvironmentThreadTests"), std::u16string::npos);
  LPWSTR before = GetCommandLineW();
  Win32Test::SetCommandLine(u"Tessaro.exe /renderer_gdi");
  EXPECT_EQ(std::u16string(GetCommandLineW()), u"Tessaro.exe /renderer_gdi");
  EXPECT_EQ(std::u16string(before), line);  // still readable
}

TEST(Languages, AreEnglishUnlessSet) {
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  EXPECT_EQ(GetUserDefaultLCID(), 0x0409u);
  Win32Test::SetLanguages(MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), 0x0409);
  EXPECT_EQ(GetUserDefaultLCID(), 0x0407u);
  EXPECT_EQ(PRIMARYLANGID(GetUserDefaultLangID()), LANG_GERMAN);
  // The setting outlasts the test, so the default goes back for those that run after it.
  Win32Test::SetLanguages(0x0409, 0x0409);
}

std::u16string ProgramFile() {
  char16_t path[4096];
  const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  std::u16string file(path, length);
  // Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
  // path.
  return file.substr(file.find_last_of(u"\\") + 1);
}

// The block of the program, read as the platform's callers read it.
std::vector<BYTE> ReadBlock(const std::u16string& file) {
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  std::vector<BYTE> block(size);
  if (size != 0 && !GetFileVersionInfoW(file.c_str(), 0, size, block.data())) block.clear();
  return block;
}

std::u16string Query(const std::vector<BYTE>& block, const char16_t* path) {
  LPVOID value = nullptr;
  UINT units = 0;
  if (!VerQueryValueW(block.data(), path, &value, &units)) return u"(none)";
  // For strings the count is in characters and includes the NUL: "Firma" comes back as 6, and 5
  // are kept.
  return std::u16string(static_cast<const char16_t*>(value), units - 1);
}

std::vector<DWORD> Translations(const std::vector<BYTE>& block) {
  LPVOID table = nullptr;
  UINT bytes = 0;
  if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &table, &bytes)) return {};
  std::vector<DWORD> entries;
  for (UINT i = 0; i + 4 <= bytes; i += 4) {
    // i counts bytes but the pointer moves in WORDs, hence i / 2: the second entry, at byte 4,
    // starts at word 2.
    const auto* words = static_cast<const WORD*>(table) + i / 2;
    // Language high and code page low, as in the names of the string tables: 0x0409 and 0x04b0
    // give 0x040904b0.
    entries.push_back(static_cast<DWORD>(words[0]) << 16 | words[1]);
  }
  return entries;
}

TEST(VersionBlock, TheBuildsBlockIsFoundByTheProgramsName) {
  const std::vector<BYTE> block = ReadBlock(ProgramFile());
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(Translations(block), (std::vector<DWORD>{0x040904b0, 0x040704b0}));
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040904b0\\CompanyName"), u"Test \"Company\"");
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040904B0\\productname"), u"Probe \\ Product");
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040704b0\\ProductName"), u"Probe-Produkt");
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040704b0\\CompanyName"), u"(none)");
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\0409\\CompanyName"), u"(none)");
  EXPECT_TRUE(ReadBlock(u"Other.exe").empty());
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  std::vector<BYTE> small(block.size() - 1);
  EXPECT_FALSE(GetFileVersionInfoW(ProgramFile().c_str(), 0, static_cast<DWORD>(small.size()), small.data()));
}

TEST(VersionBlock, ATestMaySwapItOrTakeItAway) {
  Win32Version::Block german;
  german.translations = {{0x0407, 0x04b0, {{u"CompanyName", u"Firma"}}}};
  Win32Test::SetVersionBlock(&german);
  std::vector<BYTE> block = ReadBlock(ProgramFile());
  EXPECT_EQ(Translations(block), std::vector<DWORD>{0x040704b0});
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040704b0\\CompanyName"), u"Firma");

  // Takes away only the list of translations; a caller that already knows the table's name still
  // reaches its strings.
  german.translationTable = false;
  Win32Test::SetVersionBlock(&german);
  block = ReadBlock(ProgramFile());
  EXPECT_TRUE(Translations(block).empty());
  EXPECT_EQ(Query(block, u"\\StringFileInfo\\040704b0\\CompanyName"), u"Firma");

  Win32Test::SetVersionBlock(nullptr);
  EXPECT_EQ(GetFileVersionInfoSizeW(ProgramFile().c_str(), nullptr), 0u);
  // Null above means no block at all, whereas this brings back the build's own for the tests that
  // follow.
  Win32Test::ResetVersionBlock();
  EXPECT_NE(GetFileVersionInfoSizeW(ProgramFile().c_str(), nullptr), 0u);
  const BYTE notABlock[16] = {'X'};
  LPVOID value = nullptr;
  UINT units = 0;
  EXPECT_FALSE(VerQueryValueW(notABlock, u"\\VarFileInfo\\Translation", &value, &units));
}

TEST(KnownFolders, DataFoldersComeFromTheirRootsAndAreMadeWhenAsked) {
  char root[] = "/tmp/known-folders-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  // Neither machine nor ProgramData exists yet, so the call with CSIDL_FLAG_CREATE has to make two
  // levels.
  const std::string common = std::string(root) + "/machine/ProgramData";
  setenv("PX_COMMON_APPDATA", common.c_str(), 1);
  setenv("PX_LOCAL_APPDATA", (std::string(root) + "/user").c_str(), 1);
  char16_t folder[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
  std::string expected = common;
  for (char& c : expected) c = c == '/' ? '\\' : c;
  EXPECT_EQ(WinTypes::Utf16ToUtf8(folder), expected);
  struct stat info {};
  EXPECT_NE(stat(common.c_str(), &info), 0);  // not made without the flag
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder), S_OK);
  EXPECT_EQ(stat(common.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder), S_OK);
  EXPECT_EQ(stat((std::string(root) + "/user").c_str(), &info), 0);
  // folder still holds the previous path, so the empty string checked next shows that a failing
  // call clears it.
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0030, nullptr, 0, folder), E_FAIL);
  EXPECT_EQ(folder[0], 0);
  unsetenv("PX_COMMON_APPDATA");
  unsetenv("PX_LOCAL_APPDATA");
  std::system((std::string("rm -rf ") + root).c_str());
}

TEST(MessageBoxes, AreLoggedToTheErrorStreamWhenAsked) {
  // Empties the record of boxes from earlier tests, so that the count of 1 below is this test's
  // own.
  Win32Test::TakeMessageBoxes();
  setenv("PX_LOG_MESSAGE_BOXES", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(nullptr, u"The application encountered problems.", u"Error", MB_ICONERROR), IDOK);
  const std::string logged = testing::internal::GetCapturedStderr();
  unsetenv("PX_LOG_MESSAGE_BOXES");
  EXPECT_NE(logged.find("Error"), std::string::npos);
  EXPECT_NE(logged.find("The application encountered problems."), std::string::npos);
  const auto boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].type, MB_ICONERROR);
}

}  // namespace
