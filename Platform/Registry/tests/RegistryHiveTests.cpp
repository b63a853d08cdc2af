#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>
#include <set>
#include <sstream>

#include "RegistryHive.h"

namespace {

using Registry::KeyId;
using Registry::KeyInfo;
using Registry::Status;

// A file of this process's own in the temporary folder, which other programs
// running the same tests share.
std::string TempFile(const std::string& name) {
  return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".bin";
}

class Hive : public ::testing::Test {
 protected:
  void SetUp() override { Registry::Reset(); }
  void TearDown() override { Registry::Reset(); }
  KeyId Key(std::u16string_view path) {
    KeyId key = 0;
    EXPECT_EQ(Registry::OpenKey(Registry::Root(), path, &key), Status::Ok);
    return key;
  }
};

TEST_F(Hive, FreshHiveHoldsTheMachinesBaseKeys) {
  const char16_t* paths[] = {u"Machine\\System\\CurrentControlSet\\Control",
                             u"\\Machine\\System\\CurrentControlSet\\Services", u"Machine\\Software",
                             u"Machine\\Hardware\\DeviceMap", u"User\\.Default"};
  for (const char16_t* path : paths) {
    KeyId key;
    EXPECT_EQ(Registry::OpenKey(Registry::Root(), path, &key), Status::Ok);
  }
}

TEST_F(Hive, NamesMatchWithoutCaseAndKeepTheirCase) {
  KeyId key;
  bool created = false;
  ASSERT_EQ(Registry::CreateKey(Key(u"Machine\\Software"), u"Halvex", false, &key, &created), Status::Ok);
  EXPECT_TRUE(created);
  KeyId same;
  EXPECT_EQ(Registry::OpenKey(Registry::Root(), u"MACHINE\\software\\halvex", &same), Status::Ok);
  EXPECT_EQ(same, key);
  const DWORD three = 3;
  ASSERT_EQ(Registry::SetValue(key, u"SafetyOffset", 4, &three, sizeof(three)), Status::Ok);
  Registry::Value value;
  ASSERT_EQ(Registry::QueryValue(key, u"safetyoffset", &value), Status::Ok);
  EXPECT_EQ(value.name, u"SafetyOffset");
  EXPECT_EQ(value.type, 4u);
  EXPECT_EQ(value.data.size(), 4u);
  Registry::KeyInfo info;
  ASSERT_EQ(Registry::EnumerateSubkey(Key(u"Machine\\Software"), 0, &info), Status::Ok);
  EXPECT_EQ(info.name, u"Halvex");
}

TEST_F(Hive, CreatingBelowAMissingParentNeedsCreateParents) {
  KeyId key;
  EXPECT_EQ(Registry::CreateKey(Registry::Root(), u"Machine\\Software\\A\\B", false, &key, nullptr),
            Status::ParentMissing);
  EXPECT_EQ(Registry::OpenKey(Registry::Root(), u"Machine\\Software\\A", &key), Status::NotFound);
  bool created = false;
  EXPECT_EQ(Registry::CreateKey(Registry::Root(), u"Machine\\Software\\A\\B", true, &key, &created), Status::Ok);
  EXPECT_TRUE(created);
  EXPECT_EQ(Registry::CreateKey(Registry::Root(), u"Machine\\Software\\A\\B", false, &key, &created), Status::Ok);
  EXPECT_FALSE(created);
}

TEST_F(Hive, BadPathsAreRefused) {
  KeyId key;
  const std::u16string tooLong(256, u'x');
  const std::u16string_view bad[] = {u"Machine\\\\Software", tooLong};
  for (auto path : bad) {
    EXPECT_EQ(Registry::OpenKey(Registry::Root(), path, &key), Status::BadName);
    EXPECT_EQ(Registry::CreateKey(Registry::Root(), path, true, &key, nullptr), Status::BadName);
  }
}

TEST_F(Hive, DeletedKeysRefuseTheirIdsAndKeysWithSubkeysStay) {
  KeyId parent;
  KeyId child;
  Registry::CreateKey(Registry::Root(), u"Machine\\Software\\P\\C", true, &child, nullptr);
  parent = Key(u"Machine\\Software\\P");
  EXPECT_EQ(Registry::DeleteKey(parent), Status::HasSubkeys);
  EXPECT_EQ(Registry::DeleteKey(child), Status::Ok);
  EXPECT_EQ(Registry::SetValue(child, u"x", 1, nullptr, 0), Status::KeyDeleted);
  EXPECT_EQ(Registry::DeleteKey(parent), Status::Ok);
  Registry::Reset();
  Registry::Value v;
  EXPECT_EQ(Registry::QueryValue(Key(u"Machine"), u"x", &v), Status::NotFound);
}

TEST_F(Hive, ValuesEnumerateInCreationOrderAndCanBeDeleted) {
  const KeyId key = Key(u"Machine\\Software");
  for (const char16_t* name : {u"b", u"a", u"c"}) {
    Registry::SetValue(key, name, 3, name, 2);
  }
  Registry::Value v;
  std::u16string order;
  for (ULONG i = 0; Registry::EnumerateValue(key, i, &v) == Status::Ok; ++i) order += v.name;
  EXPECT_EQ(order, u"bac");
  EXPECT_EQ(Registry::DeleteValue(key, u"A"), Status::Ok);
  EXPECT_EQ(Registry::DeleteValue(key, u"A"), Status::NotFound);
  EXPECT_EQ(Registry::EnumerateValue(key, 2, &v), Status::NoMoreEntries);
  Registry::KeyInfo info;
  ASSERT_EQ(Registry::QueryKey(key, &info), Status::Ok);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.maxValueNameBytes, 2u);
}

TEST_F(Hive, SavedHiveLoadsBackAndMalformedFilesAreRefused) {
  KeyId key;
  Registry::CreateKey(Registry::Root(), u"Machine\\Software\\Halvex\\Audio", true, &key, nullptr);
  const UCHAR blob[] = {1, 2, 3};
  Registry::SetValue(key, u"Blob", 3, blob, sizeof(blob));
  const std::string file = TempFile("hive-test");
  ASSERT_TRUE(Registry::Save(file));
  Registry::Reset();
  ASSERT_TRUE(Registry::Load(file));
  Registry::Value v;
  ASSERT_EQ(Registry::QueryValue(Key(u"Machine\\Software\\Halvex\\Audio"), u"blob", &v), Status::Ok);
  EXPECT_EQ(v.data, std::vector<UCHAR>(blob, blob + 3));

  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string broken[] = {bytes.substr(0, bytes.size() - 1), bytes + "x", "TSHIVE1\n\xff\xff\xff\x7f", ""};
  for (const auto& b : broken) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << b;
    EXPECT_FALSE(Registry::Load(file));
    EXPECT_EQ(Registry::QueryValue(Key(u"Machine\\Software\\Halvex\\Audio"), u"blob", &v), Status::Ok);
  }
  std::remove(file.c_str());
}

// A hive file holding only its root key, with values of the given names
// (type 1, no data), in the layout Save writes.
std::string HiveWithRootValues(const std::vector<std::u16string>& names) {
  std::string bytes = "TSHIVE1\n";
  const auto put32 = [&bytes](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  const auto putName = [&](const std::u16string& name) {
    put32(static_cast<std::uint32_t>(name.size()));
    bytes.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
  };
  putName(u"Registry");
  bytes.append(8, '\0');  // last write
  put32(static_cast<std::uint32_t>(names.size()));
  for (const auto& name : names) {
    putName(name);
    put32(1);
    put32(0);
  }
  put32(0);  // no subkeys
  return bytes;
}

// CPU time of this thread: a busy machine stretches the wall clock, not this.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The hive file comes from outside the program: two values of one name (in
// any case) are refused, and a file of many values loads in time that grows
// with the file, not with the square of its values.
TEST_F(Hive, ValueNamesOfAHiveFileAreCheckedWithoutASearchPerValue) {
  struct Row {
    const char* what;
    std::vector<std::u16string> names;
    bool loads;
  };
  const Row rows[] = {
      {"one name twice", {u"Path", u"Other", u"path"}, false},
      {"names alike but not the same", {u"Path", u"Paths", u"Pat", u"PATHS2"}, true},
  };
  const std::string file = TempFile("hive-values-test");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << HiveWithRootValues(row.names);
    EXPECT_EQ(Registry::Load(file), row.loads);
    KeyInfo info;
    ASSERT_EQ(Registry::QueryKey(Registry::Root(), &info), Status::Ok);
    EXPECT_EQ(info.values, row.loads ? row.names.size() : 0u);
    Registry::Reset();
  }

  // Eight times the values take about eight times as long to load (a little
  // more with the set's depth); a search of the values before for each would
  // take up to sixty-four times. Each size is timed by the CPU time of this
  // thread, the least of three loads taken in turn, so that neither a busy
  // machine nor a slow build decides.
  constexpr std::size_t kFew = 2'000;
  const std::vector<std::size_t> sizes = {kFew, 8 * kFew};
  std::vector<std::string> files;
  for (const std::size_t count : sizes) {
    std::vector<std::u16string> names;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string digits = std::to_string(i);
      names.push_back(u"value" + std::u16string(digits.begin(), digits.end()));
    }
    files.push_back(TempFile("hive-values-" + std::to_string(count)));
    std::ofstream(files.back(), std::ios::binary | std::ios::trunc) << HiveWithRootValues(names);
  }
  std::vector<std::chrono::nanoseconds> least(sizes.size(), std::chrono::nanoseconds::max());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      const auto start = ThreadCpuTime();
      ASSERT_TRUE(Registry::Load(files[s]));
      least[s] = std::min(least[s], ThreadCpuTime() - start);
      KeyInfo info;
      ASSERT_EQ(Registry::QueryKey(Registry::Root(), &info), Status::Ok);
      EXPECT_EQ(info.values, sizes[s]);
      Registry::Reset();
    }
  }
  const double ratio =
      static_cast<double>(least[1].count()) / static_cast<double>(std::max<std::int64_t>(least[0].count(), 1));
  EXPECT_LT(ratio, 20.0) << "loads of " << sizes[0] << " and " << sizes[1] << " values took " << least[0].count() / 1000
                        << " and " << least[1].count() / 1000 << " us of CPU time";
  for (const std::string& f : files) std::remove(f.c_str());
  std::remove(file.c_str());
}

// The machine's hive is saved again while the device service runs (after a
// plug) and read by programs that start meanwhile: one that opened the file
// before the save reads the old hive whole, and the next load the new one.
TEST_F(Hive, SavingReplacesTheFileWholeUnderAReaderThatOpenedItBefore) {
  KeyId key;
  Registry::CreateKey(Registry::Root(), u"Machine\\Software\\Halvex", true, &key, nullptr);
  const char16_t before[] = u"old";
  Registry::SetValue(key, u"DevicePath", 1, before, sizeof(before));
  const std::string file = TempFile("hive-replace-test");
  ASSERT_TRUE(Registry::Save(file));
  const auto readAll = [](std::ifstream& in) {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::ifstream first(file, std::ios::binary);
  const std::string oldBytes = readAll(first);
  std::ifstream reader(file, std::ios::binary);  // a program starting: opened, not yet read
  ASSERT_TRUE(reader);

  const char16_t after[] = u"\\\\?\\usb#vid_1a2b&pid_0c41#tessaro";
  Registry::SetValue(key, u"DevicePath", 1, after, sizeof(after));
  ASSERT_TRUE(Registry::Save(file));

  EXPECT_TRUE(readAll(reader) == oldBytes) << "a reader that opened the hive before the save read a changed file";
  Registry::Reset();
  ASSERT_TRUE(Registry::Load(file));
  Registry::Value v;
  ASSERT_EQ(Registry::QueryValue(Key(u"Machine\\Software\\Halvex"), u"DevicePath", &v), Status::Ok);
  EXPECT_EQ(v.data.size(), sizeof(after));
  std::ifstream left(file + ".new");
  EXPECT_FALSE(left) << "the file written beside the hive stays behind";
  std::remove(file.c_str());
}

// A save goes to a new file of its own, the whole hive's as a key's:
// whatever lies at a name beside the file (a link to another file, a folder,
// what a save killed midway left) neither takes the bytes nor stops the save,
// and the save leaves nothing but the file.
TEST_F(Hive, SavesWriteANewFileOfTheirOwnAndLeaveOnlyTheFile) {
  const struct {
    const char* saver;
    bool wholeHive;
  } cases[] = {{"SaveKey", false}, {"Save", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saver);
    Registry::Reset();
    char made[] = "/tmp/hive-save-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string folder = made;
    const std::string file = folder + "/Profile.bin";
    const std::string other = folder + "/Other.bin";
    std::ofstream(other) << "another file's bytes";
    ASSERT_EQ(symlink(other.c_str(), (file + ".new").c_str()), 0);
    ASSERT_EQ(mkdir((file + ".tmp").c_str(), 0755), 0);
    KeyId key;
    ASSERT_EQ(Registry::CreateKey(Registry::Root(), u"User\\.Default\\Placement", true, &key, nullptr), Status::Ok);
    const DWORD seven = 7;
    ASSERT_EQ(Registry::SetValue(key, u"Show", 4, &seven, sizeof(seven)), Status::Ok);
    for (int save = 0; save < 2; ++save) ASSERT_TRUE(c.wholeHive ? Registry::Save(file) : Registry::SaveKey(key, file));
    std::ifstream in(other);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "another file's bytes");
    struct stat info {};
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    std::set<std::string> names;
    DIR* listing = opendir(folder.c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent* entry = readdir(listing)) names.insert(entry->d_name);
    closedir(listing);
    EXPECT_EQ(names,
              (std::set<std::string>{".", "..", "Profile.bin", "Profile.bin.new", "Profile.bin.tmp", "Other.bin"}));
    ASSERT_EQ(Registry::DeleteValue(key, u"Show"), Status::Ok);
    if (c.wholeHive) {
      ASSERT_TRUE(Registry::Load(file));
      key = Key(u"User\\.Default\\Placement");
    } else {
      ASSERT_TRUE(Registry::LoadKey(key, file));
    }
    Registry::Value v;
    ASSERT_EQ(Registry::QueryValue(key, u"Show", &v), Status::Ok);
    EXPECT_EQ(v.data.size(), sizeof(seven));
    std::system(("rm -rf " + folder).c_str());
  }
}

}  // namespace
