// Arbitrary device-control requests (codes, lengths, property and event
// headers, data) at the test minidriver's filter and pins, from a 64-bit and
// a 32-bit process: nothing may crash, nothing may be written outside the
// caller's buffers, nothing may be left behind (pool, locked pages, IRPs).
// The minidriver's BUFFER item writes where its data points: a range of the
// caller's own memory that the request names is the caller's buffer too, so
// the check allows writes there (the input may well point into the guards).
// The 64-bit caller owns only its allocations, as the 32-bit one does: an
// address the input names never reaches the fuzzer's own memory.
//
// Input: [process][code][input length][output length] then the bytes of the
// input buffer and of the output buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DeviceInterface.h"
#include "IoApi.h"
#include "KernelMachine.h"
#include "Ks.h"
#include "KsUser.h"
#include "PnpManager.h"
#include "TestMinidriver.h"
#include "UserMemory.h"

namespace {

constexpr ULONG kCodes[] = {IOCTL_KS_PROPERTY,   IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT, IOCTL_KS_METHOD,
                            IOCTL_KS_WRITE_STREAM, IOCTL_KS_READ_STREAM, IOCTL_KS_RESET_STATE,
                            CTL_CODE(FILE_DEVICE_KS, 0x7, METHOD_BUFFERED, FILE_ANY_ACCESS)};
constexpr size_t kGuard = 64;
constexpr unsigned char kCanary = 0xC3;

struct Caller {
  PEPROCESS process;
  HANDLE filter;
  HANDLE pin;
  HANDLE event;
  unsigned char* memory;  // guard | input | guard | output | guard
  OVERLAPPED* overlapped;
};

Caller callers[2];

// The bytes a request lets the driver write besides its buffers: the range a
// BUFFER set names ({pointer, ULONG length}, the pointer 4 bytes from a 32-bit
// caller) in the data the caller passes. [begin, end) of the host's
// addresses; empty when the request names none.
struct Named {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool Holds(const unsigned char* p) const {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a >= begin && a < end;
  }
};

Named NamedRange(bool is32, ULONG code, const unsigned char* in, ULONG inLength, const unsigned char* out,
                 ULONG outLength) {
  Named named;
  if (code != IOCTL_KS_PROPERTY || inLength < sizeof(KSPROPERTY)) return named;
  KSPROPERTY property;
  std::memcpy(&property, in, sizeof(property));
  if (property.Set != TestMinidriver::TEST_PROPSETID || property.Id != TestMinidriver::BUFFER ||
      property.Flags != KSPROPERTY_TYPE_SET || outLength < (is32 ? 8u : 12u)) {
    return named;
  }
  ULONG_PTR address;
  ULONG length;
  if (is32) {
    ULONG p;
    std::memcpy(&p, out, 4);
    address = WinKernel::FromUser32(p);
    std::memcpy(&length, out + 4, 4);
  } else {
    std::memcpy(&address, out, 8);
    std::memcpy(&length, out + 8, 4);
  }
  named.begin = address;
  named.end = address + length < address ? UINTPTR_MAX : address + length;
  return named;
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void Setup() {
  WinKernel::UseVirtualTime(0);
  WinKernel::ResetMachine();
  NTSTATUS status;
  PDRIVER_OBJECT driver = WinKernel::LoadDriver(&TestMinidriver::DriverEntry, u"Minidriver", &status);
  PDEVICE_OBJECT pdo = WinKernel::CreateTestPdo(u"ROOT\\FUZZ\\0000", {});
  WinKernel::AddDevice(driver, pdo);
  WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE);
  WinKernel::RunPending();
  const std::u16string path = WinKernel::DeviceInterfacePaths(&KSCATEGORY_AUDIO).front();
  for (int i = 0; i < 2; ++i) {
    Caller& c = callers[i];
    c.process = WinKernel::CreateUserProcess(i == 0 ? 64 : 32, "fuzz");
    // The input's pointers name the caller's allocations or nothing, never
    // the fuzzer's own memory.
    WinKernel::RestrictUserMemoryToAllocations(c.process);
    WinKernel::CurrentProcessScope scope(c.process);
    c.filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    c.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    c.memory = static_cast<unsigned char*>(WinKernel::AllocateUserMemory(c.process, 4 * 4096));
    c.overlapped = static_cast<OVERLAPPED*>(WinKernel::AllocateUserMemory(c.process, sizeof(OVERLAPPED)));
    c.overlapped->hEvent = c.event;
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat = {sizeof(format), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                         KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    auto* connect = static_cast<unsigned char*>(WinKernel::AllocateUserMemory(c.process, 4096));
    KSPIN_CONNECT pc{};
    pc.PinId = 1;
    const size_t connectSize = i == 0 ? sizeof(KSPIN_CONNECT) : sizeof(KSPIN_CONNECT32);
    std::memcpy(connect, &pc, connectSize);
    std::memcpy(connect + connectSize, &format, sizeof(format));
    if (KsCreatePin(c.filter, reinterpret_cast<PKSPIN_CONNECT>(connect), GENERIC_READ | GENERIC_WRITE, &c.pin) !=
        ERROR_SUCCESS) {
      Fail("no pin");
    }
    WinKernel::FreeUserMemory(connect);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 6) return 0;
  Caller& c = callers[data[0] & 1];
  const bool onPin = (data[0] & 2) != 0;
  const ULONG code = (data[0] & 4) ? (static_cast<ULONG>(data[1]) << 16 | data[1] << 2 | (data[1] & 3))
                                   : kCodes[data[1] % std::size(kCodes)];
  const ULONG inLength = (data[2] | data[3] << 8) % 1025;
  const ULONG outLength = (data[4] | data[5] << 8) % 1025;
  data += 6;
  size -= 6;
  unsigned char* in = c.memory + kGuard;
  unsigned char* out = in + 1024 + kGuard;
  std::memset(c.memory, kCanary, 4 * 4096);
  const size_t inBytes = std::min<size_t>(size, inLength);
  std::memcpy(in, data, inBytes);
  const size_t outBytes = std::min<size_t>(size - inBytes, outLength);
  std::memcpy(out, data + inBytes, outBytes);
  if (inLength > inBytes) std::memset(in + inBytes, 0, inLength - inBytes);
  if (outLength > outBytes) std::memset(out + outBytes, 0, outLength - outBytes);

  const Named named = NamedRange(&c == &callers[1], code, in, inLength, out, outLength);
  const WinKernel::Balance before = WinKernel::CurrentBalance();
  WinKernel::CurrentProcessScope scope(c.process);
  HANDLE target = onPin ? c.pin : c.filter;
  DWORD returned = 0;
  c.overlapped->Internal = 0;
  if (!DeviceIoControl(target, code, in, inLength, out, outLength, &returned, c.overlapped) &&
      GetLastError() == ERROR_IO_PENDING) {
    CancelIoEx(target, c.overlapped);
    DWORD ignored;
    GetOverlappedResult(target, c.overlapped, &ignored, TRUE);
  }
  // What an enabled event or a queued frame keeps goes now.
  DeviceIoControl(target, IOCTL_KS_DISABLE_EVENT, nullptr, 0, nullptr, 0, &returned, c.overlapped);
  CancelIo(target);

  for (size_t i = 0; i < 4 * 4096; ++i) {
    unsigned char* p = c.memory + i;
    const bool inside = (p >= in && p < in + inLength) || (p >= out && p < out + outLength) || named.Holds(p);
    if (!inside && *p != kCanary) Fail("a write outside the caller's buffers");
  }
  for (size_t i = 0; i < inBytes; ++i) {
    if (in[i] != data[i] && !named.Holds(in + i)) Fail("the input buffer was written");
  }
  const WinKernel::Balance after = WinKernel::CurrentBalance();
  if (after.poolBlocks != before.poolBlocks || after.lockedMdls != 0 || after.irpsAllocated != before.irpsAllocated) {
    Fail("pool blocks, locked pages or IRPs left after the request");
  }
  return 0;
}
