// The clipboard: opening, ownership and its destroy message, the blocks the
// system takes over, the sequence number and the two text formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Win32Test.h"
#include "WindowTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Two windows that compete for the clipboard, with helpers to build and read global blocks and to
// count the destroy messages in the window log. The clipboard outlives a test, so it is reset on
// both sides of each one.
class SystemClipboard : public WindowTest::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    Win32Test::ResetClipboard();
    a_ = Make(WS_POPUP, 0, 0, 10, 10);
    b_ = Make(WS_POPUP, 0, 0, 10, 10);
    // Whatever creating the windows logged is dropped, so a test sees only the messages it caused.
    Log().clear();
  }
  void TearDown() override {
    // A test may end with the clipboard open; if it is closed already, this fails and the result
    // is ignored.
    CloseClipboard();
    Win32Test::ResetClipboard();
    WindowFixture::TearDown();
  }

  // Gives a movable block with a copy of the data, unlocked again. It is the caller's until
  // SetClipboardData accepts it; after that the test must not free it.
  static HGLOBAL Block(const void* data, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    std::memcpy(GlobalLock(block), data, size);
    GlobalUnlock(block);
    return block;
  }
  // Copies the whole block, terminator included, so comparisons cover its exact size. The block
  // stays with the clipboard and is not freed here. No block and an empty block both give no
  // bytes.
  static Bytes Read(HGLOBAL block) {
    if (block == nullptr) return {};
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block));
    Bytes bytes(p, p + GlobalSize(block));
    GlobalUnlock(block);
    return bytes;
  }
  // The destroy messages a window received since the last count.
  size_t DestroyMessages(HWND hwnd) {
    const size_t count = Take(hwnd, WM_DESTROYCLIPBOARD).size();
    // Only this window's destroy messages are erased; those of the other window stay for its own
    // count.
    std::erase_if(Log(), [&](const WindowTest::Seen& s) { return s.hwnd == hwnd && s.message == WM_DESTROYCLIPBOARD; });
    return count;
  }

  HWND a_ = nullptr;
  HWND b_ = nullptr;
};

TEST_F(SystemClipboard, IsOpenForOneWindowAtATimeAndOnlyItsThreadMayUseIt) {
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(SetClipboardData(CF_PRIVATEFIRST, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);

  ASSERT_TRUE(OpenClipboard(a_));
  EXPECT_EQ(GetOpenClipboardWindow(), a_);
  EXPECT_TRUE(OpenClipboard(a_)) << "the opener may open it again";
  EXPECT_FALSE(OpenClipboard(b_));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, {'x', 0}}})) << "no other program gets in meanwhile";
  // One close is enough although the window opened it twice: the other window gets in on the next
  // line.
  ASSERT_TRUE(CloseClipboard());
  EXPECT_TRUE(OpenClipboard(b_));
  ASSERT_TRUE(CloseClipboard());

  EXPECT_FALSE(OpenClipboard(reinterpret_cast<HWND>(0x7777)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  // Stands for another program keeping it open, which gives the same error as a rival window does.
  Win32Test::HoldClipboardOpen(true);
  EXPECT_FALSE(OpenClipboard(a_));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Win32Test::HoldClipboardOpen(false);
  EXPECT_TRUE(OpenClipboard(a_));
}

TEST_F(SystemClipboard, EmptyingMakesTheOpenerTheOwnerAndSendsTheOwnerBeforeItTheDestroyMessage) {
  ASSERT_TRUE(OpenClipboard(a_));
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(DestroyMessages(a_), 0u) << "nobody owned it before";
  // Ownership comes from emptying, not from opening.
  EXPECT_EQ(GetClipboardOwner(), a_);
  ASSERT_TRUE(EmptyClipboard());
  EXPECT_EQ(DestroyMessages(a_), 1u) << "the owner emptying it hears of it too";
  CloseClipboard();

  ASSERT_TRUE(OpenClipboard(b_));
  ASSERT_TRUE(EmptyClipboard());
  // Checked straight after the call, with no message loop run in between.
  EXPECT_EQ(DestroyMessages(a_), 1u) << "sent at once, not posted";
  EXPECT_EQ(DestroyMessages(b_), 0u);
  EXPECT_EQ(GetClipboardOwner(), b_);
  CloseClipboard();

  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, {'x', 0}}}));
  EXPECT_EQ(DestroyMessages(b_), 1u);
  EXPECT_EQ(GetClipboardOwner(), nullptr) << "another program owns it";

  // A window opening it for nobody leaves it without an owner: nothing can be placed.
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  // The clipboard is open here, yet the error is the one for a closed clipboard, because emptying
  // it for no window gave it no owner.
  EXPECT_EQ(SetClipboardData(CF_PRIVATEFIRST, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  CloseClipboard();

  // A destroyed owner owns nothing.
  ASSERT_TRUE(OpenClipboard(a_));
  ASSERT_TRUE(EmptyClipboard());
  CloseClipboard();
  DestroyWindow(a_);
  EXPECT_EQ(GetClipboardOwner(), nullptr);
}

TEST_F(SystemClipboard, PlacedBlocksBelongToTheSystemAndAreFreedWhenReplacedOrEmptied) {
  // Blocks may exist already, so the checks below compare with this number and not with zero.
  const long before = Win32Test::LiveGlobalBlocks();
  const char16_t text[] = u"Corvane";
  ASSERT_TRUE(OpenClipboard(a_));
  ASSERT_TRUE(EmptyClipboard());
  HGLOBAL first = Block(text, sizeof text);
  // Success returns the same handle, and from here on the block is the system's to free.
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, first), first);
  HGLOBAL second = Block(text, sizeof text);
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, second), second);
  EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), second) << "the second block replaces the first";
  EXPECT_EQ(Win32Test::LiveGlobalBlocks(), before + 1) << "the first block was freed";
  // Returns null on success too, so the result says nothing; the availability check below shows
  // that the format was placed.
  SetClipboardData(CF_PRIVATEFIRST, nullptr);
  EXPECT_EQ(GetClipboardData(CF_PRIVATEFIRST), nullptr) << "a format placed with no data";
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_PRIVATEFIRST));
  CloseClipboard();
  // Another program placing nothing still empties the clipboard, which frees the second block and
  // brings the count back to the start.
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({}));
  EXPECT_EQ(Win32Test::LiveGlobalBlocks(), before);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_PRIVATEFIRST));
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
}

TEST_F(SystemClipboard, TheSequenceNumberMovesWithEveryChangeAndNotWithReading) {
  DWORD last = GetClipboardSequenceNumber();
  // Compares with the number seen at the previous call and remembers the new one, so each check
  // covers just the steps since the last check.
  const auto moved = [&] {
    const DWORD now = GetClipboardSequenceNumber();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  ASSERT_TRUE(OpenClipboard(a_));
  EXPECT_FALSE(moved()) << "opening";
  EmptyClipboard();
  EXPECT_TRUE(moved()) << "emptying";
  const char text[] = "abc";
  SetClipboardData(CF_TEXT, Block(text, sizeof text));
  EXPECT_TRUE(moved()) << "placing";
  CloseClipboard();
  EXPECT_FALSE(moved()) << "closing";
  ASSERT_TRUE(OpenClipboard(b_));
  GetClipboardData(CF_TEXT);
  // Only CF_TEXT was placed, so this one is produced by conversion, which must not count as a
  // change.
  GetClipboardData(CF_UNICODETEXT);
  IsClipboardFormatAvailable(CF_TEXT);
  CloseClipboard();
  EXPECT_FALSE(moved()) << "reading, also a converted format";
  Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, {'x', 0}}});
  EXPECT_TRUE(moved()) << "another program";
  // The two GetClipboardData calls; asking whether a format is available is not a read.
  EXPECT_EQ(Win32Test::ClipboardDataReads(), 2);
}

// One text format placed, the other read: converted, terminated, and never
// read past the end of the block placed.
TEST_F(SystemClipboard, TheTextFormatsStandForEachOtherReadWithinTheirBlocks) {
  // Both helpers give raw bytes, with a terminator only when asked: two zero bytes for wide text,
  // one for UTF-8.
  const auto utf16 = [](std::u16string s, bool terminated) {
    if (terminated) s.push_back(0);
    Bytes bytes(s.size() * 2);
    std::memcpy(bytes.data(), s.data(), bytes.size());
    return bytes;
  };
  const auto utf8 = [](std::string s, bool terminated) {
    Bytes bytes(s.begin(), s.end());
    if (terminated) bytes.push_back(0);
    return bytes;
  };
  // The bytes placed under one format and the exact bytes, terminator included, that reading the
  // other must give.
  struct Case {
    const char* name;
    UINT placed;
    Bytes bytes;
    UINT read;
    Bytes expected;
  };
  // The odd block has 3 bytes: one whole wide character and half of another, which is dropped,
  // leaving "a". In the invalid UTF-8, 0xC3 announces a second byte that 0x28 cannot be, so 0xC3
  // becomes U+FFFD and 0x28 stays "(". A lone surrogate has no UTF-8 form and becomes U+FFFD as
  // well, written EF BF BD. Text ends at the first terminator or at the end of the block,
  // whichever comes first.
  const Case cases[] = {
      {"wide to UTF-8", CF_UNICODETEXT, utf16(u"Gr\u00fc\u00dfe \u266b", true), CF_TEXT, utf8("Gr\xc3\xbc\xc3\x9f" "e \xe2\x99\xab", true)},
      {"UTF-8 to wide", CF_TEXT, utf8("Gr\xc3\xbc\xc3\x9f" "e", true), CF_UNICODETEXT, utf16(u"Gr\u00fc\u00dfe", true)},
      {"unterminated wide", CF_UNICODETEXT, utf16(u"abc", false), CF_TEXT, utf8("abc", true)},
      {"unterminated UTF-8", CF_TEXT, utf8("abc", false), CF_UNICODETEXT, utf16(u"abc", true)},
      {"odd byte of wide text", CF_UNICODETEXT, Bytes{'a', 0, 'b'}, CF_TEXT, utf8("a", true)},
      {"text after the terminator", CF_TEXT, Bytes{'a', 0, 'b', 0}, CF_UNICODETEXT, utf16(u"a", true)},
      {"invalid UTF-8", CF_TEXT, Bytes{'a', 0xC3, 0x28, 0}, CF_UNICODETEXT, utf16(u"a\ufffd(", true)},
      {"lone surrogate", CF_UNICODETEXT, utf16(u"a\xd800", true), CF_TEXT, utf8("a\xef\xbf\xbd", true)},
      {"empty block", CF_TEXT, Bytes{}, CF_UNICODETEXT, utf16(u"", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes in as raw bytes, so that unterminated and malformed blocks can be placed.
    ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{c.placed, c.bytes}}));
    EXPECT_TRUE(IsClipboardFormatAvailable(c.read));
    ASSERT_TRUE(OpenClipboard(a_));
    // The format that was placed comes back byte for byte, even when malformed; conversion affects
    // only the other one.
    EXPECT_EQ(Read(GetClipboardData(c.placed)), c.bytes) << "the block as placed";
    EXPECT_EQ(Read(GetClipboardData(c.read)), c.expected);
    CloseClipboard();
    Bytes other;
    // Another program reading the same format gets the same converted bytes.
    EXPECT_TRUE(Win32Test::ReadClipboardAsOtherProgram(c.read, &other));
    EXPECT_EQ(other, c.expected);
  }
}

TEST_F(SystemClipboard, AFailedEmptyChangesNothing) {
  ASSERT_TRUE(Win32Test::SetClipboardAsOtherProgram({{CF_TEXT, {'x', 0}}}));
  const DWORD sequence = GetClipboardSequenceNumber();
  Win32Test::FailClipboardEmpties(1);
  // Opening still works; the failure waits for the next attempt to empty.
  ASSERT_TRUE(OpenClipboard(a_));
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetClipboardSequenceNumber(), sequence);
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  // The window has the clipboard open, but the empty that would have made it the owner failed, so
  // it may not place anything.
  EXPECT_EQ(SetClipboardData(CF_PRIVATEFIRST, nullptr), nullptr) << "not the owner";
  EXPECT_TRUE(EmptyClipboard()) << "only the next one failed";
  CloseClipboard();
}

}  // namespace
