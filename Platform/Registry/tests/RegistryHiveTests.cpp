#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "RegistryHive.h"

namespace {

using Registry::KeyId;
using Registry::Status;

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
  const std::string file = ::testing::TempDir() + "hive-test.bin";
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

// A saved key goes to a new file of the save's own: whatever lies at a name
// beside the file (a link to another file, a folder, what a save killed
// midway left) neither takes the bytes nor stops the save, and the save
// leaves nothing but the file.
TEST_F(Hive, SaveKeyWritesANewFileOfItsOwnAndLeavesOnlyTheFile) {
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
  for (int save = 0; save < 2; ++save) ASSERT_TRUE(Registry::SaveKey(key, file));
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
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "Profile.bin", "Profile.bin.new", "Profile.bin.tmp", "Other.bin"}));
  ASSERT_EQ(Registry::DeleteValue(key, u"Show"), Status::Ok);
  ASSERT_TRUE(Registry::LoadKey(key, file));
  Registry::Value v;
  ASSERT_EQ(Registry::QueryValue(key, u"Show", &v), Status::Ok);
  EXPECT_EQ(v.data.size(), sizeof(seven));
  std::system(("rm -rf " + folder).c_str());
}

}  // namespace
