// The library's exports over real files in a folder of the test's own.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "IniDocument.h"
#include "SetstoreExports.h"
#include "Win32Test.h"

namespace Setstore {
namespace {

class SetstoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/setstore-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    m_path = m_folder + "/Settings.ini";
  }
  void TearDown() override {
    for (std::int32_t handle : m_handles) CloseIniFile(handle, 0);
    std::system(("rm -rf " + m_folder).c_str());
  }

  std::int32_t Open(const std::string& path) {
    std::int32_t handle = -1;
    EXPECT_EQ(OpenIniFile(path.c_str(), "1_0_0", "Tests", &handle), kOk) << path;
    m_handles.push_back(handle);
    return handle;
  }
  std::string Read() const {
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) const { std::ofstream(m_path, std::ios::binary) << text; }
  // A text through the getter protocol; its status in *status.
  static std::string GetText(std::int32_t handle, const char* key, std::int32_t* status) {
    std::int32_t needed = 0;
    *status = GetIniValueStr(handle, key, "default", nullptr, 0, &needed);
    if (*status != kBufferTooSmall) return "";
    std::string text(static_cast<std::size_t>(needed), '?');
    *status = GetIniValueStr(handle, key, "default", text.data(), needed, &needed);
    text.resize(text.find('\0'));
    return text;
  }

  // The names in the test's folder.
  std::set<std::string> Names() const { return NamesIn(m_folder); }
  static std::set<std::string> NamesIn(const std::string& path) {
    std::set<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(folder);
    return names;
  }

  std::string m_folder;
  std::string m_path;
  std::vector<std::int32_t> m_handles;
};

TEST_F(SetstoreLibrary, EverySetIsOnTheDiskWhenItReturns) {
  const std::int32_t handle = Open(m_path);
  EXPECT_EQ(Read(), "");  // nothing made until something is set
  ASSERT_EQ(SetIniValueInt(handle, "RendererType", 1), kOk);
  EXPECT_EQ(Read(), "RendererType=1\n");
  ASSERT_EQ(SetIniValueStr(handle, "Skins\\Current", "Dark"), kOk);
  ASSERT_EQ(SetArrayItemAt(handle, "Skins\\Recent", 1, "Light"), kOk);
  EXPECT_EQ(Read(), "RendererType=1\n\n[Skins]\nCurrent=Dark\nRecent[0]=\nRecent[1]=Light\n");
  ASSERT_EQ(RemoveArrayItemAt(handle, "Skins\\Recent", 0), kOk);
  ASSERT_EQ(SetArrayCount(handle, "Skins\\Recent", 3), kOk);
  EXPECT_EQ(Read(), "RendererType=1\n\n[Skins]\nCurrent=Dark\nRecent[0]=Light\nRecent[1]=\nRecent[2]=\n");
  // Nothing is left behind beside the file.
  EXPECT_EQ(std::system(("test $(ls -A " + m_folder + " | wc -l) -eq 1").c_str()), 0);
}

TEST_F(SetstoreLibrary, ReadsWhatWasWrittenThroughEveryGetter) {
  Write("; kept\nRendererType=0\nBad=12x\n[Skins]\nCurrent=Dark\nList[0]=a\nList[1]=b\n[Skins\\Sub]\nx=1\n");
  const std::int32_t handle = Open(m_path);
  std::int32_t value = -1;
  EXPECT_EQ(GetIniValueInt(handle, "RendererType", 7, &value), kOk);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(GetIniValueInt(handle, "Missing", 7, &value), kOk);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(GetIniValueInt(handle, "Bad", 7, &value), kBadValue);
  EXPECT_EQ(value, 7);
  std::int32_t status = 0;
  EXPECT_EQ(GetText(handle, "Skins\\Current", &status), "Dark");
  EXPECT_EQ(status, kOk);
  EXPECT_EQ(GetText(handle, "Skins\\Missing", &status), "default");
  std::int32_t count = -1;
  EXPECT_EQ(GetKeyCount(handle, "Skins", &count), kOk);
  EXPECT_EQ(count, 3);  // Current, List, Sub
  char name[8];
  std::int32_t needed = 0;
  EXPECT_EQ(GetKeyNameAt(handle, "Skins", 2, name, sizeof(name), &needed), kOk);
  EXPECT_STREQ(name, "Sub");
  EXPECT_EQ(GetKeyNameAt(handle, "Skins", 3, name, sizeof(name), &needed), kNotFound);
  EXPECT_EQ(GetArrayCount(handle, "Skins\\List", &count), kOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(GetArrayItemAt(handle, "Skins\\List", 1, name, 2, &needed), kOk);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(GetArrayItemAt(handle, "Skins\\List", 1, name, 1, &needed), kBufferTooSmall);
  EXPECT_EQ(needed, 2);
  EXPECT_EQ(GetArrayItemAt(handle, "Skins\\List", 2, name, 2, &needed), kNotFound);
  EXPECT_EQ(DoesNodeExist(handle, "Skins\\Sub"), 1);
  EXPECT_EQ(DoesNodeExist(handle, "Skins\\Gone"), 0);
}

TEST_F(SetstoreLibrary, RefusesBadHandlesAndArguments) {
  const std::int32_t handle = Open(m_path);
  std::int32_t value = 0;
  std::int32_t needed = 0;
  char buffer[4];
  for (std::int32_t bad : {0, -1, handle + 1000}) {
    EXPECT_EQ(SetIniValueInt(bad, "k", 1), kInvalidArgument);
    EXPECT_EQ(GetIniValueInt(bad, "k", 5, &value), kInvalidArgument);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(WriteIniFile(bad), kInvalidArgument);
    EXPECT_EQ(DoesNodeExist(bad, ""), 0);
  }
  EXPECT_EQ(GetIniValueStr(handle, "k", "", buffer, -1, &needed), kInvalidArgument);
  EXPECT_EQ(GetIniValueStr(handle, "k", "", nullptr, 4, &needed), kInvalidArgument);
  EXPECT_EQ(GetIniValueStr(handle, "k", "", buffer, 4, nullptr), kInvalidArgument);
  EXPECT_EQ(SetIniValueStr(handle, "k", nullptr), kInvalidArgument);
  EXPECT_EQ(SetIniValueStr(handle, "a=b", "v"), kInvalidArgument);
  EXPECT_EQ(SetIniValueStr(handle, "k", "two\nlines"), kInvalidArgument);
  EXPECT_EQ(SetArrayCount(handle, "k", -1), kInvalidArgument);
  EXPECT_EQ(RemoveArrayItemAt(handle, "k", -1), kNotFound);
  std::int32_t opened = 5;
  EXPECT_EQ(OpenIniFile(nullptr, "", "", &opened), kInvalidArgument);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(OpenIniFile(m_folder.c_str(), "", "", &opened), kIoError);  // a folder, not a file
  EXPECT_EQ(WriteIniFile(handle), kOk);
  EXPECT_EQ(CloseIniFile(handle, 1), kOk);
  EXPECT_EQ(CloseIniFile(handle, 1), kInvalidArgument);
  m_handles.clear();
}

TEST_F(SetstoreLibrary, TakesThePlatformsPathsAndReportsAFolderThatIsMissing) {
  std::string platform = m_path;
  for (char& c : platform) c = c == '/' ? '\\' : c;
  ASSERT_EQ(SetIniValueInt(Open(platform), "k", 3), kOk);
  EXPECT_EQ(Read(), "k=3\n");
  const std::int32_t lost = Open(m_folder + "/missing/Settings.ini");
  EXPECT_EQ(SetIniValueInt(lost, "k", 3), kIoError);
}

// A damaged file opens with what can be read; a write keeps the rest as it
// was, keeps the file's permissions and leaves no other file behind.
TEST_F(SetstoreLibrary, AWriteToADamagedFileKeepsWhatItDidNotTouch) {
  static constexpr char kDamaged[] = "k=1\n\xFF\xFE junk\n[Bro\nhidden=1\n[S]\nv=\0\n";
  const std::string damaged(kDamaged, sizeof(kDamaged) - 1);
  Write(damaged);
  chmod(m_path.c_str(), 0600);
  const std::int32_t handle = Open(m_path);
  EXPECT_EQ(DoesNodeExist(handle, "hidden"), 0);
  ASSERT_EQ(SetIniValueInt(handle, "k", 2), kOk);
  std::string expected = damaged;
  expected[2] = '2';
  EXPECT_EQ(Read(), expected);
  struct stat info {};
  ASSERT_EQ(stat(m_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SetstoreLibrary, AFileOverTheLimitIsReadButNeverCut) {
  std::string text = "first=1\n" + std::string(kMaxFileBytes, ';') + "\nlast=1\n";
  Write(text);
  const std::int32_t handle = Open(m_path);
  std::int32_t value = 0;
  EXPECT_EQ(GetIniValueInt(handle, "first", 0, &value), kOk);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(SetIniValueInt(handle, "first", 2), kTooLarge);
  EXPECT_TRUE(Read() == text);
}

TEST_F(SetstoreLibrary, AHandleSeesWhatAnotherWroteSince) {
  const std::int32_t reader = Open(m_path);
  const std::int32_t writer = Open(m_path);
  std::int32_t value = 0;
  EXPECT_EQ(GetIniValueInt(reader, "RendererType", 1, &value), kOk);
  ASSERT_EQ(SetIniValueInt(writer, "RendererType", 0), kOk);
  EXPECT_EQ(GetIniValueInt(reader, "RendererType", 1, &value), kOk);
  EXPECT_EQ(value, 0);
  // The reader's edit starts from the file as it is now: the writer's value stays.
  ASSERT_EQ(SetIniValueInt(reader, "CurrentSkinIndex", 2), kOk);
  EXPECT_EQ(Read(), "RendererType=0\nCurrentSkinIndex=2\n");
}

// Processes that write one file at the same time lose none of each other's
// values: every one of them is in the file at the end.
TEST_F(SetstoreLibrary, ProcessesWritingOneFileLoseNothing) {
  constexpr int kProcesses = 3;
  constexpr int kValues = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::int32_t handle = 0;
      bool ok = OpenIniFile(m_path.c_str(), "", "", &handle) == kOk;
      for (int v = 0; v < kValues && ok; ++v) {
        ok = SetIniValueInt(handle, ("P" + std::to_string(p) + "\\V" + std::to_string(v)).c_str(), v) == kOk;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::int32_t handle = Open(m_path);
  for (int p = 0; p < kProcesses; ++p) {
    for (int v = 0; v < kValues; ++v) {
      std::int32_t value = -1;
      EXPECT_EQ(GetIniValueInt(handle, ("P" + std::to_string(p) + "\\V" + std::to_string(v)).c_str(), -1, &value),
                kOk);
      EXPECT_EQ(value, v) << p;
    }
  }
}

// Writers killed at random moments, half of them once their new file is
// there: the file is whole after each, and the next write leaves nothing
// beside it.
TEST_F(SetstoreLibrary, WritersKilledMidWriteLeaveTheFileWholeAndNothingAfterTheNextWrite) {
  // Sixteen values of 30000 bytes: every write is of about half a megabyte.
  const std::string padding(30000, 'p');
  const auto whole = [&padding](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      const bool pad = line.size() == 9 + padding.size() && line.rfind("Padding", 0) == 0 && line[8] == '=' &&
                       line.compare(9, std::string::npos, padding) == 0;
      if (!pad && line.rfind("Count=", 0) != 0) return false;
    }
    return text.empty() || text.back() == '\n';
  };
  std::mt19937 random(95);
  for (int kill = 0; kill < 40; ++kill) {
    const std::set<std::string> before = Names();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::int32_t handle = 0;
      if (OpenIniFile(m_path.c_str(), "", "", &handle) != kOk) _exit(1);
      for (std::int32_t n = 0;; ++n) {
        SetIniValueStr(handle, ("Padding" + std::string(1, static_cast<char>('a' + n % 16))).c_str(), padding.c_str());
        SetIniValueInt(handle, "Count", n);
      }
    }
    if (kill == 0) {
      // The first once it has written whole (within a deadline): on a busy
      // machine every random moment may come before a writer's first rename,
      // and the run would then kill no writer that had written.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (Read().find("Count=") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      }
    } else if (kill % 2 == 0) {
      // A random moment (not a wait for a result).
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      // Once the writer's new file is there (within a deadline: the writer
      // may also be killed before it gets that far).
      const auto made = [&] {
        for (const std::string& name : Names()) {
          if (name != "Settings.ini" && before.count(name) == 0) return true;
        }
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!made() && std::chrono::steady_clock::now() < deadline) {
      }
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string text = Read();
    EXPECT_TRUE(whole(text)) << "kill " << kill << ": " << text.size() << " bytes";
  }
  const std::int32_t handle = Open(m_path);
  ASSERT_EQ(SetIniValueInt(handle, "After", 1), kOk);
  EXPECT_EQ(Names(), std::set<std::string>{"Settings.ini"});
  std::int32_t value = 0;
  EXPECT_EQ(GetIniValueInt(handle, "After", 0, &value), kOk);
  EXPECT_EQ(value, 1);
  std::int32_t count = 0;
  EXPECT_EQ(GetKeyCount(handle, "", &count), kOk);
  EXPECT_GE(count, 3) << "the writers wrote";
}

// Only what a writer left can go: a new file whose writer still holds it, a
// folder, and names that only look alike (a user's own copies among them)
// stay.
TEST_F(SetstoreLibrary, TheNextWriteRemovesOnlyTheNewFilesOfWritersThatAreGone) {
  const auto make = [this](const std::string& name) {
    std::ofstream(m_folder + "/" + name) << "k=old\n";
    return m_folder + "/" + name;
  };
  make("Settings.ini.~tmp-Ab12Cd");             // left by a writer that is gone
  const std::string held = make("Settings.ini.~tmp-xY34zW");
  const char* const alike[] = {"Settings.ini.~toolong", "Settings.ini.backup", "Settings.ini.~backup",
                               "Settings.ini.~old v1", "Settings.ini.~Ab12Cd", "Settings.ini.~tmp-ab c1",
                               "Settings.ini.~tmp-Ab12C", "Other.ini.~tmp-Ab12Cd"};
  for (const char* name : alike) make(name);
  mkdir((m_folder + "/Settings.ini.~tmp-dir123").c_str(), 0755);
  const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);  // a writer at work holds its new file
  ASSERT_EQ(SetIniValueInt(Open(m_path), "k", 1), kOk);
  close(holder);
  std::set<std::string> stay(std::begin(alike), std::end(alike));
  stay.insert({"Settings.ini", "Settings.ini.~tmp-xY34zW", "Settings.ini.~tmp-dir123"});
  EXPECT_EQ(Names(), stay);
}

// A settings file that is a symbolic link (to a link, to a file not made
// yet): the link stays and the file it leads to takes the value. A loop of
// links is refused.
TEST_F(SetstoreLibrary, ASetThroughALinkKeepsTheLinkAndWritesItsTarget) {
  ASSERT_EQ(mkdir((m_folder + "/shared").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string target;
    std::string before;
  } cases[] = {
      {"a relative link", {{"Settings.ini", "shared/Real.ini"}}, "shared/Real.ini", "k=1\nother=2\n"},
      {"a link to a link",
       {{"Settings.ini", "shared/Hop.ini"}, {"shared/Hop.ini", m_folder + "/shared/Real.ini"}},
       "shared/Real.ini",
       "k=1\nother=2\n"},
      {"a link to a file not made yet", {{"Settings.ini", "shared/Real.ini"}}, "shared/Real.ini", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + m_folder + "/Settings.ini " + m_folder + "/shared/*").c_str());
    if (!c.before.empty()) std::ofstream(m_folder + "/" + c.target) << c.before;
    for (const auto& [link, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (m_folder + "/" + link).c_str()), 0);
    const std::int32_t handle = Open(m_path);
    ASSERT_EQ(SetIniValueInt(handle, "k", 7), kOk);
    struct stat info {};
    ASSERT_EQ(lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays";
    std::ifstream in(m_folder + "/" + c.target);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.before.empty() ? "k=7\n" : "k=7\nother=2\n");
    std::int32_t value = 0;
    EXPECT_EQ(GetIniValueInt(handle, "k", 0, &value), kOk);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(Names(), (std::set<std::string>{"Settings.ini", "shared"})) << "no plain file made beside the link";
  }
  std::system(("rm -f " + m_folder + "/Settings.ini").c_str());
  ASSERT_EQ(symlink("Settings.ini", m_path.c_str()), 0);
  std::int32_t handle = 0;
  const std::int32_t opened = OpenIniFile(m_path.c_str(), "", "", &handle);
  if (opened == kOk) {
    m_handles.push_back(handle);
    EXPECT_EQ(SetIniValueInt(handle, "k", 1), kIoError);
  } else {
    EXPECT_EQ(opened, kIoError);
  }
}

// A link is followed only where its owner could write the file itself: a
// link to a file of another user, a link another user made, or a link into a
// folder anyone may write to is refused, and the link and the file it leads to
// stay as they were.
TEST_F(SetstoreLibrary, ALinkTheUserCouldNotWriteThroughIsRefused) {
  char other[] = "/tmp/setstore-other-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  const std::string closed = std::string(other) + "/victim.conf";
  char inTmp[] = "/tmp/setstore-open-XXXXXX";  // in a folder anyone may write to
  const int openFd = mkstemp(inTmp);
  ASSERT_GE(openFd, 0);
  close(openFd);
  const uid_t someoneElse = geteuid() == 65534 ? 65533 : 65534;
  const struct {
    const char* name;
    std::string target;
    bool targetOfAnother;  // the target's owner is another user
    bool linkOfAnother;    // the link's owner is another user
  } cases[] = {
      {"a link out of the folder to another user's file", closed, true, false},
      {"a link another user made", closed, false, true},
      {"a link to a file in a folder anyone may write to", inTmp, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + m_path).c_str());
    std::ofstream(c.target, std::ios::trunc) << "root:x:0:0\n";
    ASSERT_EQ(chmod(c.target.c_str(), 0600), 0);
    if (c.targetOfAnother && geteuid() != 0) {
      std::printf("  row \"%s\" skipped: only root can give a file to another user\n", c.name);
      continue;
    }
    ASSERT_EQ(chown(c.target.c_str(), c.targetOfAnother ? someoneElse : geteuid(), getegid()), 0);
    ASSERT_EQ(symlink(c.target.c_str(), m_path.c_str()), 0);
    if (c.linkOfAnother && lchown(m_path.c_str(), someoneElse, getegid()) != 0) {
      std::printf("  row \"%s\" skipped: only root can give a link to another user\n", c.name);
      continue;
    }
    std::int32_t handle = 0;
    const std::int32_t opened = OpenIniFile(m_path.c_str(), "", "", &handle);
    if (opened == kOk) {
      m_handles.push_back(handle);
      EXPECT_EQ(SetIniValueInt(handle, "RendererType", 1), kIoError);
    } else {
      EXPECT_EQ(opened, kIoError);
    }
    std::ifstream in(c.target);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "root:x:0:0\n");
    std::string link(256, '\0');
    const ssize_t length = readlink(m_path.c_str(), link.data(), link.size());
    ASSERT_GT(length, 0) << "the link stays";
    link.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(link, c.target);
    EXPECT_EQ(Names(), std::set<std::string>{"Settings.ini"});
  }
  unlink(inTmp);
  std::system(("rm -rf " + std::string(other)).c_str());
}

// A folder link on the settings path, or on the way of the settings file's
// link, is followed only where its owner could write what it leads to: the
// writer's own link (as "/home -> var/home") leads anywhere, a user's link in
// the user's folder only to what the user owns, and a link of someone who
// owns neither it nor its folder nowhere. A refusal leaves root's folder as it
// was and is said in the debug output.
TEST_F(SetstoreLibrary, AFolderLinkOnTheWayIsFollowedOnlyWhereItsOwnerCouldWrite) {
  constexpr uid_t kUser = 65534;   // owns the test's folder when the writer is root
  constexpr uid_t kOther = 65533;  // owns neither
  const uid_t writer = geteuid();
  char rootOnly[] = "/tmp/setstore-root-XXXXXX";
  ASSERT_NE(mkdtemp(rootOnly), nullptr);
  ASSERT_EQ(chmod(rootOnly, 0755), 0);
  enum Owner { kWriter, kTheUser, kSomeoneElse };
  const struct {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> folders;          // made, the user's
    std::vector<std::tuple<std::string, std::string, Owner>> links;  // link, target, owner
    std::string settings;                                          // the path set
    bool rootFileThere;                                            // root's Settings.ini in root's folder
    std::string written;  // the file that takes the value; empty: refused
  } cases[] = {
      {"the user's folder link to a folder only root may write", {}, {{"Data", rootOnly, kTheUser}},
       "Data/Settings.ini", false, ""},
      {"the user's folder link to root's file", {}, {{"Data", rootOnly, kTheUser}}, "Data/Settings.ini", true, ""},
      {"a link another user made in the user's folder", {{"real", 0755}}, {{"Data", "real", kSomeoneElse}},
       "Data/Settings.ini", false, ""},
      {"the user's folder link to a folder of the user's", {{"real", 0755}}, {{"Data", "real", kTheUser}},
       "Data/Settings.ini", false, "real/Settings.ini"},
      {"the writer's own folder link", {{"real", 0755}}, {{"Data", "real", kWriter}}, "Data/Settings.ini", false,
       "real/Settings.ini"},
      {"a settings link whose way crosses the user's folder link",
       {{"real", 0755}},
       {{"Data", "real", kTheUser}, {"Settings.ini", "Data/Real.ini", kTheUser}},
       "Settings.ini",
       false,
       "real/Real.ini"},
      {"a settings link whose way crosses a link to a folder only root may write",
       {},
       {{"Data", rootOnly, kTheUser}, {"Settings.ini", "Data/Settings.ini", kTheUser}},
       "Settings.ini",
       true,
       ""},
      {"a settings link into a folder that may be entered but not read",
       {{"real", 0311}},
       {{"Settings.ini", "real/Real.ini", kTheUser}},
       "Settings.ini",
       false,
       "real/Real.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("chmod -R u+rwx " + m_folder + "; rm -rf " + m_folder + "/* " + rootOnly + "/*").c_str());
    const bool needsRoot = std::any_of(c.links.begin(), c.links.end(), [&](const auto& link) {
      return std::get<1>(link) == rootOnly || std::get<2>(link) == kSomeoneElse;
    });
    if (needsRoot && writer != 0) {
      std::printf("  row \"%s\" skipped: only root can give a link to another user\n", c.name);
      continue;
    }
    const uid_t user = writer == 0 ? kUser : writer;
    ASSERT_EQ(chown(m_folder.c_str(), user, user), 0);
    if (c.rootFileThere) {
      std::ofstream(std::string(rootOnly) + "/Settings.ini") << "root-only=1\n";
    }
    for (const auto& [folder, mode] : c.folders) {
      ASSERT_EQ(mkdir((m_folder + "/" + folder).c_str(), 0755), 0);
      ASSERT_EQ(chown((m_folder + "/" + folder).c_str(), user, user), 0);
      ASSERT_EQ(chmod((m_folder + "/" + folder).c_str(), mode), 0);
    }
    for (const auto& [link, target, owner] : c.links) {
      ASSERT_EQ(symlink(target.c_str(), (m_folder + "/" + link).c_str()), 0);
      const uid_t uid = owner == kWriter ? writer : owner == kTheUser ? user : kOther;
      ASSERT_EQ(lchown((m_folder + "/" + link).c_str(), uid, uid), 0);
    }
    Win32Test::CaptureDebugOutput(true);
    const std::int32_t result = SetIniValueInt(Open(m_folder + "/" + c.settings), "k", 7);
    const std::vector<Win32Test::DebugMessage> said = Win32Test::TakeDebugOutput();
    Win32Test::CaptureDebugOutput(false);
    const std::set<std::string> inRoot = NamesIn(rootOnly);
    EXPECT_EQ(inRoot, c.rootFileThere ? std::set<std::string>{"Settings.ini"} : std::set<std::string>{})
        << "nothing made in root's folder";
    if (c.rootFileThere) {
      std::ifstream in(std::string(rootOnly) + "/Settings.ini");
      std::ostringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "root-only=1\n");
    }
    if (c.written.empty()) {
      EXPECT_EQ(result, kIoError);
      EXPECT_EQ(said.size(), 1u) << "the refusal is said once";
      for (const auto& message : said) {
        EXPECT_NE(message.narrow.find("not written"), std::string::npos) << message.narrow;
      }
    } else {
      EXPECT_EQ(result, kOk);
      for (const auto& message : said) ADD_FAILURE() << "said: " << message.narrow;
      std::ifstream in(m_folder + "/" + c.written);
      std::ostringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), "k=7\n");
    }
  }
  std::system(("chmod -R u+rwx " + m_folder + "; rm -rf " + std::string(rootOnly)).c_str());
}

// Root sets a value in a user's settings file (one that is a link into a
// folder of the user's, or one in that folder itself), while the user swaps
// (in one step, RENAME_EXCHANGE) a name on the way with a link to a folder
// only root may write. Whatever the
// moment of the swap, root's file never changes, nothing is made beside it,
// the user's file never takes root's text, and each set reaches the user's
// file or is refused.
TEST_F(SetstoreLibrary, ANameSwappedOnTheLinksWayNeverRedirectsASet) {
  if (geteuid() != 0) GTEST_SKIP() << "only a writer running as root meets another user's swaps";
  constexpr uid_t kUser = 65534;
  char rootOnly[] = "/tmp/setstore-root-XXXXXX";
  ASSERT_NE(mkdtemp(rootOnly), nullptr);
  ASSERT_EQ(chmod(rootOnly, 0755), 0);
  const std::string rootFile = std::string(rootOnly) + "/Real.ini";
  const std::string rootText = "root-only=1\n";
  const struct {
    const char* name;
    std::string swapped;  // a name on the link's way, in the user's folder
    std::string decoy;    // the user's link to root's, swapped with it
    std::string decoyTarget;
    std::string settings;  // the path set: the link, or the file itself
  } cases[] = {
      {"a folder on the way", "sub", "alt", rootOnly, "Settings.ini"},
      {"the file itself", "sub/Real.ini", "sub/alt.ini", rootFile, "Settings.ini"},
      {"a folder on the settings path itself", "sub", "alt", rootOnly, "sub/Real.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + m_folder + "/*").c_str());
    std::ofstream(rootFile, std::ios::trunc) << rootText;
    ASSERT_EQ(chmod(rootFile.c_str(), 0644), 0);
    ASSERT_EQ(mkdir((m_folder + "/sub").c_str(), 0755), 0);
    std::ofstream(m_folder + "/sub/Real.ini") << "user=1\n";
    ASSERT_EQ(symlink("sub/Real.ini", m_path.c_str()), 0);
    ASSERT_EQ(symlink(c.decoyTarget.c_str(), (m_folder + "/" + c.decoy).c_str()), 0);
    for (const char* name : {"", "/sub", "/sub/Real.ini", "/Settings.ini", "/alt", "/sub/alt.ini"}) {
      lchown((m_folder + name).c_str(), kUser, kUser);
    }
    // The user's folder and file, wherever the swaps put their names.
    const int userFolder = open((m_folder + "/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(userFolder, 0);
    // What the plain files of the user's folder hold: a set renames its new
    // file over whatever the file's name is then, which the swaps may have
    // moved to the decoy's name in the second row.
    const auto userTexts = [&] {
      std::string texts;
      for (const char* name : {"Real.ini", "alt.ini"}) {
        const int fd = openat(userFolder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) texts.append(buffer, static_cast<std::size_t>(got));
        close(fd);
      }
      return texts;
    };

    std::atomic<bool> stop{false};
    std::mutex swapLock;  // held by the test while it reads the user's files after a set
    std::thread swapper([&] {
      const std::string a = m_folder + "/" + c.swapped;
      const std::string b = m_folder + "/" + c.decoy;
      while (!stop) {
        std::lock_guard hold(swapLock);
        renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
    });
    const std::int32_t handle = Open(m_folder + "/" + c.settings);
    int reached = 0;
    for (int set = 1; set <= 300; ++set) {
      const std::int32_t result = SetIniValueInt(handle, "k", set);
      struct stat info {};
      ASSERT_EQ(stat(rootFile.c_str(), &info), 0);
      std::ifstream in(rootFile);
      std::ostringstream text;
      text << in.rdbuf();
      ASSERT_EQ(text.str(), rootText) << "set " << set;
      ASSERT_EQ(info.st_uid, 0u) << "set " << set;
      if (result == kOk) {
        std::unique_lock hold(swapLock);
        const std::string now = userTexts();
        // A set that renamed its file over the decoy's name while the swaps
        // had the file's name there took the decoy away: it is planted again,
        // the file of this set keeping the file's name.
        const std::string swapped = m_folder + "/" + c.swapped;
        const std::string decoy = m_folder + "/" + c.decoy;
        struct stat atSwapped {};
        struct stat atDecoy {};
        if (lstat(swapped.c_str(), &atSwapped) == 0 && lstat(decoy.c_str(), &atDecoy) == 0 &&
            !S_ISLNK(atSwapped.st_mode) && !S_ISLNK(atDecoy.st_mode)) {
          std::ifstream in(decoy);
          std::ostringstream decoyText;
          decoyText << in.rdbuf();
          const bool newer = decoyText.str().find("k=" + std::to_string(set) + "\n") != std::string::npos;
          ASSERT_EQ(newer ? rename(decoy.c_str(), swapped.c_str()) : unlink(decoy.c_str()), 0);
          ASSERT_EQ(symlink(c.decoyTarget.c_str(), decoy.c_str()), 0);
          lchown(decoy.c_str(), kUser, kUser);
        }
        hold.unlock();
        EXPECT_NE(now.find("k=" + std::to_string(set) + "\n"), std::string::npos) << "set " << set << ": " << now;
        EXPECT_EQ(now.find("root-only"), std::string::npos) << "set " << set << ": root's text in the user's file";
        ++reached;
      } else {
        EXPECT_EQ(result, kIoError) << "set " << set;
      }
    }
    stop = true;
    swapper.join();
    close(userFolder);
    const std::set<std::string> inRoot = NamesIn(rootOnly);
    EXPECT_EQ(inRoot, std::set<std::string>{"Real.ini"}) << "nothing made in root's folder";
    std::printf("  %s: %d of 300 sets reached the user's file, the rest were refused\n", c.name, reached);
  }
  std::system(("rm -rf " + std::string(rootOnly)).c_str());
}

// A settings file that has another name (a hard link), in its folder or at
// the end of a link: a set would part the names (the new file takes one, the
// other keeps the old text). It is refused and said in the debug output, and
// both names keep the one file.
TEST_F(SetstoreLibrary, ASetToAFileWithAnotherNameIsRefusedAndKeepsThemOne) {
  ASSERT_EQ(mkdir((m_folder + "/shared").c_str(), 0755), 0);
  const struct {
    const char* name;
    std::string file;        // the file the settings path stands for
    std::string otherName;   // its second name
    bool throughLink;        // the settings path is a symbolic link to it
  } cases[] = {
      {"a second name beside it", m_path, m_folder + "/Backup.ini", false},
      {"a second name of the file a link leads to", m_folder + "/shared/Real.ini", m_folder + "/shared/Other.ini",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + m_path + " " + m_folder + "/Backup.ini " + m_folder + "/shared/*").c_str());
    std::ofstream(c.file) << "k=1\n";
    ASSERT_EQ(link(c.file.c_str(), c.otherName.c_str()), 0);
    if (c.throughLink) {
      ASSERT_EQ(symlink(c.file.c_str(), m_path.c_str()), 0);
    }
    Win32Test::CaptureDebugOutput(true);
    EXPECT_EQ(SetIniValueInt(Open(m_path), "k", 2), kIoError);
    const std::vector<Win32Test::DebugMessage> said = Win32Test::TakeDebugOutput();
    Win32Test::CaptureDebugOutput(false);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].narrow.find("hard links"), std::string::npos) << said[0].narrow;
    struct stat one {};
    struct stat other {};
    ASSERT_EQ(stat(c.file.c_str(), &one), 0);
    ASSERT_EQ(stat(c.otherName.c_str(), &other), 0);
    EXPECT_EQ(one.st_ino, other.st_ino) << "the names part";
    EXPECT_EQ(one.st_nlink, 2u);
    std::ifstream in(c.otherName);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "k=1\n");
  }
}

// A set keeps the file's permissions and, where the writer may give it, its
// owner (as root, writing a user's settings).
TEST_F(SetstoreLibrary, ASetKeepsTheFilesOwnerAndPermissions) {
  Write("k=1\n");
  ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown(m_path.c_str(), owner, getegid()), 0);
  ASSERT_EQ(SetIniValueInt(Open(m_path), "k", 2), kOk);
  struct stat info {};
  ASSERT_EQ(stat(m_path.c_str(), &info), 0);
  EXPECT_EQ(Read(), "k=2\n");
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_uid, owner);
}

}  // namespace
}  // namespace Setstore
