/*
 * Tests LSetstore, the settings proxy that forwards to a library loaded at run time, from three
 * sides. The SetstoreProxy fixture loads the real library and opens one file, and its tests pass
 * that handle to every read and write. The WithoutLibrary tests run the same interface with the
 * library or one entry point absent and expect E_FAIL plus a default in the out value.
 * ScriptedLibrary replaces the library with a fake text getter that takes its answers from
 * g_answers and logs buffer sizes in g_sizes, so both globals must be reset before each use. The
 * last test forks, to show that a value outlives the process that set it.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "Application/Setstore.h"
#include "Application/SetstoreProxy.h"
#include "HResult.h"
#include "Win32Test.h"

namespace PX {
namespace {

// A native folder as the platform writes it.
WString PlatformPath(std::string native) {
  // Every slash changes, so "/tmp/a/x.ini" becomes "\tmp\a\x.ini"; the parameter is taken by value
  // because it is edited in place.
  for (char& c : native) c = c == '/' ? '\\' : c;
  return WString(native.c_str());
}

// The std::string copies the bytes before the temporary that ToUTF8 returns is destroyed at the
// end of the statement.
std::string Utf8(const WString& text) { return text.ToUTF8().GetData(); }

// A folder of the test's own, gone at the end.
class TemporaryFolder {
 public:
  // mkdtemp overwrites the six X's with the name it chose, so the template has to be a writable
  // array and not a pointer to a literal.
  TemporaryFolder() {
    char folder[] = "/tmp/setstore-proxy-XXXXXX";
    if (mkdtemp(folder) != nullptr) m_native = folder;
  }
  ~TemporaryFolder() { std::system(("rm -rf " + m_native).c_str()); }
  const std::string& Native() const { return m_native; }
  WString File(const char* name) const { return PlatformPath(m_native + "/" + name); }

 private:
  std::string m_native;
};

// The settings over the real library, with one file open.
class SetstoreProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a loaded
    // library and an open file.
    ASSERT_EQ(m_settings->Load(PlatformPath(SETSTORE_FOLDER)), S_OK);
    ASSERT_EQ(m_settings->OpenIniFile(m_folder.File("UserSettings.ini"), WString(u"1_0_0"), WString(u"Tests"),
                                      m_file),
              S_OK);
    // 0 is the handle a failed open leaves behind, so a real file must get another number.
    ASSERT_NE(m_file, 0);
  }

  // Members are destroyed in reverse order: declared first, the folder is removed only after
  // m_settings has let go of the proxy.
  TemporaryFolder m_folder;
  RCPtr<LSetstore> m_settings = new LSetstore;
  std::int32_t m_file = 0;
};

TEST_F(SetstoreProxy, LoadsOnceAndUnloadsOnce) {
  // SetUp has already loaded the library, so this second load changes nothing and answers S_FALSE.
  EXPECT_EQ(m_settings->Load(PlatformPath(SETSTORE_FOLDER)), S_FALSE);
  EXPECT_EQ(m_settings->Unload(), S_OK);
  EXPECT_EQ(m_settings->Unload(), S_FALSE);
  // Starts at neither 0 nor the default 1, so the later check proves that the failed read wrote
  // the default.
  std::int32_t value = 5;
  EXPECT_EQ(m_settings->GetIniValueInt(m_file, WString(u"RendererType"), 1, value), E_FAIL);
  EXPECT_EQ(value, 1);
}

TEST_F(SetstoreProxy, ValuesRoundTripWholeAndInAnyScript) {
  // The backslash splits the key into a section, Fenster, and a name inside it; the section turns
  // up again below as a key of the root.
  const WString key(u"Fenster\\Gr\u00F6\u00DFe \u65E5\u672C");
  // U+1F3A7 takes two UTF-16 units and four UTF-8 bytes, so it exercises surrogate pairs in both
  // directions of the conversion.
  const WString value(u"\u00E9t\u00E9 \U0001F3A7 \u0416");
  ASSERT_EQ(m_settings->SetIniValueStr(m_file, key, value), S_OK);
  WString read;
  EXPECT_EQ(m_settings->GetIniValueStr(m_file, key, WString(u"default"), read), S_OK);
  EXPECT_EQ(Utf8(read), Utf8(value));

  // Longer than the first buffer: the second call brings it whole.
  std::u16string longText(3000, u'x');
  // Different characters at the two ends make a text that lost its start or its end compare
  // unequal.
  longText[0] = u'<';
  longText[2999] = u'>';
  ASSERT_EQ(m_settings->SetIniValueStr(m_file, WString(u"Long"), WString(longText.c_str())), S_OK);
  EXPECT_EQ(m_settings->GetIniValueStr(m_file, WString(u"Long"), WString(), read), S_OK);
  EXPECT_EQ(read.GetLength(), 3000);
  EXPECT_EQ(read, WString(longText.c_str()));

  // Setting item 1 of a list that does not exist yet also makes item 0, so the list has two items
  // and one is left after the removal below.
  ASSERT_EQ(m_settings->SetArrayItemAt(m_file, WString(u"List"), 1, WString(longText.c_str())), S_OK);
  EXPECT_EQ(m_settings->GetArrayItemAt(m_file, WString(u"List"), 1, read), S_OK);
  EXPECT_EQ(read.GetLength(), 3000);
  std::int32_t count = 0;
  // The empty key means the root, which now holds Long, List and Fenster: three entries, with the
  // section last at index 2.
  EXPECT_EQ(m_settings->GetKeyCount(m_file, WString(), count), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(m_settings->GetKeyNameAt(m_file, WString(), 2, read), S_OK);  // values, arrays, then sections
  EXPECT_EQ(Utf8(read), "Fenster");
  EXPECT_TRUE(m_settings->DoesNodeExist(m_file, key));
  EXPECT_EQ(m_settings->RemoveArrayItemAt(m_file, WString(u"List"), 0), S_OK);
  EXPECT_EQ(m_settings->GetArrayCount(m_file, WString(u"List"), count), S_OK);
  EXPECT_EQ(count, 1);
}

// A failure from the library is its own status, and the out value keeps its
// default.
TEST_F(SetstoreProxy, TheLibrarysFailuresComeBackUnchanged) {
  std::int32_t value = 0;
  // The text is stored without regard to its form; "12x" fails only when it is read as a number,
  // with the library's -5.
  EXPECT_EQ(m_settings->SetIniValueStr(m_file, WString(u"Bad"), WString(u"12x")), S_OK);
  EXPECT_EQ(m_settings->GetIniValueInt(m_file, WString(u"Bad"), 4, value), -5);
  EXPECT_EQ(value, 4);
  WString text(u"left");
  // No open has returned this handle, so the read fails with -1 and "left" gives way to the
  // default.
  EXPECT_EQ(m_settings->GetIniValueStr(m_file + 1, WString(u"Bad"), WString(u"default"), text), -1);
  EXPECT_EQ(text, WString(u"default"));
  // Array items have no default parameter, so a failed read empties the text, which still held
  // "default" from the call before.
  EXPECT_EQ(m_settings->GetArrayItemAt(m_file, WString(u"None"), 3, text), -3);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(m_settings->SetIniValueStr(m_file, WString(u"a=b"), WString(u"v")), -1);
  // A key with a lone surrogate is not UTF-8: refused, never written cut.
  const char16_t lone[] = {u'k', 0xD800, 0};
  EXPECT_EQ(m_settings->SetIniValueInt(m_file, WString(lone), 1), -1);
  EXPECT_FALSE(m_settings->DoesNodeExist(m_file, WString(u"k")));
}

// One row of the table of operations; taking an ISetstore lets a single loop drive them all
// through the interface.
struct Operation {
  const char* name;
  // Runs the operation and checks its out value; returns its result.
  std::function<PXRESULT(ISetstore&)> run;
};

// With no library, or without the entry point, each operation fails softly:
// E_FAIL (false for DoesNodeExist) and its default in its out value.
const std::vector<Operation>& Operations() {
  // Each out value starts with something other than its expected default, such as 7 for a handle
  // that must become 0, so a value left untouched is noticed. The lambdas use EXPECT because
  // gtest's ASSERT macros return void and cannot stand in a function that returns a result.
  static const std::vector<Operation> operations = {
      {"OpenIniFile",
       [](ISetstore& s) {
         std::int32_t handle = 7;
         const PXRESULT r = s.OpenIniFile(WString(u"x.ini"), WString(), WString(), handle);
         EXPECT_EQ(handle, 0);
         return r;
       }},
      {"WriteIniFile", [](ISetstore& s) { return s.WriteIniFile(1); }},
      {"CloseIniFile", [](ISetstore& s) { return s.CloseIniFile(1, 1); }},
      {"DoesNodeExist", [](ISetstore& s) { return s.DoesNodeExist(1, WString()) ? S_OK : E_FAIL; }},
      {"GetIniValueInt",
       [](ISetstore& s) {
         std::int32_t value = 0;
         const PXRESULT r = s.GetIniValueInt(1, WString(u"k"), 42, value);
         EXPECT_EQ(value, 42);
         return r;
       }},
      {"SetIniValueInt", [](ISetstore& s) { return s.SetIniValueInt(1, WString(u"k"), 1); }},
      {"GetIniValueStr",
       [](ISetstore& s) {
         WString value(u"old");
         const PXRESULT r = s.GetIniValueStr(1, WString(u"k"), WString(u"default"), value);
         EXPECT_EQ(value, WString(u"default"));
         return r;
       }},
      {"SetIniValueStr", [](ISetstore& s) { return s.SetIniValueStr(1, WString(u"k"), WString(u"v")); }},
      {"GetKeyCount",
       [](ISetstore& s) {
         std::int32_t count = 9;
         const PXRESULT r = s.GetKeyCount(1, WString(), count);
         EXPECT_EQ(count, 0);
         return r;
       }},
      {"GetKeyNameAt",
       [](ISetstore& s) {
         WString name(u"old");
         const PXRESULT r = s.GetKeyNameAt(1, WString(), 0, name);
         EXPECT_TRUE(name.IsEmpty());
         return r;
       }},
      {"GetArrayCount",
       [](ISetstore& s) {
         std::int32_t count = 9;
         const PXRESULT r = s.GetArrayCount(1, WString(u"a"), count);
         EXPECT_EQ(count, 0);
         return r;
       }},
      {"SetArrayCount", [](ISetstore& s) { return s.SetArrayCount(1, WString(u"a"), 2); }},
      {"GetArrayItemAt",
       [](ISetstore& s) {
         WString item(u"old");
         const PXRESULT r = s.GetArrayItemAt(1, WString(u"a"), 0, item);
         EXPECT_TRUE(item.IsEmpty());
         return r;
       }},
      {"SetArrayItemAt", [](ISetstore& s) { return s.SetArrayItemAt(1, WString(u"a"), 0, WString(u"v")); }},
      {"RemoveArrayItemAt", [](ISetstore& s) { return s.RemoveArrayItemAt(1, WString(u"a"), 0); }},
  };
  return operations;
}

TEST(SetstoreProxyWithoutLibrary, EveryOperationFailsSoftlyWithItsDefault) {
  TemporaryFolder empty;
  RCPtr<LSetstore> settings = new LSetstore;
  EXPECT_EQ(settings->Load(PlatformPath(empty.Native())), E_FAIL);
  for (const Operation& operation : Operations()) {
    SCOPED_TRACE(operation.name);
    EXPECT_EQ(operation.run(*settings), E_FAIL);
  }
  // Nothing was loaded, so there is nothing to unload. The next test differs: its Load also
  // returns E_FAIL, but the library stays loaded and Unload gives S_OK.
  EXPECT_EQ(settings->Unload(), S_FALSE);
}

TEST(SetstoreProxyWithoutLibrary, AMissingEntryPointFailsOnlyItsOperation) {
  TemporaryFolder folder;
  RCPtr<LSetstore> settings = new LSetstore;
  // E_FAIL here reports the incomplete library, not an unusable one: the calls below still work,
  // apart from SetArrayItemAt.
  EXPECT_EQ(settings->Load(PlatformPath(SETSTORE_WITHOUT_SET_ARRAY_ITEM_FOLDER)), E_FAIL);
  std::int32_t file = 0;
  ASSERT_EQ(settings->OpenIniFile(folder.File("AppSettings.ini"), WString(), WString(), file), S_OK);
  EXPECT_EQ(settings->SetArrayCount(file, WString(u"a"), 1), S_OK);
  EXPECT_EQ(settings->SetArrayItemAt(file, WString(u"a"), 0, WString(u"v")), E_FAIL);
  EXPECT_EQ(settings->SetIniValueInt(file, WString(u"RendererType"), 0), S_OK);
  // The variable and the default are both 1 while the file holds 0, so a result of 0 can only have
  // come from the file.
  std::int32_t value = 1;
  EXPECT_EQ(settings->GetIniValueInt(file, WString(u"RendererType"), 1, value), S_OK);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(settings->Unload(), S_OK);
}

// A library of the test's own at a platform path, whose text getter answers
// from a script: each call takes the next answer.
struct Answer {
  std::int32_t status;
  // Counts bytes with the closing NUL: "ab" needs 3, and a text of 2000 characters needs 2001.
  std::int32_t needed;
  std::string text;  // written into the buffer (at most its size), without a NUL of its own
};
std::deque<Answer> g_answers;
std::vector<std::int32_t> g_sizes;  // the buffer size of each call

// Stands in for the library's GetIniValueStr. It has no context parameter to carry the script,
// hence the globals. The size is logged before anything else, so a call beyond the script still
// shows in g_sizes and gets -100, a status no row expects.
std::int32_t ScriptedGetText(std::int32_t, const char*, const char*, char* buffer, std::int32_t size,
                             std::int32_t* needed) {
  g_sizes.push_back(size);
  if (g_answers.empty()) return -100;
  const Answer answer = g_answers.front();
  g_answers.pop_front();
  // The copy is cut to the buffer's size and adds no NUL, which lets a row produce an unterminated
  // buffer.
  std::memcpy(buffer, answer.text.data(), std::min<std::size_t>(answer.text.size(), static_cast<std::size_t>(size)));
  *needed = answer.needed;
  return answer.status;
}

class ScriptedLibrary : public ::testing::Test {
 protected:
  // The path Load must arrive at from the folder "\scripted"; LoadedModuleCount compares against
  // it below.
  static constexpr char16_t kPath[] = u"\\scripted\\Setstore.dll";
  void SetUp() override {
    g_answers.clear();
    g_sizes.clear();
    Win32Test::AddTestModule(kPath, {{{"GetIniValueStr", reinterpret_cast<void*>(&ScriptedGetText)}}, {}});
  }
  void TearDown() override { Win32Test::RemoveTestModule(kPath); }
};

TEST_F(ScriptedLibrary, TheFolderIsJoinedWithOneSeparator) {
  for (const char16_t* folder : {u"\\scripted", u"\\scripted\\"}) {
    LSetstore settings;
    EXPECT_EQ(settings.Load(WString(folder)), E_FAIL);  // only one entry point: loaded all the same
    EXPECT_EQ(Win32Test::LoadedModuleCount(kPath), 1) << Utf8(WString(folder));
    EXPECT_EQ(settings.Unload(), S_OK);
    EXPECT_EQ(Win32Test::LoadedModuleCount(kPath), 0);
  }
  LSetstore settings;
  // Only one trailing separator is absorbed. With two, the joined path is no longer kPath, so the
  // scripted module is not loaded.
  EXPECT_EQ(settings.Load(WString(u"\\scripted\\\\")), E_FAIL);
  EXPECT_EQ(Win32Test::LoadedModuleCount(kPath), 0);
}

TEST(SetstoreProxyPath, AnEmptyFolderFindsTheLibraryInTheSystemsOrder) {
  LSetstore settings;
  EXPECT_EQ(settings.Load(WString()), S_OK);
}

// What the text getters make of the library's answers.
TEST_F(ScriptedLibrary, TakesATextOnlyFromACallThatSucceeds) {
  struct Row {
    const char* what;
    std::vector<Answer> answers;
    PXRESULT result;
    // A nullptr stands for the 2000 characters of `big`.
    const char* text;                 // the out text after the call
    std::vector<std::int32_t> sizes;  // of the calls made
  };
  const std::string big(2000, 'b');
  // In "second call" the getter is offered 1024 bytes, answers -2 and 2001, is offered 2001 and
  // succeeds. A needed size of 0, below 0 or above kMaxTextBytes brings no second call, and a
  // second -2 brings no third. Status 0 without a NUL in the buffer becomes E_FAIL. Whatever a
  // failing call wrote is dropped for the default.
  const std::vector<Row> rows = {
      {"fits", {{0, 3, std::string("ab\0", 3)}}, S_OK, "ab", {1024}},
      {"second call", {{-2, 2001, ""}, {0, 2001, big + '\0'}}, S_OK, nullptr, {1024, 2001}},
      {"grew between the calls", {{-2, 1500, ""}, {-2, 2001, std::string(1500, 'g')}}, -2, "default", {1024, 1500}},
      {"second call fails", {{-2, 1500, ""}, {-4, 0, std::string(1499, 'f') + '\0'}}, -4, "default", {1024, 1500}},
      {"no NUL in the buffer", {{0, 1024, std::string(1024, 'n')}}, E_FAIL, "default", {1024}},
      {"no NUL in the second", {{-2, 10, ""}, {0, 10, std::string(10, 'n')}}, E_FAIL, "default", {1024, 10}},
      {"a size of nothing", {{-2, 0, ""}}, -2, "default", {1024}},
      {"a negative size", {{-2, -5, ""}}, -2, "default", {1024}},
      {"a size beyond reason", {{-2, CSetstoreProxy::kMaxTextBytes + 1, ""}}, -2, "default", {1024}},
      {"another failure", {{-7, 0, "xy"}}, -7, "default", {1024}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_answers.assign(row.answers.begin(), row.answers.end());
    // SetUp runs once for the whole test, so the sizes logged for the previous row have to go
    // here.
    g_sizes.clear();
    LSetstore settings;
    // The result is ignored: it is E_FAIL, because the module has a single entry point, yet the
    // getter can be called.
    settings.Load(WString(u"\\scripted"));
    WString text(u"before");
    EXPECT_EQ(settings.GetIniValueStr(1, WString(u"k"), WString(u"default"), text), row.result);
    EXPECT_EQ(Utf8(text), row.text != nullptr ? std::string(row.text) : big);
    EXPECT_EQ(g_sizes, row.sizes);
  }
}

// One process writes the renderer type; another, started later, reads it.
TEST(SetstoreProxyProcesses, AValueWrittenByOneProcessIsReadByTheNext) {
  TemporaryFolder folder;
  const WString path = folder.File("AppSettings.ini");
  // The fork comes before the parent loads the library, so each process loads it afresh and shares
  // nothing but the file.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LSetstore settings;
    std::int32_t file = 0;
    // A gtest failure recorded in the child would never reach the parent, so the outcome travels
    // as the exit code.
    const bool ok = settings.Load(WString()) == S_OK &&
                    settings.OpenIniFile(path, WString(u"1_0_0"), WString(u"Writer"), file) == S_OK &&
                    settings.SetIniValueInt(file, WString(u"RendererType"), 1) == S_OK;
    // _exit runs no destructors, so the child does not delete the folder the parent still needs.
    // It also means no clean-up can save the value: with no WriteIniFile or CloseIniFile call,
    // SetIniValueInt itself must have stored it.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child's end guarantees that the reader opens the file only after the writer is
  // gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  LSetstore settings;
  ASSERT_EQ(settings.Load(WString()), S_OK);
  std::int32_t file = 0;
  ASSERT_EQ(settings.OpenIniFile(path, WString(u"1_0_0"), WString(u"Reader"), file), S_OK);
  std::int32_t value = 0;
  // The default 7 differs from the written 1, so a missing value cannot pass for a stored one.
  EXPECT_EQ(settings.GetIniValueInt(file, WString(u"RendererType"), 7, value), S_OK);
  EXPECT_EQ(value, 1);
}

}  // namespace
}  // namespace PX
