// The clipboard: its formats and blocks, who has it open, who owns it, and
// the sequence number of its contents.
//
// The state is guarded by one lock of its own, never held while a window
// procedure runs or while the window table is consulted: WM_DESTROYCLIPBOARD
// is sent with the lock released, so that the owner may use the clipboard
// from its handler.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ProcessThreadsApi.h"
#include "TextEncoding.h"
#include "WinBase.h"
#include "WinError.h"
#include "WinUser.h"
#include "Win32Test.h"

namespace {

// One format's entry. An entry with a null block still counts as available, but reading it gives
// null.
struct Placed {
  HGLOBAL block = nullptr;  // null: placed with no data
  bool converted = false;   // made from the other text format on first read
};

// All of it is read and written under the lock. The opener and its thread mean something only
// while open is set; the owner outlives closing and changes when the contents are emptied or
// replaced.
struct ClipboardState {
  std::mutex lock;
  bool open = false;
  HWND opener = nullptr;
  DWORD openThread = 0;
  HWND owner = nullptr;  // null: nobody, or another program
  std::map<UINT, Placed> formats;
  DWORD sequence = 1;
  // Stands for another program having the clipboard open: opening fails for everyone here until it
  // is cleared.
  bool heldByOther = false;
  int failEmpties = 0;
  long reads = 0;
};

ClipboardState& State() {
  static auto* state = new ClipboardState;  // blocks may be read during exit
  return *state;
}

// The other text format, 0 for formats that have none.
UINT TextPartner(UINT format) {
  return format == CF_TEXT ? CF_UNICODETEXT : format == CF_UNICODETEXT ? CF_TEXT : 0;
}

// Text in either format makes both available, since the missing one is converted on demand.
bool AvailableLocked(const ClipboardState& s, UINT format) {
  if (s.formats.contains(format)) return true;
  const UINT partner = TextPartner(format);
  return partner != 0 && s.formats.contains(partner);
}

// A movable global block with a copy of the bytes, owned by the caller; null when the allocation
// fails.
HGLOBAL BlockOf(const std::vector<std::uint8_t>& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (block == nullptr) return nullptr;
  if (!bytes.empty()) {
    void* p = GlobalLock(block);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  return block;
}

// The text of a block in the other text format, with its terminator; reads
// no further than the block holds, whether or not the text is terminated.
HGLOBAL Convert(HGLOBAL source, UINT to) {
  const SIZE_T size = GlobalSize(source);
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(source));
  std::vector<std::uint8_t> out;
  if (to == CF_TEXT) {
    std::u16string text;
    // Needs two whole bytes for each unit: a block of 5 bytes gives the units at 0 and 2, and the
    // odd last byte is left out.
    for (SIZE_T i = 0; bytes != nullptr && i + 1 < size; i += 2) {
      char16_t unit;
      std::memcpy(&unit, bytes + i, sizeof unit);
      if (unit == 0) break;
      text.push_back(unit);
    }
    const std::string utf8 = WinTypes::Utf16ToUtf8(text.c_str());
    out.assign(utf8.begin(), utf8.end());
    out.push_back(0);
  } else {
    std::string text;
    for (SIZE_T i = 0; bytes != nullptr && i < size && bytes[i] != 0; ++i) text.push_back(static_cast<char>(bytes[i]));
    const std::u16string utf16 = WinTypes::Utf8ToUtf16(text.c_str());
    // One unit more than the text, zero-filled, is the terminator: two units make (2 + 1) * 2 = 6
    // bytes.
    out.resize((utf16.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(out.data(), utf16.data(), utf16.size() * sizeof(char16_t));
  }
  if (bytes != nullptr) GlobalUnlock(source);
  return BlockOf(out);
}

// Takes the contents out (lock held); the caller frees the blocks unlocked.
std::vector<HGLOBAL> TakeContentsLocked(ClipboardState& s) {
  // Entries without a block are dropped with the rest but add nothing to free.
  std::vector<HGLOBAL> blocks;
  for (auto& [format, placed] : s.formats) {
    if (placed.block != nullptr) blocks.push_back(placed.block);
  }
  s.formats.clear();
  return blocks;
}

void FreeAll(const std::vector<HGLOBAL>& blocks) {
  for (HGLOBAL block : blocks) GlobalFree(block);
}

// Whether the calling thread has the clipboard open (lock held).
bool OpenHereLocked(const ClipboardState& s) { return s.open && s.openThread == GetCurrentThreadId(); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL OpenClipboard(HWND hWndNewOwner) {
  // Checked before the lock is taken, because the window table must not be consulted under it.
  if (hWndNewOwner != nullptr && !IsWindow(hWndNewOwner)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  if (s.heldByOther) return Fail(ERROR_ACCESS_DENIED);
  // Opening again succeeds only for the same thread with the same window. There is no nesting
  // count, so a single close ends it.
  if (s.open) {
    return OpenHereLocked(s) && s.opener == hWndNewOwner ? TRUE : Fail(ERROR_ACCESS_DENIED);
  }
  s.open = true;
  s.opener = hWndNewOwner;
  s.openThread = GetCurrentThreadId();
  return TRUE;
}

BOOL CloseClipboard() {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  // Only the thread that opened it can close it. Contents and owner stay as they are.
  if (!OpenHereLocked(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
  s.open = false;
  s.opener = nullptr;
  s.openThread = 0;
  return TRUE;
}

BOOL EmptyClipboard() {
  ClipboardState& s = State();
  // Carried out of the first locked block, so that the message can be sent with the lock free.
  HWND previous;
  {
    std::lock_guard guard(s.lock);
    if (!OpenHereLocked(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);
    // An injected failure comes before the message, so the old owner is not told and the contents
    // remain.
    if (s.failEmpties > 0) {
      --s.failEmpties;
      return Fail(ERROR_ACCESS_DENIED);
    }
    previous = s.owner;
  }
  // The owner hears of it first, while the contents are still its own.
  if (previous != nullptr && IsWindow(previous)) SendMessageW(previous, WM_DESTROYCLIPBOARD, 0, 0);
  std::vector<HGLOBAL> blocks;
  {
    std::lock_guard guard(s.lock);
    if (!OpenHereLocked(s)) return Fail(ERROR_CLIPBOARD_NOT_OPEN);  // closed by the handler
    blocks = TakeContentsLocked(s);
    // Opened with a null window, the clipboard now has no owner, and SetClipboardData will refuse
    // to place anything.
    s.owner = s.opener;
    ++s.sequence;
  }
  FreeAll(blocks);
  return TRUE;
}

HANDLE SetClipboardData(UINT uFormat, HANDLE hMem) {
  ClipboardState& s = State();
  HGLOBAL replaced = nullptr;
  {
    std::lock_guard guard(s.lock);
    // Placing data needs an EmptyClipboard during this opening or an earlier one by the same
    // window, as only that makes the opener the owner.
    if (!OpenHereLocked(s) || s.owner == nullptr || s.owner != s.opener) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return nullptr;
    }
    Placed& placed = s.formats[uFormat];
    // Placing the handle that is already there must not free it, or the entry would point to a
    // dead block.
    replaced = placed.block != hMem ? placed.block : nullptr;
    placed = Placed{hMem, false};
    ++s.sequence;
  }
  // The clipboard owns the blocks placed on it, so the one pushed out is freed here, after the
  // lock is released.
  if (replaced != nullptr) GlobalFree(replaced);
  return hMem;
}

HANDLE GetClipboardData(UINT uFormat) {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  // Counts every call, also those that fail because the clipboard is not open here.
  ++s.reads;
  if (!OpenHereLocked(s)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  // An entry placed without data ends here with null; the other text format is not tried.
  if (const auto it = s.formats.find(uFormat); it != s.formats.end()) return it->second.block;
  const UINT partner = TextPartner(uFormat);
  const auto from = partner != 0 ? s.formats.find(partner) : s.formats.end();
  if (from == s.formats.end() || from->second.block == nullptr) return nullptr;
  HGLOBAL made = Convert(from->second.block, uFormat);
  // Kept so that the clipboard owns the block and the next read returns the same handle. The
  // sequence number stays, as the contents did not change.
  if (made != nullptr) s.formats[uFormat] = Placed{made, true};
  return made;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  return AvailableLocked(s, format) ? TRUE : FALSE;
}

DWORD GetClipboardSequenceNumber() {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  return s.sequence;
}

HWND GetClipboardOwner() {
  // Copied out first, so that the window check runs without the lock; an owner destroyed since
  // then is reported as null.
  HWND owner;
  {
    ClipboardState& s = State();
    std::lock_guard guard(s.lock);
    owner = s.owner;
  }
  return owner != nullptr && IsWindow(owner) ? owner : nullptr;
}

HWND GetOpenClipboardWindow() {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  // Null also while the clipboard is open with no window.
  return s.open ? s.opener : nullptr;
}

namespace Win32Test {

// Replaces the contents the way a foreign program would: the old owner is told, and afterwards no
// window here owns them. Refused while anyone has the clipboard open.
bool SetClipboardAsOtherProgram(const std::map<UINT, std::vector<std::uint8_t>>& formats) {
  ClipboardState& s = State();
  HWND previous;
  {
    std::lock_guard guard(s.lock);
    if (s.open || s.heldByOther) return false;
    previous = s.owner;
  }
  if (previous != nullptr && IsWindow(previous)) SendMessageW(previous, WM_DESTROYCLIPBOARD, 0, 0);
  std::map<UINT, Placed> placed;
  for (const auto& [format, bytes] : formats) placed[format] = Placed{BlockOf(bytes), false};
  std::vector<HGLOBAL> blocks;
  {
    std::lock_guard guard(s.lock);
    blocks = TakeContentsLocked(s);
    s.owner = nullptr;
    s.formats = std::move(placed);
    // Counts like one emptying and one placement per format: two formats raise the number by 3.
    s.sequence += 1 + static_cast<DWORD>(s.formats.size());
  }
  FreeAll(blocks);
  return true;
}

// Leaves no trace in the state: no read is counted, and a converted text is not stored, unlike in
// GetClipboardData.
bool ReadClipboardAsOtherProgram(UINT format, std::vector<std::uint8_t>* bytes) {
  ClipboardState& s = State();
  HGLOBAL block = nullptr;
  bool converted = false;
  {
    std::lock_guard guard(s.lock);
    if (s.open || s.heldByOther) return false;
    const UINT partner = TextPartner(format);
    if (const auto it = s.formats.find(format); it != s.formats.end()) {
      block = it->second.block;
    } else if (const auto from = s.formats.find(partner); partner != 0 && from != s.formats.end()) {
      if (from->second.block == nullptr) return false;
      block = Convert(from->second.block, format);
      converted = true;
    } else {
      return false;
    }
    if (block == nullptr) return false;
    // Copied under the lock, since the functions here take a block out of the state under it
    // before freeing it.
    const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block));
    bytes->assign(p, p + GlobalSize(block));
    GlobalUnlock(block);
  }
  // A stored block still belongs to the clipboard; only the temporary conversion is freed.
  if (converted) GlobalFree(block);
  return true;
}

void HoldClipboardOpen(bool held) {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  s.heldByOther = held;
}

void FailClipboardEmpties(int count) {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  // Replaces the number still pending rather than adding to it; 0 cancels.
  s.failEmpties = count;
}

long ClipboardDataReads() {
  ClipboardState& s = State();
  std::lock_guard guard(s.lock);
  return s.reads;
}

// Closes and empties without telling the owner.
void ResetClipboard() {
  ClipboardState& s = State();
  std::vector<HGLOBAL> blocks;
  {
    std::lock_guard guard(s.lock);
    blocks = TakeContentsLocked(s);
    s.open = false;
    s.opener = nullptr;
    s.openThread = 0;
    s.owner = nullptr;
    s.heldByOther = false;
    s.failEmpties = 0;
    s.reads = 0;
    // Goes on counting rather than back to 1, so code that remembers an earlier number still sees
    // a change.
    ++s.sequence;
  }
  FreeAll(blocks);
}

}  // namespace Win32Test
