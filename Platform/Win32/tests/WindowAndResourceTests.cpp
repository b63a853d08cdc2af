/*
 * Exercises the pixels kept for a window's client area, the lookup of resources by module, name
 * and type, and streams over global memory blocks. Resources live in a table shared by the whole
 * process, so the tests that use it empty it first and last. Window and memory tests follow one
 * object through its life and check what remains valid after it is resized, destroyed or released.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Win32Test.h"
#include "Windows.h"

namespace {

TEST(WindowClientArea, KeepsItsPixelsWhenResizedAndOutlivesDestruction) {
  HWND window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 4, 3, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  RECT client{};
  ASSERT_TRUE(GetClientRect(window, &client));
  EXPECT_EQ((std::vector<LONG>{client.left, client.top, client.right, client.bottom}),
            (std::vector<LONG>{0, 0, 4, 3}));
  {
    // Pixels lie row by row, so (x, y) is at y * width + x, here with a width of 4. The hold ends
    // with this block, before the window is resized.
    Win32Window::PixelHold hold(window);
    ASSERT_TRUE(hold);
    hold.store.pixels[1 * 4 + 2] = 0xFF010203;  // (2, 1)
    hold.store.pixels[2 * 4 + 3] = 0xFF040506;  // (3, 2): cut off below
  }
  ASSERT_TRUE(MoveWindow(window, 0, 0, 6, 2, TRUE));
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(window, &width, &height);
  // Both sizes in one number: 6 * 10 + 2.
  EXPECT_EQ(width * 10 + height, 62);
  // Still the pixel at (2, 1), but its index went from 6 to 8 because rows are now 6 wide.
  EXPECT_EQ(pixels[1 * 6 + 2], 0xFF010203u);
  // Of 6 * 2 = 12 pixels one was kept; the two new columns are zero and the pixel in the third row
  // is gone.
  EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0u), 11);

  // Taken before the window is destroyed; a hold asked for afterwards is refused.
  Win32Window::PixelHold held(window);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(IsWindow(window));
  held.store.pixels[0] = 1;  // the held store stays valid until the hold ends
  EXPECT_FALSE(Win32Window::PixelHold(window)) << "nothing to hold once destroyed";
  EXPECT_FALSE(MoveWindow(window, 0, 0, 1, 1, TRUE));
  // One pixel wider than the largest client area allowed.
  EXPECT_EQ(CreateWindowExW(0, nullptr, nullptr, 0, 0, 0, Win32Window::kMaxClientSize + 1, 1, nullptr, nullptr,
                            nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetDeviceCaps(GetDC(nullptr), LOGPIXELSX), 96);
}

TEST(Resources, FoundByNameAndTypeWithoutRegardToCase) {
  Win32Resources::RemoveAll();
  Win32Resources::Add(u"ARTWORK_PNG", u"GDIPLUS", {1, 2, 3});
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, u"artwork_png", u"GdiPlus");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(module, found), 3u);
  // Other loads may have been counted before, so only the difference is checked. Finding and
  // sizing a resource come before this and are not measured.
  const long loads = Win32Resources::Loads();
  HGLOBAL loaded = LoadResource(module, found);
  EXPECT_EQ(Win32Resources::Loads(), loads + 1);
  EXPECT_EQ(static_cast<const std::uint8_t*>(LockResource(loaded))[2], 3);

  // The type exists and the name does not; further down the type itself is unknown, which gives a
  // different error.
  EXPECT_EQ(FindResourceW(module, u"OTHER", u"GDIPLUS"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(FindResourceW(module, u"ARTWORK_PNG", u"BITMAP"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleW(u"other.dll"), nullptr);

  // A number names the resource "#<number>", as the program's cursors are found.
  Win32Resources::Add(u"#102", u"#12", {9});
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(102), MAKEINTRESOURCEW(12)), nullptr);
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(103), MAKEINTRESOURCEW(12)), nullptr);
  EXPECT_NE(LoadCursorW(module, MAKEINTRESOURCEW(102)), nullptr);
  EXPECT_EQ(LoadCursorW(module, MAKEINTRESOURCEW(103)), nullptr);

  // The program's icon: one handle for every load, none for a cursor's number.
  Win32Resources::Add(u"#128", u"#14", {7});
  const HICON icon = LoadIconW(module, MAKEINTRESOURCEW(128));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(128)), icon);
  EXPECT_NE(icon, LoadCursorW(module, MAKEINTRESOURCEW(102)));
  EXPECT_EQ(LoadIconW(module, MAKEINTRESOURCEW(102)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Without a module the program's own icon is not found, although its number is right.
  EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(128)), nullptr);
  Win32Resources::RemoveAll();
}

TEST(Resources, AnotherModuleHasItsOwn) {
  Win32Resources::RemoveAll();
  // Registers the module under a path so that LoadLibraryW finds it without a file on disk.
  Win32Test::AddTestModule(u"\\opt\\resources.dll", Win32Test::TestModule{});
  const HMODULE other = LoadLibraryW(u"\\opt\\resources.dll");
  ASSERT_NE(other, nullptr);
  const HMODULE program = GetModuleHandleW(nullptr);
  // Before it has any, the module has no resources at all.
  EXPECT_EQ(FindResourceW(other, u"APP_SKINS", u"PXXML"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  Win32Resources::Add(other, u"APP_SKINS", u"PXXML", {4, 5});
  // The same name and type in both modules, with 2 bytes in one and 1 in the other, so the size
  // shows whose resource was found.
  Win32Resources::Add(u"APP_SKINS", u"PXXML", {1});
  HRSRC found = FindResourceW(other, u"app_skins", u"PXXML");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(other, found), 2u);
  EXPECT_EQ(static_cast<const std::uint8_t*>(LockResource(LoadResource(other, found)))[1], 5);
  EXPECT_EQ(SizeofResource(program, FindResourceW(program, u"APP_SKINS", u"PXXML")), 1u);
  // Now that the module has resources, a missing one is reported by name and no longer as a
  // missing module.
  EXPECT_EQ(FindResourceW(other, u"APP_STRINGS", u"PXXML"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  Win32Resources::RemoveAll();
  // Removing all covers the loaded module as well as the program.
  EXPECT_EQ(FindResourceW(other, u"APP_SKINS", u"PXXML"), nullptr);
  EXPECT_EQ(FindResourceW(program, u"APP_SKINS", u"PXXML"), nullptr);
  FreeLibrary(other);
  Win32Test::RemoveTestModule(u"\\opt\\resources.dll");
}

TEST(GlobalMemory, AStreamReadsAndSeeksWithinItsBlockAndFreesItWhenAsked) {
  const long live = Win32Test::LiveGlobalBlocks();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 5);
  ASSERT_NE(block, nullptr);
  std::memcpy(GlobalLock(block), "abcde", 5);
  // False is the normal answer when the last lock goes; it does not mean failure.
  EXPECT_FALSE(GlobalUnlock(block)) << "no lock left";
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it on its last release, so the test does not
  // free it itself.
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  char buffer[8] = {};
  ULONG read = 0;
  EXPECT_EQ(stream->Read(buffer, 3, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "abc");
  // Two of the five bytes are left, so 2 are read and the result says the request was not met in
  // full.
  EXPECT_EQ(stream->Read(buffer, 8, &read), S_FALSE) << "fewer bytes than asked";
  EXPECT_EQ(std::string(buffer, read), "de");
  ULONGLONG position = 0;
  // Two back from the end at 5 gives 3. The next seek would go to 3 - 4 = -1, before the start,
  // and is refused.
  EXPECT_EQ(stream->Seek(-2, STREAM_SEEK_END, &position), S_OK);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(stream->Seek(-4, STREAM_SEEK_CUR, &position), STG_E_INVALIDFUNCTION);
  STATSTG stat{};
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize, 5u);
  stream->AddRef();
  stream->Release();
  // One reference is left after the extra one was added and released, so the block is still alive.
  EXPECT_EQ(Win32Test::LiveGlobalBlocks(), live + 1);
  stream->Release();
  EXPECT_EQ(Win32Test::LiveGlobalBlocks(), live) << "the last release freed the block";
  // No machine can supply 2^62 bytes; the call must answer null and set the error.
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_T{1} << 62), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
