/*
 * Tests File on real files in a temporary folder: how paths are put together, what the flags do,
 * how offsets move the position, and which errors are thrown. ErrorOf turns a thrown error into
 * its text, and Message builds the text expected, so that a case is one comparison. Files with
 * DeleteOnClose are checked through copies that share one descriptor holder, where the last one to
 * go removes the file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "System/File.h"
#include "TempFolder.h"

namespace PX {
namespace {

// The message of the runtime error that `f` throws, or "" when it throws
// none.
template <class F>
std::string ErrorOf(F f) {
  // Only the runtime error type is caught; another exception leaves this function and fails the
  // test.
  try {
    f();
  } catch (const Exception<std::runtime_error>& e) {
    return e.what();
  }
  return "";
}

std::string Message(const char* what, const char* function, int line) {
  return std::string("Runtime Error : ") + what + " : " + function + " : Utilities\\Storage\\PXFile : Line " +
         std::to_string(line);
}

TEST(File, OpensFolderPlusNameOrTheFolderItselfWhenTheNameIsEmpty) {
  TempFolder temp;
  temp.WriteFile("a.bin", "0123456789");
  File byName(temp.Path(), WString(u"a.bin"), 0);
  EXPECT_EQ(byName.GetPath(), temp / u"a.bin");
  EXPECT_EQ(byName.GetName(), WString(u"a.bin"));
  EXPECT_EQ(byName.GetLength(), 10);

  // With an empty name the first argument is the whole path, with nothing appended.
  File byFolder(temp / u"a.bin", WString(), 0);
  EXPECT_TRUE(byFolder.IsOpen());
  EXPECT_EQ(byFolder.GetPath(), temp / u"a.bin");
  EXPECT_EQ(byFolder.Open(temp.Path(), WString(u"other"), 0), 1) << "already open";

  EXPECT_EQ(ErrorOf([] { File f{WString(), WString(), 0}; }),
            Message("invalid pathname", "PX::File::Open", 294));
  EXPECT_EQ(ErrorOf([&] { File f(temp.Path(), WString(u"missing"), 0); }), Message("open", "PX::File::Open", 422));
}

TEST(File, CreateFlagsNeverTruncateAndExclusiveRefusesAnExistingFile) {
  TempFolder temp;
  {
    File created(temp.Path(), WString(u"new.bin"), File::ReadWrite | File::Create | File::Exclusive);
    // An offset of -1 means the current position, here the start of the new file.
    EXPECT_EQ(created.Write("hello", 5, -1), 5);
  }
  EXPECT_EQ(ErrorOf([&] { File f(temp.Path(), WString(u"new.bin"), File::ReadWrite | File::Create | File::Exclusive); }),
            Message("open", "PX::File::Open", 422));
  {
    // Without Exclusive an existing file is opened, and the length of 5 shows that Create kept its
    // content.
    File reopened(temp.Path(), WString(u"new.bin"), File::ReadWrite | File::Create);
    EXPECT_EQ(reopened.GetLength(), 5);
    EXPECT_EQ(reopened.Write("J", 1, 0), 1);
  }
  EXPECT_EQ(temp.ReadFile("new.bin"), "Jello");
}

TEST(File, ReadsAndWritesAtAnOffsetOrAtTheCurrentPosition) {
  TempFolder temp;
  temp.WriteFile("data.bin", "abcdefghij");
  File file(temp.Path(), WString(u"data.bin"), File::ReadWrite);
  char buffer[8] = {};
  // Three bytes from offset 4 leave the position at 7, so the next read gives "hi" and ends at 9.
  // One byte is then left, which is why a request for 8 returns 1.
  EXPECT_EQ(file.Read(buffer, 3, 4), 3);
  EXPECT_EQ(std::string(buffer, 3), "efg");
  EXPECT_EQ(file.Read(buffer, 2, -1), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  EXPECT_EQ(file.Read(buffer, 8, -1), 1);
  EXPECT_EQ(file.Read(buffer, 8, -1), 0) << "at the end";
  // Writes at 1 and 2 and leaves the position at 3, where "Z" follows: "bcd" becomes "XYZ".
  EXPECT_EQ(file.Write("XY", 2, 1), 2);
  EXPECT_EQ(file.Write("Z", 1, -1), 1);
  EXPECT_EQ(file.Seek(0, SEEK_END), 10);
  EXPECT_EQ(file.Seek(-2, SEEK_CUR), 8);
  EXPECT_EQ(temp.ReadFile("data.bin"), "aXYZefghij");
}

TEST(File, BadRequestsThrowTheirMessagesAndTouchNothing) {
  TempFolder temp;
  temp.WriteFile("data.bin", "abcdefghij");
  File readOnly(temp.Path(), WString(u"data.bin"), 0);
  File readWrite(temp.Path(), WString(u"data.bin"), File::ReadWrite);
  char buffer[4];
  // Each row holds a call and its full message. The negative offsets are -5 because -1 is a valid
  // request for the current position.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"write to a read-only file", [&] { readOnly.Write("x", 1, 0); },
       Message("file is read only", "PX::File::Write", 598)},
      {"read at a negative offset", [&] { readWrite.Read(buffer, 1, -5); }, Message("lseek", "PX::File::Read", 476)},
      {"write at a negative offset", [&] { readWrite.Write("x", 1, -5); }, Message("lseek", "PX::File::Write", 607)},
      {"negative read count", [&] { readWrite.Read(buffer, -1, 0); }, Message("read", "PX::File::Read", 503)},
      {"negative write count", [&] { readWrite.Write("x", -1, 0); }, Message("write", "PX::File::Write", 643)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.call), c.message) << c.name;
  }
  EXPECT_EQ(temp.ReadFile("data.bin"), "abcdefghij");

  readWrite.Close();
  EXPECT_FALSE(readWrite.IsOpen());
  EXPECT_EQ(readWrite.Close(), 0) << "closing twice is harmless";
  // The calls on a closed file differ: Read and GetLength throw, while Seek reports -1.
  EXPECT_EQ(ErrorOf([&] { readWrite.Read(buffer, 1, -1); }), Message("read", "PX::File::Read", 503));
  EXPECT_EQ(ErrorOf([&] { readWrite.GetLength(); }), Message("fstat", "PX::File::GetLength", 113));
  EXPECT_EQ(readWrite.Seek(0, SEEK_SET), -1);
}

TEST(File, DeleteOnCloseRemovesTheFileOnlyWhenTheLastHolderCloses) {
  TempFolder temp;
  {
    File file(temp.Path(), WString(u"byclose"), File::ReadWrite | File::Create | File::DeleteOnClose);
    EXPECT_TRUE(temp.Exists("byclose"));
    file.Close();
    EXPECT_FALSE(temp.Exists("byclose"));
  }
  {
    File file(temp.Path(), WString(u"bydestructor"), File::ReadWrite | File::Create | File::DeleteOnClose);
  }
  EXPECT_FALSE(temp.Exists("bydestructor"));

  // The File built here is a temporary that ends with this statement. Its end must not delete the
  // file, because the object on the heap still holds the descriptor.
  auto copy = std::make_unique<File>(
      File(temp.Path(), WString(u"shared"), File::ReadWrite | File::Create | File::DeleteOnClose));
  {
    File second(*copy);
    EXPECT_EQ(second.GetDescriptorHolder(), copy->GetDescriptorHolder());
    // Closing while another object shares the holder leaves the descriptor open, even for the
    // object that was asked to close.
    second.Close();
    EXPECT_TRUE(temp.Exists("shared")) << "the descriptor is still held by the copy";
    EXPECT_TRUE(second.IsOpen());
  }
  EXPECT_TRUE(temp.Exists("shared"));
  EXPECT_EQ(copy->Write("x", 1, -1), 1);
  // The last holder goes here, so this is the step that removes the file.
  copy.reset();
  EXPECT_FALSE(temp.Exists("shared"));
}

}  // namespace
}  // namespace PX
