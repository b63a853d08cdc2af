/*
 * Plays the host side of a looped audio session against the control filter, with handles and
 * memory that belong to a simulated process. Each driver call funnels through RequestOn, which
 * copies the request into process memory, issues it and copies the answer back. Prepare sets size,
 * buffers and events and clears the results, then Start resets the half counter. From there Poll
 * or the host thread waits on one event at a time and passes it to HandleHalf, which judges the
 * input, writes the output and acknowledges the half. Stop and Release undo the session, and the
 * destructor frees what remains.
 */
#include "AsioTestClient.h"

#include <algorithm>
#include <cstring>

#include "Handles.h"
#include "IoApi.h"
#include "Ks.h"
#include "SynchApi.h"
#include "UserMemory.h"

namespace {

// The client's scratch page: the request (a KSPROPERTY and an index), then the data.
constexpr SIZE_T kScratchBytes = 4096;
constexpr SIZE_T kRequestBytes = 64;

}  // namespace

AsioTestClient::AsioTestClient(PEPROCESS process, const std::u16string& controlPath, DWORD shareMode, DWORD flags)
    : process_(process) {
  // The handle must be opened as the simulated process, since later requests use it under the same
  // scope.
  WinKernel::CurrentProcessScope scope(process_);
  handle_ = CreateFileW(controlPath.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING, flags,
                        nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    openError_ = GetLastError();
    // A failed open is stored as null, so RequestOn and the destructor need to test for one value
    // only.
    handle_ = nullptr;
  }
  scratch_ = static_cast<UCHAR*>(Allocate(kScratchBytes));
}

AsioTestClient::~AsioTestClient() {
  // The host thread uses the events, the handle and the buffers, so it has to be joined before any
  // of them goes.
  StopHostThread();
  {
    WinKernel::CurrentProcessScope scope(process_);
    // Closing the handle ends the session: the driver lets go of the buffers.
    if (handle_ != nullptr) CloseHandle(handle_);
    for (HANDLE event : events_) {
      if (event != nullptr) CloseHandle(event);
    }
  }
  // The halves and scratch pages are blocks of this list, so the pointers to them are never freed
  // on their own.
  for (void* memory : memory_) WinKernel::FreeUserMemory(memory);
}

void* AsioTestClient::Allocate(SIZE_T bytes) {
  void* memory = WinKernel::AllocateUserMemory(process_, bytes);
  if (memory != nullptr) memory_.push_back(memory);
  return memory;
}

DWORD AsioTestClient::Request(const GUID& set, ULONG id, ULONG flags, void* data, ULONG size, LONG64 index) {
  // Callers of Request share scratch_, so the lock is held from filling the page until the answer
  // is copied out.
  std::lock_guard<std::mutex> guard(requestLock_);
  return RequestOn(scratch_, set, id, flags, data, size, index);
}

UCHAR* AsioTestClient::NewScratch() { return static_cast<UCHAR*>(Allocate(kScratchBytes)); }

DWORD AsioTestClient::RequestOn(UCHAR* scratch, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                                LONG64 index) {
  // Data may take at most 4096 - 64 = 4032 bytes, what the page has left after the request area.
  if (handle_ == nullptr || scratch == nullptr || size > kScratchBytes - kRequestBytes) return ERROR_INVALID_HANDLE;
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  // Clears what an earlier, longer request left in the area, such as its index.
  std::memset(scratch, 0, kRequestBytes);
  std::memcpy(scratch, &property, sizeof(property));
  ULONG requestBytes = sizeof(property);
  // A negative index means none: the request is then the bare KSPROPERTY, otherwise two ULONGs
  // follow it, the index and a zero.
  if (index >= 0) {
    const ULONG extra[2] = {static_cast<ULONG>(index), 0};
    std::memcpy(scratch + sizeof(property), extra, sizeof(extra));
    requestBytes += sizeof(extra);
  }
  UCHAR* buffer = scratch + kRequestBytes;
  if (data != nullptr && size > 0) std::memcpy(buffer, data, size);
  WinKernel::CurrentProcessScope scope(process_);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle_, IOCTL_KS_PROPERTY, scratch, requestBytes, size > 0 ? buffer : nullptr,
                                  size, &returned, nullptr);
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // Copied back after a failure too, so the caller sees whatever the buffer holds then.
  if (data != nullptr && size > 0) std::memcpy(data, buffer, size);
  return error;
}

ULONG AsioTestClient::ReadStatus() {
  ULONG status = 0;
  return GetAsio(KSPROPERTY_DRIVERASIO_STATUS, &status, sizeof(status)) == ERROR_SUCCESS ? status : 0xFFFFFFFF;
}

LONG AsioTestClient::RampSample(ULONG64 frame, ULONG channel) { return RampChecker::Sample(frame, channel); }

DWORD AsioTestClient::Prepare(ULONG bufferFrames, Signal signal, ULONG halfFrames) {
  signal_ = signal;
  report_ = {};
  report_.bufferFrames = bufferFrames;
  // Ramp state and report are cleared here and not in Start; the ramp's first frame is 0, matching
  // the count Start begins from.
  ramp_.Reset(kAsioMaxChannels);
  ULONG size = bufferFrames;
  if (DWORD e = Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_SET, &size,
                        sizeof(size));
      e != ERROR_SUCCESS) {
    return e;
  }
  size = 0;
  if (DWORD e = Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, KSPROPERTY_TYPE_GET, &size,
                        sizeof(size));
      e != ERROR_SUCCESS) {
    return e;
  }
  // A successful SET is not enough: the device must report exactly the size asked for.
  if (size != bufferFrames) return ERROR_GEN_FAILURE;
  frames_ = bufferFrames;
  // With 256 frames this is max(2048, 8192) + 7 = 8199, which is offset 7 of the half starting at
  // frame 8192.
  impulseFrame_ = std::max<ULONG64>(8ULL * frames_, 8192) + 7;

  DriverDeviceDescription description{};
  if (DWORD e = Request(KSPROPSETID_DriverDevice, KSPROPERTY_DRIVERDEVICE_DESCRIPTION, KSPROPERTY_TYPE_GET,
                        &description, sizeof(description));
      e != ERROR_SUCCESS) {
    return e;
  }
  // The clamp keeps channel indexes inside the fixed arrays and tables.
  inputChannels_ = std::min(description.inputChannels, kAsioMaxChannels);
  outputChannels_ = std::min(description.outputChannels, kAsioMaxChannels);
  const ULONG half = halfFrames != 0 ? halfFrames : bufferFrames;
  // Both table layouts are filled below, but only the one matching the process's pointer size is
  // sent.
  const bool is32 = WinKernel::Is32BitProcess(process_);
  for (int direction = 0; direction < 2; ++direction) {
    const bool outputs = direction == 1;
    const ULONG channels = outputs ? outputChannels_ : inputChannels_;
    AsioBufferTable64 table64{};
    AsioBufferTable32 table32{};
    for (ULONG c = 0; c < channels; ++c) {
      for (int h = 0; h < 2; ++h) {
        auto* buffer = static_cast<LONG*>(Allocate(SIZE_T{half} * sizeof(LONG)));
        if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        (outputs ? outputs_ : inputs_)[h][c] = buffer;
        // The tables are indexed [channel][half], the client's own arrays [half][channel].
        table64.halves[c][h] = reinterpret_cast<ULONG_PTR>(buffer);
        table32.halves[c][h] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(buffer));
      }
    }
    table64.halfBytes = table32.halfBytes = half * sizeof(LONG);
    const ULONG id = outputs ? KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS : KSPROPERTY_DRIVERASIO_INPUT_BUFFERS;
    const DWORD e = is32 ? SetAsio(id, &table32, sizeof(table32)) : SetAsio(id, &table64, sizeof(table64));
    if (e != ERROR_SUCCESS) return e;
  }
  {
    WinKernel::CurrentProcessScope scope(process_);
    // Manual reset: the host resets the event it woke on, so that whether
    // one is pending can be seen without taking it.
    for (HANDLE& event : events_) {
      // Events survive a second Prepare, while the halves are allocated anew each time.
      if (event == nullptr) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
  }
  AsioBufferEvents64 events64{};
  AsioBufferEvents32 events32{};
  for (int h = 0; h < 2; ++h) {
    events64.events[h] = reinterpret_cast<ULONG_PTR>(events_[h]);
    events32.events[h] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(events_[h]));
  }
  if (DWORD e = is32 ? SetAsio(KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, &events32, sizeof(events32))
                     : SetAsio(KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, &events64, sizeof(events64));
      e != ERROR_SUCCESS) {
    return e;
  }
  return GetAsio(KSPROPERTY_DRIVERASIO_LATENCIES, &report_.latencies, sizeof(report_.latencies));
}

DWORD AsioTestClient::Start() {
  // Event 1 comes first, so the first half the host fills is half 0.
  nextHalf_ = 1;
  handled_ = 0;
  return SetAsioU32(KSPROPERTY_DRIVERASIO_START, 1);
}

DWORD AsioTestClient::Stop() { return SetAsioU32(KSPROPERTY_DRIVERASIO_STOP, 1); }

DWORD AsioTestClient::Release() {
  DWORD first = ERROR_SUCCESS;
  for (ULONG id : {KSPROPERTY_DRIVERASIO_RELEASE_EVENTS, KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS,
                   KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS}) {
    // A failure does not stop the remaining releases; the first error is the one returned.
    const DWORD e = SetAsioU32(id, 1);
    if (first == ERROR_SUCCESS) first = e;
  }
  return first;
}

int AsioTestClient::Poll() {
  HANDLE event = events_[nextHalf_];
  if (event == nullptr) return 0;
  {
    WinKernel::CurrentProcessScope scope(process_);
    if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return 0;
    // Reset before handling, so that a signal arriving meanwhile is kept.
    ResetEvent(event);
  }
  HandleHalf(nextHalf_);
  return 1;
}

void AsioTestClient::HandleHalf(int half) {
  // The engine works on `half` now: the other one is the host's.
  const int mine = 1 - half;
  nextHalf_ = mine;
  ++report_.halves;
  const ULONG64 first = handled_ * frames_;
  // Skipped halves count as well, so frame numbers keep pace: with 256 frames, the third half
  // starts at 512 whether or not the second was answered.
  ++handled_;
  if (skip_ > 0) {
    --skip_;
    return;
  }
  Check(mine, first);
  Fill(mine, first);
  report_.lastHalfDone = mine;
  if (SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine)) != ERROR_SUCCESS) {
    // The status says why; reading it lets the next HALF_DONE through.
    ++report_.lateHalves;
    const ULONG status = ReadStatus();
    if (status != 0xFFFFFFFF) report_.statusSeen |= status;
  }
}

void AsioTestClient::Fill(int half, ULONG64 firstFrame) {
  for (ULONG c = 0; c < outputChannels_; ++c) {
    LONG* out = outputs_[half][c];
    if (signal_ == Signal::Ramp) {
      for (ULONG i = 0; i < frames_; ++i) out[i] = RampSample(firstFrame + i, c);
      continue;
    }
    std::fill(out, out + frames_, 0);
    if (c == 0 && impulseFrame_ >= firstFrame && impulseFrame_ < firstFrame + frames_) {
      out[impulseFrame_ - firstFrame] = kImpulse;
    }
  }
}

void AsioTestClient::Check(int half, ULONG64 firstFrame) {
  // An input channel with no output of the same number has no signal to bring back.
  const ULONG channels = std::min(inputChannels_, outputChannels_);
  for (ULONG c = 0; c < channels; ++c) {
    const LONG* in = inputs_[half][c];
    for (ULONG i = 0; i < frames_; ++i) {
      const LONG v = in[i];
      const ULONG64 frame = firstFrame + i;
      if (signal_ == Signal::Impulse) {
        // Only the first return counts: an impulse sent at 8199 and seen at 8711 gives 512.
        if (c == 0 && v == kImpulse && report_.roundTrip < 0) {
          report_.roundTrip = static_cast<LONG64>(frame) - static_cast<LONG64>(impulseFrame_);
        }
        continue;
      }
      ramp_.Check(c, frame, v);
    }
  }
  if (signal_ == Signal::Ramp) {
    // The checker keeps running totals, so they are assigned, not added.
    report_.roundTrip = ramp_.RoundTrip();
    report_.delay = ramp_.Delay(0);
    report_.samplesChecked = ramp_.SamplesBack();
    report_.rampErrors = ramp_.Errors();
  }
}

void AsioTestClient::StartHostThread(DWORD timeoutMs) {
  stopHost_ = false;
  // Set before the thread exists, so HostIdle cannot report idle before its first wait.
  hostBusy_ = true;
  host_ = std::thread([this, timeoutMs] { HostThread(timeoutMs); });
}

void AsioTestClient::StopHostThread() {
  if (!host_.joinable()) return;
  stopHost_ = true;
  host_.join();
}

void AsioTestClient::HostThread(DWORD timeoutMs) {
  WinKernel::CurrentProcessScope scope(process_);
  while (!stopHost_) {
    const int half = nextHalf_;
    hostBusy_ = false;
    const DWORD wait = WaitForSingleObject(events_[half], timeoutMs);
    // A timeout only leads back to the stop flag, so stopping can take up to timeoutMs.
    if (wait != WAIT_OBJECT_0) continue;
    if (wakeObserver_) wakeObserver_();
    // Busy is raised before the event is reset, so HostIdle sees at least one of the two while a
    // half is in hand.
    hostBusy_ = true;
    ResetEvent(events_[half]);
    HandleHalf(half);
  }
  hostBusy_ = false;
}

bool AsioTestClient::HostIdle() const {
  if (hostBusy_) return false;
  WinKernel::CurrentProcessScope scope(process_);
  for (HANDLE event : events_) {
    if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return false;
  }
  // Read again because the thread may have woken and reset its event after the first look.
  return !hostBusy_;
}
