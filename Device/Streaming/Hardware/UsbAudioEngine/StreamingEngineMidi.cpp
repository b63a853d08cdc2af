// StreamingEngine, MIDI half: the 1 ms MIDI clock and MIDI input.
//
// While any MIDI stream runs, a ClockTimer ticks every millisecond at
// DISPATCH_LEVEL. Each tick takes from the MIDI router the packets of the
// host-to-device ports that are due within the look-ahead, packs them into
// MIDI OUT transfers (at most kMaxMidiOutTransfers in flight) and paces the
// ports whose configuration asks for it. While the clock runs, two reads stay
// pending on the MIDI IN pipe; their events go, time-stamped, to the port
// manager.
//
// Clock states: stopped (1) -> starting (2) -> running (3) -> stopping (0)
// -> stopped. At PASSIVE_LEVEL a change holds the engine mutex; one asked
// for at DISPATCH_LEVEL goes through a work item. A device stop stops the
// clock but keeps the state, so that the next Start resumes it.
#include <algorithm>
#include <cstring>

#include "MidiOutEvent.h"
#include "KernelLocks.h"
#include "StreamingEngine.h"
#include "UsbMidiPacketReader.h"
#include "UsbTransportPool.h"

namespace {

constexpr LONGLONG kTick100ns = 10000;  // 1 ms
constexpr LONGLONG kFractionUnit = 10'000'000;  // pacing fractions are 10^-7 bytes
constexpr ULONG kMidiReads = 2;

void DelayThreadMs(LONGLONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -milliseconds * kTick100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

LONGLONG StreamingEngine::Now100ns() {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  const LONGLONG seconds = counter.QuadPart / frequency.QuadPart;
  const LONGLONG rest = counter.QuadPart % frequency.QuadPart;
  return seconds * 10'000'000LL + rest * 10'000'000LL / frequency.QuadPart;
}

// ---------------------------------------------------------------------------
// Configuration and state.

void StreamingEngine::FreePacing() {
  if (pacing_ != nullptr) PoolFree(pacing_, kTagObject);
  pacing_ = nullptr;
  midiOutputPorts_ = 0;
  lastPort_ = 0;
}

NTSTATUS StreamingEngine::CreateMidiRouter(ULONG outputPorts) {
  PAGED_CODE();
  if (midiRouter_ != nullptr) return STATUS_SUCCESS;
  MidiRouter* router = nullptr;
  const NTSTATUS status = MidiRouter::Create(this, outputPorts, &router);
  if (!NT_SUCCESS(status)) return status;
  midiRouter_ = router;
  midiRouterLink_ = MidiRouterLink(router);
  midiSource_ = &midiRouterLink_;
  midiSink_ = &midiRouterLink_;
  return STATUS_SUCCESS;
}

void StreamingEngine::OnMidiConfigurationChanged(const MidiConfiguration& record) {
  OnMidiConfigurationChanged(record.key, record.hostToDevice.count, record.pacingRates);
}

NTSTATUS StreamingEngine::OnMidiConfigurationChanged(ULONG key, ULONG outputPorts, const ULONG* pacingRates) {
  if (midiConfigured_ && key == midiKey_) return STATUS_SUCCESS;
  // The router calls under its spin lock, with the clock stopped: no mutex then.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return ApplyMidiConfiguration(key, outputPorts, pacingRates);
  StateHold hold(this);
  return ApplyMidiConfiguration(key, outputPorts, pacingRates);
}

NTSTATUS StreamingEngine::ApplyMidiConfiguration(ULONG key, ULONG outputPorts, const ULONG* pacingRates) {
  midiKey_ = key;
  midiConfigured_ = true;
  if (started_) SetClockState(false, false);
  FreePacing();
  // A port's number is the cable number of its packets: 16 at most.
  outputPorts = std::min<ULONG>(outputPorts, 16);
  if (outputPorts == 0) return STATUS_SUCCESS;
  pacing_ = static_cast<MidiPacing*>(PoolAllocate(sizeof(MidiPacing) * outputPorts, kTagObject));
  if (pacing_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG port = 0; port < outputPorts; ++port) {
    // The tick is 1 ms: r bytes a second are r x 10^4 / 10^7 bytes a tick.
    const LONGLONG scaled = static_cast<LONGLONG>(pacingRates != nullptr ? pacingRates[port] : 0) * kTick100ns;
    pacing_[port] = {.bytesPerTick = scaled / kFractionUnit,
                     .fractionPerTick = scaled % kFractionUnit,
                     .credit = 0,
                     .creditFraction = 0};
  }
  midiOutputPorts_ = outputPorts;
  return STATUS_SUCCESS;
}

void StreamingEngine::SetMidiActive(LONG) {
  if (clockState_.load() <= kClockStopped) SetClockState(true, false);
}

void StreamingEngine::SetClockState(bool start, bool keep) {
  if (!started_) return;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (start) {
      LONG state = clockState_.load();
      do {
        if (state >= kClockStarting) return;
      } while (!clockState_.compare_exchange_weak(state, kClockStarting));
    } else {
      LONG state = clockState_.load();
      do {
        if (state <= kClockStopped) return;
      } while (!clockState_.compare_exchange_weak(state, kClockStopping));
    }
    if (!QueueWork(kWorkClock, false, start ? 1 : 0)) {
      // No work item: the request is dropped, and the state says so.
      clockState_ = kClockStopped;
    }
    return;
  }
  StateHold hold(this);
  const LONG state = clockState_.load();
  if (start) {
    if (state >= kClockStarting) return;
    clockState_ = kClockStarting;
    clockState_ = NT_SUCCESS(StartClock()) ? kClockRunning : kClockStopped;
    return;
  }
  if (state == kClockStopping) {
    // A stop asked for at DISPATCH_LEVEL whose work item has not run yet: it
    // is carried out now, since the caller (a device stop among them) relies
    // on the clock and the MIDI transfers being stopped when this returns.
    StopClock();
    clockState_ = kClockStopped;
    return;
  }
  if (state < kClockStarting) return;
  if (keep) {
    StopClock();
    return;
  }
  clockState_ = kClockStopping;
  StopClock();
  clockState_ = kClockStopped;
}

// Work item, PASSIVE_LEVEL.
void StreamingEngine::RunClockWork(bool start) {
  StateHold hold(this);
  if (start && clockState_.load() == kClockStarting) {
    clockState_ = NT_SUCCESS(StartClock()) ? kClockRunning : kClockStopped;
  } else if (!start && clockState_.load() == kClockStopping) {
    StopClock();
    clockState_ = kClockStopped;
  }
}

// PASSIVE_LEVEL, mutex held.
NTSTATUS StreamingEngine::StartClock() {
  if (!started_ || link_ == nullptr || midiSource_ == nullptr || midiSink_ == nullptr) return E_FAIL;
  if (!timerResolutionRaised_) {
    ExSetTimerResolution(static_cast<ULONG>(kTick100ns), TRUE);
    timerResolutionRaised_ = true;
  }
  for (ULONG port = 0; port < midiOutputPorts_; ++port) {
    pacing_[port].credit = 0;
    pacing_[port].creditFraction = 0;
  }
  transport_.SetMidiInData(&StreamingEngine::OnMidiInThunk, this, &StreamingEngine::OnMidiInRecoveryThunk);
  KeSetEvent(&tickDone_, IO_NO_INCREMENT, FALSE);
  if (!clockTimer_.IsRunning() && !clockTimer_.Start()) return E_FAIL;
  if (!transport_.MidiTransfersRunning()) {
    if (PipeRecord* in = transport_.MidiInPipe(); in != nullptr) {
      transport_.AbortPipe(in);
      transport_.StartMidiInTransfers(in, kMidiReads);
    }
    if (PipeRecord* out = transport_.MidiOutPipe(); out != nullptr && out->outstanding.load() == 0) {
      KeSetEvent(&out->idle, IO_NO_INCREMENT, FALSE);
    }
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) DelayThreadMs(10);
    transport_.SetMidiTransfersRunning();
  }
  return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, mutex held.
void StreamingEngine::StopClock() {
  clockTimer_.Stop();
  KeWaitForSingleObject(&tickDone_, Executive, KernelMode, FALSE, nullptr);
  if (timerResolutionRaised_) {
    ExSetTimerResolution(0, FALSE);
    timerResolutionRaised_ = false;
  }
  transport_.StopMidiTransfers();
}

// ---------------------------------------------------------------------------
// The tick and MIDI input, DISPATCH_LEVEL.

void StreamingEngine::OnClockTickThunk(PVOID context) { static_cast<StreamingEngine*>(context)->OnClockTick(); }

void StreamingEngine::OnMidiInThunk(PVOID context, const UCHAR* buffer, ULONG bytes) {
  static_cast<StreamingEngine*>(context)->OnMidiIn(buffer, bytes);
}

// A MIDI IN read ended on a stalled endpoint or on errors past its count;
// DISPATCH_LEVEL, from its completion. One recovery at a time is queued.
void StreamingEngine::OnMidiInRecoveryThunk(PVOID context) {
  auto* engine = static_cast<StreamingEngine*>(context);
  if (engine->midiInRecoveryPending_.exchange(true)) return;
  if (!engine->QueueWork(kWorkMidiIn, false)) engine->transport_.NoteMidiInLost();
}

// Work item, PASSIVE_LEVEL: the reads start again on a reset pipe, unless
// the clock stopped them meanwhile. A clock that is stopping or starting
// through a work item still to come has its transfers running: the reads
// start again all the same (a stop still to come stops them; a start keeps
// transfers it finds running, and would keep them without reads).
void StreamingEngine::RunMidiInRecovery() {
  // A restart a work item left meanwhile runs when this lets go: the pipe
  // reset below may wait long enough for one to come.
  StateHold hold(this);
  if (!transport_.MidiTransfersRunning()) return;
  transport_.RestartMidiInTransfers();
}

void StreamingEngine::OnClockTick() {
  KeClearEvent(&tickDone_);
  const LONGLONG deadline = Now100ns() + kMidiLookAhead100ns;
  const LONG budget = std::max<LONG>(0, kMaxMidiOutTransfers - transport_.MidiOutInFlight());
  LONG sent = 0;
  bool stop = false;
  const ULONG ports = midiOutputPorts_;
  const ULONG first = lastPort_ + 1;  // in turn, beginning after the port served last
  for (ULONG i = 0; i < ports && sent < budget && !stop; ++i) {
    const ULONG port = (first + i) % ports;
    MidiPacing& pacing = pacing_[port];
    if (pacing.Paced()) {
      pacing.creditFraction -= pacing.fractionPerTick;
      pacing.credit -= pacing.bytesPerTick;
      while (pacing.creditFraction < 0) {
        pacing.creditFraction += kFractionUnit;
        --pacing.credit;
      }
      if (pacing.credit < 0) pacing.credit = 0, pacing.creditFraction = 0;
    }
    lastPort_ = port;
    while (sent < budget && (!pacing.Paced() || pacing.credit <= kPacingCreditLimit)) {
      if (!midiSink_->AnyStreamRunning()) {
        stop = true;
        break;
      }
      UCHAR packet[4] = {0xFF, 0, 0, 0};
      LONGLONG delay = 0;
      if (FAILED(midiSource_->NextPacket(port, deadline, packet, &delay))) break;
      if (packet[0] == 0xFF) break;
      const LONG result = transport_.AppendMidiOutPacket(packet, port);
      if (result < 0) break;
      sent += result;
      if (pacing.Paced()) pacing.credit += UsbMidiEventLength(packet);
      if (delay > 0) break;
    }
  }
  // A tick with no port still asks whether anything runs, so that an idle clock stops.
  if (ports == 0 && !midiSink_->AnyStreamRunning()) stop = true;
  transport_.FlushMidiOut();
  if (stop) SetClockState(false, false);
  KeSetEvent(&tickDone_, IO_NO_INCREMENT, FALSE);
}

void StreamingEngine::OnMidiIn(const UCHAR* buffer, ULONG bytes) {
  const LONGLONG timestamp = Now100ns() - kMidiInputOffset100ns;
  // Whole packets only: a tail shorter than a packet is never delivered.
  UsbMidiPacketReader reader(buffer, bytes);
  UsbMidiInEvent in;
  while (clockState_.load() == kClockRunning && reader.Next(&in)) {
    if (midiSink_->DeliverInput(midiKey_, timestamp, in.cable, in.event) < 0) {
      SetClockState(false, false);
      break;
    }
  }
}
