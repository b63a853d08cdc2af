// A host of an ASIO session, run the way the ASIO driver runs one: through
// the control filter's property sets, from a simulated user process (64- or
// 32-bit), with the process's own memory for its buffers and its own event
// handles. Used by the driver's tests and by tessaro-sim.
//
//   AsioTestClient client(process, controlPath);
//   client.Prepare(256, AsioTestClient::Signal::Ramp);   // size, buffers, events
//   client.Start();
//   for (...) { advance the clock 1 ms; client.Poll(); } // or StartHostThread()
//   client.Stop();
//   client.Release();
//   client.GetReport().roundTrip ...
//
// Every output channel plays a signal the client can recognise in its input
// halves through the device's audio loopback:
//   Ramp     the ramp of RampChecker: every input sample names the output
//            frame it came from, so the round trip is checked on every
//            sample, and any gap or repeat shows;
//   Impulse  silence but for one full-scale sample on channel 0 at a known
//            frame; the round trip is where it comes back.
// Frames are counted in the host's streams: the k-th half the host handles
// holds output and input frames [kB, (k + 1)B), so the round trip in frames
// is the reported input latency plus the reported output latency.
//
// Threads: Poll runs on the caller's thread; the host thread (StartHostThread)
// waits on the half events in turn and is the only caller until it stops.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsioProperties.h"
#include "KsGuids.h"
#include "ObjectManager.h"
#include "RampChecker.h"
#include "WinError.h"
#include "WinTypes.h"

class AsioTestClient {
 public:
  enum class Signal { Ramp, Impulse };

  struct Report {
    ULONG64 halves = 0;        // half events handled
    ULONG64 lateHalves = 0;    // HALF_DONE refusals, each followed by a STATUS read
    ULONG statusSeen = 0;      // every status flag read
    ULONG bufferFrames = 0;
    AsioLatencies latencies{};  // reported
    LONG64 roundTrip = -1;     // measured, frames; -1 until the signal came back
    LONG64 delay = -1;         // the ramp's round trip on channel 0 at the last half read (it may change)
    ULONG64 samplesChecked = 0;  // ramp samples that came back
    ULONG64 rampErrors = 0;    // gaps, breaks and samples off the ramp (RampChecker)
    LONG lastHalfDone = -1;    // the half of the last HALF_DONE sent
  };

  // Opens the control filter as `process`: exclusively, as the ASIO driver
  // does, unless `shareMode` says otherwise.
  AsioTestClient(PEPROCESS process, const std::u16string& controlPath, DWORD shareMode = 0, DWORD flags = 0);
  // Stops the host thread, closes the events and the handle; the driver
  // ends the session with the handle.
  ~AsioTestClient();
  AsioTestClient(const AsioTestClient&) = delete;
  AsioTestClient& operator=(const AsioTestClient&) = delete;

  HANDLE Handle() const { return handle_; }
  DWORD OpenError() const { return openError_; }
  PEPROCESS Process() const { return process_; }

  // One property request; data is copied to and from the process's memory.
  // Returns the error the caller's GetLastError gives (ERROR_SUCCESS).
  DWORD Request(const GUID& set, ULONG id, ULONG flags, void* data, ULONG size, LONG64 index = -1);
  // A page of the process's memory for requests of a thread of the caller's
  // own (RequestOn); freed with the client.
  UCHAR* NewScratch();
  // As Request, in `scratch` (a page from NewScratch that only the calling
  // thread uses), without waiting for the client's other threads.
  DWORD RequestOn(UCHAR* scratch, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                  LONG64 index = -1);
  DWORD GetAsio(ULONG id, void* data, ULONG size, LONG64 index = -1) {
    return Request(KSPROPSETID_DriverAsio, id, KSPROPERTY_TYPE_GET, data, size, index);
  }
  DWORD SetAsio(ULONG id, const void* data, ULONG size) {
    return Request(KSPROPSETID_DriverAsio, id, KSPROPERTY_TYPE_SET, const_cast<void*>(data), size);
  }
  DWORD SetAsioU32(ULONG id, ULONG value) { return SetAsio(id, &value, sizeof(value)); }
  // STATUS, read and cleared; 0xFFFFFFFF when refused.
  ULONG ReadStatus();

  // BUFFER_SIZE SET (and the read back), buffers for the device's channels
  // (halves of `halfFrames` frames, the buffer size when 0), INPUT_BUFFERS,
  // OUTPUT_BUFFERS, BUFFER_EVENTS, LATENCIES. The first failing request's error.
  DWORD Prepare(ULONG bufferFrames, Signal signal, ULONG halfFrames = 0);
  DWORD Start();
  DWORD Stop();
  // RELEASE_EVENTS, RELEASE_INPUT_BUFFERS, RELEASE_OUTPUT_BUFFERS.
  DWORD Release();

  // Handles a half whose event is set: fills the other half's output, reads
  // its input, HALF_DONE (and STATUS after a refusal). Returns how many
  // halves it handled (0 or 1).
  int Poll();
  // The next `count` half events go unanswered (no output, no HALF_DONE).
  void SkipHalves(int count) { skip_ = count; }

  // A thread that waits for half 1, then 0, ... and handles each. Its waits
  // time out after `timeoutMs` of the machine's clock to look for Stop.
  void StartHostThread(DWORD timeoutMs = 100);
  // Called by the host thread as soon as it wakes on a half event (before it
  // handles the half). Set before StartHostThread.
  void SetWakeObserver(std::function<void()> observer) { wakeObserver_ = std::move(observer); }
  void StopHostThread();
  // The host thread waits and no half event is pending (for tests on the
  // virtual clock, which advance time only when the host has caught up).
  bool HostIdle() const;

  const Report& GetReport() const { return report_; }
  // The half events (this process's handles).
  HANDLE Event(int half) const { return events_[half]; }
  // The client's halves, [half][channel], null for channels without buffers.
  LONG* InputHalf(int half, ULONG channel) const { return inputs_[half][channel]; }
  LONG* OutputHalf(int half, ULONG channel) const { return outputs_[half][channel]; }

  static LONG RampSample(ULONG64 frame, ULONG channel);
  static constexpr LONG kImpulse = 0x40000000;

 private:
  void* Allocate(SIZE_T bytes);
  void HandleHalf(int half);
  void Fill(int half, ULONG64 firstFrame);
  void Check(int half, ULONG64 firstFrame);
  void HostThread(DWORD timeoutMs);

  PEPROCESS process_;
  HANDLE handle_ = nullptr;
  DWORD openError_ = 0;
  HANDLE events_[2] = {};
  std::vector<void*> memory_;
  UCHAR* scratch_ = nullptr;  // the process's memory for requests (requestLock_)
  std::mutex requestLock_;
  Signal signal_ = Signal::Ramp;
  ULONG inputChannels_ = 0;
  ULONG outputChannels_ = 0;
  ULONG frames_ = 0;
  LONG* inputs_[2][kAsioMaxChannels] = {};
  LONG* outputs_[2][kAsioMaxChannels] = {};
  int nextHalf_ = 1;      // the event expected next
  ULONG64 handled_ = 0;   // halves handled since START
  ULONG64 impulseFrame_ = 0;
  RampChecker ramp_;
  int skip_ = 0;
  Report report_;
  std::thread host_;
  std::function<void()> wakeObserver_;
  std::atomic<bool> stopHost_{false};
  std::atomic<bool> hostBusy_{false};
};
