/*
 * Tests the life of the application object and the profile calls that keep binary values in the
 * registry across runs. A fixture points PX_USER_HIVE at a temporary folder, and the registry
 * writes its hive file there. A test plays a new run by calling Registry::Reset and then
 * AfxWinInit with an application object alive, so values found afterwards came from a file. The
 * registry and the environment are shared by the whole process, so the fixture clears both around
 * each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MfcTest.h"
#include "RegistryHive.h"
#include "WinError.h"
#include "WinReg.h"
#include "afxwin.h"

namespace {

// A folder of the test's own for the hive files, gone at the end, and the
// registry as fresh as a new process's.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/mfc-profile-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    // The last argument replaces a value inherited from the shell, which would otherwise send the
    // test's writes to another hive.
    setenv("PX_USER_HIVE", (m_folder + "/Tessaro.hive").c_str(), 1);
    Registry::Reset();
  }
  void TearDown() override {
    unsetenv("PX_USER_HIVE");
    unsetenv("PX_MACHINE_HIVE");
    Registry::Reset();
    std::system(("rm -rf " + m_folder).c_str());
  }

  // A file that can't be opened reads as an empty string, so a missing hive shows up as a failed
  // comparison.
  static std::string Bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string m_folder;
};

TEST(WinApp, OneApplicationObjectAtATime) {
  EXPECT_EQ(AfxGetApp(), nullptr);
  EXPECT_FALSE(AfxWinInit(nullptr, nullptr, nullptr, 0));
  {
    // The inner scope ends this object's life, which is what makes AfxGetApp return null again
    // below.
    CWinApp app(u"Probe");
    EXPECT_EQ(AfxGetApp(), &app);
    EXPECT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 5));
    EXPECT_NE(app.m_hInstance, nullptr);
    EXPECT_EQ(app.m_nCmdShow, 5);
    EXPECT_EQ(app.GetAppName(), u"Probe");
    EXPECT_TRUE(app.InitApplication());
    EXPECT_TRUE(app.InitInstance());
    EXPECT_EQ(app.ExitInstance(), 0);
    AfxWinTerm();
  }
  EXPECT_EQ(AfxGetApp(), nullptr);
  CWinApp unnamed;
  EXPECT_EQ(unnamed.GetAppName(), u"WinAppTests");  // the program file's name
}

TEST(WinApp, OleInitFailsOnlyWhenATestSaysSo) {
  EXPECT_TRUE(AfxOleInit());
  MfcTest::FailOleInit(true);
  EXPECT_FALSE(AfxOleInit());
  // The switch outlasts the test, so it is turned back for later ones.
  MfcTest::FailOleInit(false);
}

TEST_F(Profile, RoundTripsUnderTheCompanysKeyAndLastsIntoTheNextRun) {
  std::vector<BYTE> placement(44);
  // The cast keeps the low eight bits: index 36 gives 252, index 37 gives 259 and so 3. No two of
  // the 44 bytes are equal, so a shifted copy can't pass.
  for (std::size_t i = 0; i < placement.size(); ++i) placement[i] = static_cast<BYTE>(i * 7);
  {
    CWinApp app(u"Tessaro");
    ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 0));
    // No registry key yet: the profile has no place.
    EXPECT_FALSE(app.WriteProfileBinary(u"Section", u"WP", placement.data(), 44));
    // Both outputs start with junk to prove that a failed read resets them to null and 0.
    LPBYTE data = reinterpret_cast<LPBYTE>(1);
    UINT bytes = 9;
    EXPECT_FALSE(app.GetProfileBinary(u"Section", u"WP", &data, &bytes));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(bytes, 0u);

    app.SetRegistryKey(u"Corvane DJ");
    ASSERT_TRUE(app.WriteProfileBinary(u"{2F2C3859}_ControlPanel", u"WP", placement.data(), 44));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvane DJ\\Tessaro\\{2F2C3859}_ControlPanel", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(app.GetProfileBinary(u"{2F2C3859}_ControlPanel", u"Other", &data, &bytes));
    AfxWinTerm();
  }
  EXPECT_EQ(MfcTest::UserHiveFile(), m_folder + "/Tessaro.hive");

  // The next run: a fresh registry, loaded from the user's file.
  Registry::Reset();
  CWinApp app(u"Tessaro");
  ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 0));
  app.SetRegistryKey(u"Corvane DJ");
  LPBYTE data = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(app.GetProfileBinary(u"{2F2C3859}_ControlPanel", u"WP", &data, &bytes));
  EXPECT_EQ(std::vector<BYTE>(data, data + bytes), placement);
  // The buffer from a successful GetProfileBinary belongs to the caller and is an array.
  delete[] data;
}

TEST_F(Profile, TheMachinesKeysAreLoadedAndNeverWrittenBack) {
  // What the machine's host saved: the installer's value.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Halvex\\Audio\\Drivers", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char16_t path[] = u"C:\\Tessaro";
  // The size is in bytes and includes the terminator: 11 char16_t units make 22.
  ASSERT_EQ(RegSetValueExW(key, u"SoftwarePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof(path)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string machine = m_folder + "/Machine.hive";
  ASSERT_TRUE(Registry::Save(machine));
  const std::string saved = Bytes(machine);
  // Empties the registry, so the installer's key can only come back from the saved file.
  Registry::Reset();
  setenv("PX_MACHINE_HIVE", machine.c_str(), 1);

  CWinApp app(u"Tessaro");
  ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Halvex\\Audio\\Drivers", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  app.SetRegistryKey(u"Corvane DJ");
  BYTE one = 1;
  ASSERT_TRUE(app.WriteProfileBinary(u"Section", u"Entry", &one, 1));
  EXPECT_EQ(Bytes(machine), saved);
  // The user's file holds the user's keys only.
  Registry::Reset();
  Registry::KeyId user = 0;
  bool created = false;
  // Loads the user's file by hand under the key where HKEY_CURRENT_USER looks. AfxWinInit isn't
  // called again, so a machine key found now would have come from the user's file.
  ASSERT_EQ(Registry::CreateKey(Registry::Root(), u"User\\.Default", true, &user, &created), Registry::Status::Ok);
  ASSERT_TRUE(Registry::LoadKey(user, m_folder + "/Tessaro.hive"));
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Halvex\\Audio\\Drivers", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Corvane DJ\\Tessaro\\Section", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Profile, ADamagedUserFileIsKeptAsideAndTheProfileStartsEmpty) {
  // The temporary stream closes at the end of the statement, so the bad bytes are on disk before
  // AfxWinInit.
  std::ofstream(m_folder + "/Tessaro.hive") << "not a hive";
  CWinApp app(u"Tessaro");
  ASSERT_TRUE(AfxWinInit(nullptr, nullptr, nullptr, 0));
  app.SetRegistryKey(u"Corvane DJ");
  LPBYTE data = nullptr;
  UINT bytes = 0;
  EXPECT_FALSE(app.GetProfileBinary(u"Section", u"WP", &data, &bytes));
  BYTE one = 1;
  EXPECT_TRUE(app.WriteProfileBinary(u"Section", u"WP", &one, 1));  // and the file is whole again
  EXPECT_EQ(Bytes(m_folder + "/Tessaro.hive").substr(0, 7), "TSHIVE1");
  EXPECT_EQ(Bytes(m_folder + "/Tessaro.hive.damaged"), "not a hive");
}

}  // namespace
