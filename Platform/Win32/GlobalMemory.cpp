// Global memory blocks and streams over them.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "Handles.h"
#include "ObjIdl.h"
#include "WinBase.h"

namespace {

// An HGLOBAL is the address of this structure, not of the bytes; callers get those from
// GlobalLock.
struct GlobalBlock {
  std::vector<std::uint8_t> bytes;
  std::atomic<int> locks{0};
};

// Counts blocks allocated and not yet freed, which LiveGlobalBlocks reports to tests.
std::atomic<long> g_liveBlocks{0};

GlobalBlock* AsBlock(HGLOBAL h) { return static_cast<GlobalBlock*>(h); }

// A stream over a global memory block: reads and seeks within the block's
// bytes; it frees the block at its last release when asked to.
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL block, bool deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}

  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied because the object, refs_ included, is gone after the delete.
    const ULONG left = --refs_;
    if (left == 0) {
      if (deleteOnRelease_) GlobalFree(block_);
      delete this;
    }
    return left;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    std::lock_guard guard(lock_);
    const std::vector<std::uint8_t>& bytes = AsBlock(block_)->bytes;
    // Seek may leave the position beyond the end; nothing is left to read then, and the check
    // keeps the subtraction from wrapping.
    const std::uint64_t left = position_ < bytes.size() ? bytes.size() - position_ : 0;
    const ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(cb, left));
    if (n) std::memcpy(pv, bytes.data() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = n;
    // A short read is a success with S_FALSE. At position 8 of a 10-byte block, a request for 4
    // copies 2 bytes, moves to 10 and returns S_FALSE.
    return n == cb ? S_OK : S_FALSE;
  }

  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override {
    std::lock_guard guard(lock_);
    // An unknown origin yields -1, which the next check refuses.
    const LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                          : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                          : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(AsBlock(block_)->bytes.size())
                                                      : -1;
    // A target before the start is refused and the position stays where it was. There is no check
    // against the end of the block.
    if (base < 0 || (move < 0 && base + move < 0)) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(base + move);
    if (newPosition) *newPosition = position_;
    return S_OK;
  }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return E_INVALIDARG;
    // Only the size is filled in; the caller's other fields are left untouched.
    stat->cbSize = AsBlock(block_)->bytes.size();
    return S_OK;
  }

 private:
  HGLOBAL block_;
  bool deleteOnRelease_;
  // Starts at 1, the reference that CreateStreamOnHGlobal hands to its caller.
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;  // guards position_
  ULONGLONG position_ = 0;
};

}  // namespace

// Larger blocks are refused as memory the machine does not have.
constexpr SIZE_T kMaxGlobalBlock = SIZE_T{1} << 30;

HGLOBAL GlobalAlloc(UINT, SIZE_T dwBytes) {
  if (dwBytes > kMaxGlobalBlock) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* block = new (std::nothrow) GlobalBlock;
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    // The bytes are zeroed whatever flags were passed. Exceptions from the vector are turned into
    // a null result and an error code, as callers expect no exception.
    block->bytes.assign(dwBytes, 0);
  } catch (const std::bad_alloc&) {
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  } catch (const std::length_error&) {
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ++g_liveBlocks;
  return block;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  if (!hMem) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Locks nest: each call adds one, to be matched by a GlobalUnlock.
  ++AsBlock(hMem)->locks;
  return AsBlock(hMem)->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  if (!hMem) return FALSE;
  int expected = AsBlock(hMem)->locks.load();
  // A failed exchange reloads expected, so the loop ends either with one lock taken off or with
  // the count found at zero, which never goes negative.
  while (expected > 0 && !AsBlock(hMem)->locks.compare_exchange_weak(expected, expected - 1)) {
  }
  // expected holds the count before the decrement: 2 means one lock remains and gives TRUE, while
  // 1 or 0 gives FALSE.
  return expected > 1 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) { return hMem ? AsBlock(hMem)->bytes.size() : 0; }

HGLOBAL GlobalFree(HGLOBAL hMem) {
  if (hMem) {
    delete AsBlock(hMem);
    // Null is accepted and not counted, so the counter stays in step with GlobalAlloc.
    --g_liveBlocks;
  }
  return nullptr;
}

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  bool owned = fDeleteOnRelease != FALSE;
  if (!hGlobal) {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
    // The caller never sees the handle of a block made here, so the stream has to free it whatever
    // fDeleteOnRelease says.
    owned = true;
  }
  *ppstm = new (std::nothrow) HGlobalStream(hGlobal, owned);
  return *ppstm ? S_OK : E_OUTOFMEMORY;
}

namespace Win32Test {
long LiveGlobalBlocks() { return g_liveBlocks.load(); }
}  // namespace Win32Test
