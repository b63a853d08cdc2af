// Configuration, client rendering, input monitoring and the device period of
// the audio stream router. The OUT transfer side (packets, copies and their
// refresh) is in AudioStreamRouterOutput.cpp.
#include "AudioStreamRouter.h"
#include "KernelLocks.h"

#include <algorithm>

#include "MixingLoops.h"
#include "SampleFormat.h"

namespace {

// Pool tag of the router's ring memory.
constexpr ULONG kRingTag = MAKEFOURCC('X', 'i', 'M', 'w');
// outputRing slots are whole pages: OUT transfers point into them.
constexpr ULONG kOutputRingAlignment = 4096;

// Channels of a block that are routed: its channels less the reserved ones.
ULONG UsableChannels(const ChannelBlock& block) {
  // Clamping to 0 keeps the unsigned difference from wrapping: 10 channels with 2 reserved give 8,
  // while 2 channels with 4 reserved give 0 and not a huge count.
  return block.channels > block.reservedChannels ? block.channels - block.reservedChannels : 0;
}

// Bits [first, first + count) of a 32-bit row mask (rows beyond 31 have none).
ULONG RowBits(ULONG first, ULONG count) {
  // A shift by 64 or more is undefined in C++, so a large first row is turned away before the
  // shift below.
  if (first >= 32 || count == 0) {
    return 0;
  }
  // The mask is built in 64 bits and cut to 32 afterwards, so rows past 31 simply drop out. Rows 2
  // to 4 (first 2, count 3) give 7 << 2 = 0x1C; first 30 with count 4 gives 0xC0000000.
  const ULONG64 bits = ((count >= 64 ? ~0ULL : (1ULL << count) - 1)) << first;
  return static_cast<ULONG>(bits);
}

}  // namespace

// The rings keep pointers to the allocators, so the allocators must stay declared ahead of them in
// the class: members are built in declaration order and destroyed in reverse.
AudioStreamRouter::AudioStreamRouter(IRouterEngine* engine)
    : outputAllocator_(NonPagedPool, kRingTag),
      mixAllocator_(NonPagedPool, kRingTag),
      outputRing_(&outputAllocator_, kOutputRingAlignment),
      mixRing_(&mixAllocator_, 1),
      engine_(engine) {
  KeInitializeSpinLock(&lock_);
  KeInitializeSpinLock(&periodLock_);
  KeInitializeSpinLock(&meterLockA_);
  KeInitializeSpinLock(&meterLockB_);
  KeInitializeSpinLock(&optionLock_);
}

AudioStreamRouter::~AudioStreamRouter() { Release(); }

// Dropping the engine pointer makes this final: a later Configure answers E_FAIL, and the
// streaming requests return without doing anything. The destructor runs it too, so a router must
// be destroyed below DISPATCH_LEVEL.
void AudioStreamRouter::Release() {
  PAGED_CODE();
  manager_ = nullptr;
  engine_ = nullptr;
  rateIndex_ = 0;
  currentRate_ = 0;
  metersA_.Free();
  metersB_.Free();
  matrix_.Free();
  outputRing_.ResetLayout();
  mixRing_.ResetLayout();
  capacity_ = 0;
}

// Counts the leading input blocks whose channels together fit in the device's input channels; the
// blocks after them are the loopback blocks. With 8 device channels and blocks of 8 and 8, the sum
// reaches 8 and then 16, so one block is counted.
ULONG AudioStreamRouter::CountedInputBlocks() const {
  ULONG total = 0;
  ULONG counted = 0;
  for (; counted < config_.inputFormatCount && config_.inputFormats != nullptr; ++counted) {
    total += config_.inputFormats[counted].channels;
    if (total > config_.inputDeviceChannels) {
      break;
    }
  }
  return counted;
}

HRESULT AudioStreamRouter::Configure(const StreamConfiguration& config) {
  PAGED_CODE();
  // A refusal here leaves the previous configuration, rings and matrix untouched.
  if (engine_ == nullptr || engine_->IsStreaming()) {
    return E_FAIL;
  }
  const ULONG guard = engine_->GetRingGuardFrames();
  // The render position runs the capture lead and the safety offset ahead
  // of what the OUT pipe plays; the capture lead is what came in during the
  // start-up delay, before the OUT pipe took anything. The offset may rise
  // long after the rings were laid out (it adapts while streaming, a
  // restart raises it, the control panel sets it) and a configuration is
  // laid out only once, so the rings leave room for the largest offset the
  // engine takes, and for the start-up delay: a client period placed at the
  // render position must fit with the preferred buffer's room to spare at
  // every offset, or its first period would be refused.
  const ULONG safetyMs = engine_->GetMaxSafetyOffset() + startDelayMs_;

  // The engine does not stream, so no completion routine touches the rings,
  // the matrix or the meters: they are laid out at PASSIVE_LEVEL (contiguous
  // memory cannot be had at DISPATCH_LEVEL) and published under the lock.
  StreamConfiguration copy = config;
  ULONG rateIndex = rateIndex_;
  // The rate chosen earlier is kept across configurations where the new table reaches that far;
  // otherwise the last entry is taken, so index 5 with 4 rates becomes 3.
  if (copy.rateCount == 0 || copy.rates == nullptr) {
    rateIndex = 0;
  } else if (rateIndex >= copy.rateCount) {
    rateIndex = copy.rateCount - 1;
  }
  const ULONG64 lastRate = (copy.rateCount != 0 && copy.rates != nullptr) ? copy.rates[copy.rateCount - 1] : 0;
  // The last table entry sizes the rings whatever rate is selected, since a later rate change does
  // not lay them out again; this counts on the table ending with its highest rate. With a
  // preferred buffer of 512, 10 ms and 192000 Hz it is 1536 + 1920 = 3456 frames.
  const ULONG64 capacity = 3ULL * copy.preferredBufferFrames + safetyMs * lastRate / 1000;

  HRESULT result = S_OK;
  {
    QueuedLock lock(&lock_);
    // The structure carries pointers to the rate and format tables, which are used long after this
    // call, so the tables must outlive the configuration.
    config_ = copy;
    rateIndex_ = rateIndex;
    // A capacity above the ring's limit is stored as 0, which the layout step below turns into
    // kRingFailed.
    capacity_ = capacity > ChannelRingBuffer::kMaxLengthFrames ? 0 : static_cast<ULONG>(capacity);
    matrix_.Free();
  }

  if (copy.outputChannels == 0) {
    outputRing_.ResetLayout();
    mixRing_.ResetLayout();
  } else {
    // The mix ring is a single interleaved block of 32-bit samples with one channel per client
    // row, so its channel numbers equal the matrix rows of the clients whatever the device's own
    // block layout is.
    const ChannelBlock mixBlock{SAMPLE_INT32_LE, copy.outputChannels, 0, 0};
    HRESULT hr = capacity_ != 0 ? mixRing_.ConfigureLayout(capacity_, 1, &mixBlock, guard) : E_FAIL;
    if (SUCCEEDED(hr)) {
      hr = outputRing_.ConfigureLayout(capacity_, copy.outputFormatCount, copy.outputFormats, guard);
    }
    if (FAILED(hr)) {
      // Both rings go together: the render path checks the length of outputRing alone and then
      // writes to mixRing as well.
      outputRing_.ResetLayout();
      mixRing_.ResetLayout();
      result = kRingFailed;
    }
  }

  const ULONG counted = CountedInputBlocks();
  ULONG inputRows = 0;
  for (ULONG b = 0; b < counted; ++b) {
    inputRows += UsableChannels(copy.inputFormats[b]);
  }
  ULONG outputColumns = 0;
  // Columns are counted from the blocks the ring was laid out with, reserved channels left out, so
  // the matrix columns and meters B share one numbering.
  for (ULONG b = 0; b < outputRing_.BlockCount(); ++b) {
    outputColumns += UsableChannels(outputRing_.Blocks()[b]);
  }
  const ULONG64 rows = static_cast<ULONG64>(copy.outputChannels) + inputRows;
  bool rateChanged = false;
  {
    QueuedLock lock(&lock_);
    // The row limit is tested on the 64-bit sum before the cast. The result keeps the first
    // failure, so a ring failure is not replaced by E_OUTOFMEMORY.
    if (rows > RoutingMatrix::kMaxRows || !matrix_.Create(static_cast<ULONG>(rows), outputColumns)) {
      if (result == S_OK) {
        result = E_OUTOFMEMORY;
      }
    } else {
      // Client rows: the identity; input rows: silent (no monitoring).
      matrix_.Fill(0, copy.outputChannels, outputColumns, RoutingMatrix::kFillDiagonal, RoutingMatrix::kUnityGain);
      matrix_.Fill(copy.outputChannels, inputRows, outputColumns, RoutingMatrix::kFillConstant, 0);
    }
  }
  HRESULT metersA = S_OK;
  HRESULT metersB = S_OK;
  {
    QueuedLock meters(&meterLockA_);
    // Output channels take the first entries and inputs follow them; MeterInputs relies on this
    // order when it starts at entry outputChannels.
    metersA = metersA_.AllocateMeters(copy.inputChannels + copy.outputChannels);
  }
  {
    QueuedLock meters(&meterLockB_);
    metersB = metersB_.AllocateMeters(outputColumns);
  }
  if ((FAILED(metersA) || FAILED(metersB)) && result == S_OK) {
    result = E_OUTOFMEMORY;
  }

  {
    QueuedLock lock(&lock_);
    const ULONG rate = (copy.rateCount != 0 && copy.rates != nullptr) ? copy.rates[rateIndex_] : 0;
    rateChanged = rate != currentRate_;
    currentRate_ = rate;
    if (manager_ != nullptr) {
      manager_->OnConfigurationChanged(config_);
    }
  }

  // This takes lock_ itself, and the spin lock is not recursive, so it must stay outside the block
  // above.
  ResetPositions(false);
  engine_->OnConfigurationChanged(config_);
  if (rateChanged && manager_ != nullptr) {
    manager_->NotifyRateChanged(config_.key, currentRate_);
  }
  return result;
}

// Decides whether a period fits at the position and moves the ring's write position there, because
// the write and mix calls that follow take no position. Callers must have checked that the ring
// length is not 0, which is the divisor here. With a preferred buffer of 512 and a period of 512,
// 300 free frames are too late, 700 too early, and 1024 or more fit.
LONG AudioStreamRouter::CheckRoom(ULONG position, ULONG frames, ULONG* freeFrames) {
  const ULONG free = outputRing_.FreeFrames(static_cast<LONG>(position % outputRing_.LengthFrames()));
  outputRing_.CommitWrite(position, 0);
  *freeFrames = free;
  if (free < config_.preferredBufferFrames) {
    return kTooLate;
  }
  if (static_cast<ULONG64>(free) < static_cast<ULONG64>(frames) + config_.preferredBufferFrames) {
    return kTooEarly;
  }
  return 0;
}

// Under one hold of lock_ the period is checked for room, summed into mixRing, brought into
// outputRing by the cheapest path the matrix allows, and then carried into packets already copied.
// The position moves on success and on kTooLate; every other result leaves it where it was.
LONG AudioStreamRouter::RenderClientBuffers(ULONG key, ULONG* position, const void* const* buffers, ULONG frames,
                                            ULONG formatCode, ULONG interleavedChannels, ULONG firstOutputChannel) {
  QueuedLock lock(&lock_);
  // The key is compared under lock_, so a client that still works with an earlier configuration
  // cannot write its layout into the present rings.
  if (key != config_.key) {
    return kStaleKey;
  }
  const ULONG length = outputRing_.LengthFrames();
  if (length == 0) {
    return 0;
  }
  // With separate buffers the block array on the stack gets one entry per output channel, so more
  // channels than kMaxSlots must be refused before it is filled.
  if (position == nullptr || !IsValidSampleFormat(formatCode) ||
      (interleavedChannels == 0 && config_.outputChannels > ChannelRingBuffer::kMaxSlots)) {
    return E_INVALIDARG;
  }
  const ULONG p = *position % length;
  ULONG free = 0;
  const LONG room = CheckRoom(p, frames, &free);
  if (room == kTooLate) {
    *position = static_cast<ULONG>((static_cast<ULONG64>(p) + frames) % length);
    return kTooLate;
  }
  if (room == kTooEarly) {
    return kTooEarly;
  }

  // The client's layout: one interleaved block, or one block per channel.
  ChannelBlock blocks[ChannelRingBuffer::kMaxSlots];
  ChannelLayout client{};
  ULONG clientChannels = 0;
  if (interleavedChannels != 0) {
    blocks[0] = ChannelBlock{formatCode, interleavedChannels, 0, 0};
    client = ChannelLayout{1, blocks};
    clientChannels = interleavedChannels;
  } else {
    for (ULONG i = 0; i < config_.outputChannels; ++i) {
      blocks[i] = ChannelBlock{formatCode, 1, 0, 0};
    }
    client = ChannelLayout{config_.outputChannels, blocks};
    clientChannels = config_.outputChannels;
  }
  // Client channel i goes to output channel f + i, and only to client rows.
  const ULONG f = firstOutputChannel;
  // Testing f first keeps outputChannels - f from wrapping. With 8 output channels, f = 6 and 4
  // client channels, 2 channels are mixed and the other 2 dropped.
  const ULONG count = f < config_.outputChannels ? std::min(clientChannels, config_.outputChannels - f) : 0;

  // CheckRoom placed outputRing alone; mixRing needs the same write position so that both rings
  // describe the same frames.
  mixRing_.CommitWrite(p, 0);
  HRESULT hr = mixRing_.WriteChannels(frames, true, f, client, buffers, 0, count, 0);
  if (FAILED(hr)) {
    return hr;
  }

  const ULONG rows = RowBits(f, count);
  const bool haveRows = count != 0 && static_cast<ULONG64>(f) + count <= matrix_.Rows();
  // When all rows concerned are silent, or the matrix does not cover them, there is nothing to
  // mix, but the frames are still committed so that the ring counts the region as written. For f =
  // 2 and count = 2 the mask is 0xC, and both bits must be set in SilentRows.
  if (!haveRows || (matrix_.SilentRows() & rows) == rows) {
    const LONG committed = outputRing_.CommitWrite(p, frames);
    hr = committed < 0 ? committed : S_OK;
  } else if ((matrix_.IdentityRows() & rows) == rows) {
    // Identity rows send each channel to the column of its own number at unity gain, so the
    // samples can be added directly without the per-gain mixing of the branch below.
    hr = outputRing_.WriteChannels(frames, true, f, client, buffers, 0, count, 0);
  } else {
    // The row pointers are shifted by f so that client channel 0 uses matrix row f.
    const LONG mixed =
        outputRing_.MixIntoRing(frames, client, buffers, matrix_.RowPointers() + f, count, matrix_.Columns());
    hr = mixed < 0 ? mixed : S_OK;
  }
  if (FAILED(hr)) {
    return hr;
  }
  // This must follow the mixing and stay under the same lock: a transfer that holds a copy of
  // these frames would otherwise play them without this client.
  RefreshCopiedPackets(p, frames);
  *position = static_cast<ULONG>((static_cast<ULONG64>(p) + frames) % length);
  return 0;
}

// Turns a ring position into a running total that stays meaningful after the ring wraps. With
// length 3456, read position 3000 and end 200, the end lies 656 frames ahead; with 10000 frames
// played the mark is 10656.
AudioStreamRouter::MixMark AudioStreamRouter::MarkMixedEnd(ULONG end) {
  QueuedLock lock(&lock_);
  const ULONG length = outputRing_.LengthFrames();
  if (length == 0) return {};
  const ULONG ahead = (end % length + length - outputRing_.ReadFrame()) % length;
  return {.frame = outputFrames_ + ahead, .generation = generation_};
}

// Converts the mark back to a ring position. For a mark of 10656, once 10500 frames have played
// and the read position is 44, 156 frames remain and the client starts at 200 if the render
// position lies before that.
ULONG AudioStreamRouter::PlaceAfterMixed(ULONG renderPosition, const MixMark& mark) {
  QueuedLock lock(&lock_);
  const ULONG length = outputRing_.LengthFrames();
  // Marks of another generation are ignored, since their frames were wiped or the running total
  // they refer to has started over.
  if (length == 0 || mark.generation != generation_) return renderPosition;
  // Frames of the mark still to play (the running totals wrap as ULONGs).
  const auto mixedAhead = static_cast<LONG>(mark.frame - outputFrames_);
  // At 0 or below, the marked frames have played; a distance of a whole ring or more cannot lie in
  // the ring, so the mark says nothing usable.
  if (mixedAhead <= 0 || static_cast<ULONG>(mixedAhead) >= length) return renderPosition;
  const ULONG read = outputRing_.ReadFrame();
  const ULONG renderAhead = (renderPosition % length + length - read) % length;
  // A render position behind the read position (a capture lead below 0)
  // lies a lap ahead by this count: it is behind the mark too.
  const bool renderBehind = renderAhead >= length - config_.preferredBufferFrames;
  if (!renderBehind && renderAhead >= static_cast<ULONG>(mixedAhead)) return renderPosition;
  return (read + static_cast<ULONG>(mixedAhead)) % length;
}

// Works like a client render, with the matrix's input rows and without mixRing, so monitored input
// does not show up in the mix entries of meters A.
LONG AudioStreamRouter::MixInputMonitor(LONG* position, const void* const* inputBuffers, ULONG frames) {
  QueuedLock lock(&lock_);
  const ULONG length = outputRing_.LengthFrames();
  if (length == 0 || position == nullptr) {
    return 0;
  }
  const ULONG p = *position < 0 ? 0 : static_cast<ULONG>(*position) % length;
  ULONG free = 0;
  const LONG room = CheckRoom(p, frames, &free);
  if (room == kTooLate) {
    *position = static_cast<LONG>((static_cast<ULONG64>(p) + frames) % length);
    return kTooLate;
  }
  if (room == kTooEarly) {
    return kTooEarly;
  }

  const ULONG counted = CountedInputBlocks();
  ULONG inputRows = 0;
  for (ULONG b = 0; b < counted; ++b) {
    inputRows += UsableChannels(config_.inputFormats[b]);
  }
  // Input rows stand directly after the client rows, as Configure filled them. With 8 output
  // channels and 2 input channels they are rows 8 and 9, mask 0x300.
  const ULONG first = config_.outputChannels;
  const ULONG rows = RowBits(first, inputRows);
  const bool haveRows = inputRows != 0 && static_cast<ULONG64>(first) + inputRows <= matrix_.Rows();
  LONG result = 0;
  if (!haveRows || (matrix_.SilentRows() & rows) == rows) {
    result = outputRing_.CommitWrite(p, frames);
  } else {
    // The layout stops at the counted blocks: loopback blocks carry what outputRing plays, and
    // mixing them in would feed the output back into itself.
    const ChannelLayout inputs{counted, config_.inputFormats};
    result = outputRing_.MixIntoRing(frames, inputs, inputBuffers, matrix_.RowPointers() + first, inputRows,
                                     matrix_.Columns());
  }
  if (result < 0) {
    return result;
  }
  RefreshCopiedPackets(p, frames);
  *position = static_cast<LONG>((static_cast<ULONG64>(p) + frames) % length);
  return 0;
}

void AudioStreamRouter::MeterRing(const ChannelRingBuffer& ring, ULONG position, ULONG frames, ULONG* peaks,
                                  ULONG count) const {
  const ULONG length = ring.LengthFrames();
  if (length == 0 || peaks == nullptr) {
    return;
  }
  const ULONG p = position % length;
  const ULONG n = std::min(frames, length);
  // Splits the region at the ring end: with length 3456, position 3400 and 100 frames, 56 are
  // metered at the end and 44 from the start of the buffer.
  const ULONG head = std::min(n, length - p);
  ULONG entry = 0;
  for (ULONG m = 0; m < ring.ChannelMapCount() && entry < count; ++m) {
    const ChannelMapEntry& run = ring.ChannelMap()[m];
    // The last run is shortened to the entries left, so the meter array is not overrun even when
    // it is smaller than the channel map.
    const ChannelSegment segment{run.formatCode, run.channels, run.firstChannel,
                                 std::min(run.runLength, count - entry)};
    const BYTE* buffer = ring.SlotBuffer(run.blockIndex);
    const SIZE_T frameBytes = ring.SlotFrameBytes(run.blockIndex);
    // A region that wraps the ring end is metered part by part.
    MeterSegment(head, segment, buffer + static_cast<SIZE_T>(p) * frameBytes, peaks + entry);
    MeterSegment(n - head, segment, buffer, peaks + entry);
    entry += run.runLength;
  }
}

// Fills the entries after the mix entries. The caller holds meterLockA_.
void AudioStreamRouter::MeterInputs(const void* const* inputBuffers, ULONG frames) {
  ULONG* peaks = metersA_.Peaks();
  const ULONG count = metersA_.Count();
  ULONG entry = config_.outputChannels;
  bool leading = true;
  for (ULONG b = 0; b < config_.inputFormatCount && entry < count; ++b) {
    const ChannelBlock& block = config_.inputFormats[b];
    if (leading && block.reservedChannels >= block.channels) {
      continue;
    }
    leading = false;
    ULONG first = 0;
    ULONG length = 0;
    for (ULONG start = 0; entry < count && FindActiveRun(block, start, &first, &length); start = first + length) {
      const ChannelSegment segment{block.formatCode, block.channels, first, std::min(length, count - entry)};
      if (inputBuffers != nullptr && inputBuffers[b] != nullptr) {
        MeterSegment(frames, segment, inputBuffers[b], peaks + entry);
      }
      // The entry advances even for a block without a buffer, so the blocks behind it keep their
      // meter positions.
      entry += length;
    }
  }
}

// Runs one period in a fixed order: advance the read positions and counters, point the loopback
// blocks, meter the inputs, mix the monitor, call the manager, then meter and silence the frames
// to retire. periodLock_ is held throughout, while lock_ is taken in short pieces because the
// manager may render clients from inside its call.
LONG AudioStreamRouter::ProcessPeriod(const void** inputBuffers, ULONG captured, ULONG statusFlags, ULONG played,
                                      ULONG extraLead) {
  QueuedLock period(&periodLock_);
  ULONG readBefore = 0;
  ULONG length = 0;
  ULONG renderPosition = 0;
  ULONG rate = 0;
  ULONG key = 0;
  {
    QueuedLock lock(&lock_);
    rate = currentRate_;
    key = config_.key;
    length = outputRing_.LengthFrames();
    if (length != 0) {
      readBefore = outputRing_.ReadFrame();
      // Both rings and the played total move under one hold of lock_; MarkMixedEnd and
      // PlaceAfterMixed depend on the read position and outputFrames_ agreeing.
      outputRing_.AdvanceRead(played, true);
      mixRing_.AdvanceRead(played, true);
      capturedFrames_ += captured;
      outputFrames_ += played;
      // The capture lead is a signed difference of the two running totals:
      // the OUT pipe may run ahead of capture.
      const LONG64 lead = static_cast<LONG>(capturedFrames_ - outputFrames_);
      const ULONG packetFrames =
          (config_.packetFrames != nullptr && rateIndex_ < config_.rateCount) ? config_.packetFrames[rateIndex_] : 0;
      // The new read position is readBefore + played; lead, safety offset and one packet are added
      // to it. The sum is signed because the lead may be negative.
      const LONG64 sum = lead + readBefore + played + extraLead + packetFrames;
      const LONG64 modulo = sum % static_cast<LONG64>(length);
      // The C++ remainder keeps the sign of the dividend, so a sum of -42 with length 3456 must be
      // lifted to 3414.
      renderPosition_ = static_cast<ULONG>(modulo < 0 ? modulo + length : modulo);
    }
    renderPosition = renderPosition_;
  }

  // Frames to retire: what the OUT pipe took, less what capture still owes.
  ULONG retire = played;
  // When capture falls short, the shortfall is kept as a deficit and repaid from later surpluses.
  // Played 48 and captured 40 retire 40 and leave 8 owed; then played 48 and captured 60 retire
  // 56. In no period does this retire more frames than were captured.
  if (captured > played) {
    const ULONG repaid = std::min(captured - played, deficit_);
    retire = played + repaid;
    deficit_ -= repaid;
  } else if (captured < played) {
    retire = captured;
    deficit_ += played - captured;
  }

  // Clients are held back until the start-up delay has been captured: 10 ms at 48000 Hz is 480
  // frames. A pending restart is reported with that first period and then cleared.
  if (!started_ && capturedFrames_ >= startDelayMs_ * rate / 1000) {
    started_ = 1;
    if (restartPending_) {
      restartPending_ = 0;
      statusFlags += kStatusRestarted;
    }
  }

  LONG result = 1;
  if (started_) {
    {
      QueuedLock lock(&lock_);
      // The first loopback starts at the read position from before this period's advance, so it
      // returns the frames the OUT pipe took in this period. Afterwards the position moves by the
      // captured count.
      if (loopbackPosition_ < 0) {
        loopbackPosition_ = static_cast<LONG>(readBefore);
      }
      // Loopback blocks deliver what stands in outputRing's block of the
      // same index, when there is one of the same frame size.
      const ULONG counted = CountedInputBlocks();
      for (ULONG b = counted; inputBuffers != nullptr && b < config_.inputFormatCount; ++b) {
        const ChannelBlock& block = config_.inputFormats[b];
        // Index and frame size must both agree, because the client reads the ring memory as if it
        // were its own input block; otherwise the block gets a null pointer.
        const bool match = b < outputRing_.SlotCount() &&
                           outputRing_.SlotFrameBytes(b) == SampleFormatBytes(block.formatCode) * block.channels;
        BYTE* pointer = nullptr;
        if (match) {
          outputRing_.GetSlotPointer(b, static_cast<ULONG>(loopbackPosition_), &pointer, nullptr, nullptr, nullptr);
        }
        inputBuffers[b] = pointer;
      }
      if (length != 0) {
        loopbackPosition_ = static_cast<LONG>((static_cast<ULONG64>(loopbackPosition_) + captured) % length);
      }
    }
    {
      // Must come after the loopback pointers are set, since those blocks are metered through the
      // same buffer array.
      QueuedLock meters(&meterLockA_);
      MeterInputs(inputBuffers, captured);
    }
    // The monitor is placed at the render position once per start; from then on MixInputMonitor
    // moves the position itself, which keeps successive periods joined.
    if (monitorPosition_ < 0) {
      monitorPosition_ = static_cast<LONG>(renderPosition);
    }
    MixInputMonitor(&monitorPosition_, inputBuffers, captured);
    if (manager_ == nullptr) {
      result = -1;
    } else if (manager_->IsStreaming()) {
      // lock_ must be free here, as RenderClientBuffers takes it when the manager calls back.
      result = manager_->OnPeriod(key, inputBuffers, captured, renderPosition, statusFlags);
      // The manager answers -1 when no stream runs: a last stream that
      // stopped between the two calls is a period without streams, which
      // must not stop the device (the keep-streaming option may hold it;
      // otherwise the stop itself asked the engine to stop).
      if (result < 0 && !manager_->IsStreaming()) {
        result = static_cast<LONG>(rate / 1000);
      }
    } else {
      // Without a running stream the answer is positive, 48 at 48000 Hz, so the device goes on.
      result = static_cast<LONG>(rate / 1000);
    }
  }

  {
    // The peaks must be taken before the silence below wipes the same region, and after the
    // clients have rendered.
    QueuedLock meters(&meterLockA_);
    MeterRing(mixRing_, playedPosition_, retire, metersA_.Peaks(), std::min(config_.outputChannels, metersA_.Count()));
  }
  {
    QueuedLock meters(&meterLockB_);
    MeterRing(outputRing_, playedPosition_, retire, metersB_.Peaks(), metersB_.Count());
  }
  {
    QueuedLock lock(&lock_);
    outputRing_.FillSilence(playedPosition_, retire);
    mixRing_.FillSilence(playedPosition_, retire);
    if (length != 0) {
      playedPosition_ = static_cast<ULONG>((static_cast<ULONG64>(playedPosition_) + retire) % length);
    }
    RefreshCopiedPackets(playedPosition_, retire);
  }
  return result;
}

// Resets the per-start state, taking both locks in the documented order. It leaves the ring
// contents alone; ResetPositions empties those.
void AudioStreamRouter::PrepareStart(bool restart) {
  QueuedLock period(&periodLock_);
  QueuedLock lock(&lock_);
  // This must read started_ before the next line clears it: a restart is flagged only when clients
  // had already been served.
  restartPending_ = (restart && started_) ? 1 : 0;
  started_ = 0;
  // outputFrames_ goes back to 0 below, so marks built on the old total must stop matching.
  NextGeneration();
  playedPosition_ = 0;
  deficit_ = 0;
  capturedFrames_ = 0;
  outputFrames_ = 0;
  lastFrames_ = 0;
  copiedHead_ = 0;
  copiedTail_ = 0;
  lastFrame_ = 0xFFFFFFFF;
  // A negative position means not placed yet; the first period after the start-up delay sets both
  // anew.
  monitorPosition_ = -1;
  loopbackPosition_ = -1;
}

// Rewinds and silences under lock_, then tells the manager after the lock is released, so the
// manager is free to call into the router.
void AudioStreamRouter::ResetPositions(bool flag) {
  {
    QueuedLock lock(&lock_);
    outputRing_.ResetPositions();
    mixRing_.ResetPositions();
    NextGeneration();
    outputRing_.FillSilence(0, outputRing_.LengthFrames());
    mixRing_.FillSilence(0, mixRing_.LengthFrames());
    cursorPosition_ = 0;
  }
  if (manager_ != nullptr) {
    manager_->NotifySettingsChanged(flag ? 1 : 0);
  }
}

void AudioStreamRouter::NotifyStreamingStarts() {
  if (manager_ != nullptr) {
    manager_->NotifySettingsChanged(kStreamingStarts);
  }
}

// Returns the rate in force afterwards, whether or not it changed. A caller with an outdated key
// gets the current key written back and can try again with it.
ULONG AudioStreamRouter::SetSampleRateIndex(ULONG* key, ULONG rateIndex) {
  bool changed = false;
  ULONG k = 0;
  ULONG rate = 0;
  {
    QueuedLock lock(&lock_);
    if (key == nullptr || *key != config_.key || rateIndex >= config_.rateCount || rateIndex == rateIndex_ ||
        config_.rates == nullptr || engine_ == nullptr) {
      if (key != nullptr) {
        *key = config_.key;
      }
      return currentRate_;
    }
    k = *key;
    {
      // A keep-streaming hold is lifted around the switch and the engine asked to stop if no
      // client stream runs. optionLock_ is released before the engine is given the rate.
      QueuedLock option(&optionLock_);
      if (keepStreaming_) {
        keepStreamingActive_ = 0;
        if (manager_ == nullptr || !manager_->IsStreaming()) {
          engine_->RequestStreaming(0);
        }
      }
    }
    if (engine_->SetSampleRate(k, rateIndex) >= 0) {
      rateIndex_ = rateIndex;
      currentRate_ = config_.rates[rateIndex];
      changed = true;
    }
    {
      // The option is read again because it may have changed while optionLock_ was free. Streaming
      // is requested again even when the engine refused the rate.
      QueuedLock option(&optionLock_);
      if (keepStreaming_) {
        keepStreamingActive_ = 1;
        engine_->RequestStreaming(1);
      }
    }
    rate = currentRate_;
  }
  // The values were saved under lock_, so the notice goes out with no router lock held and still
  // carries a matching key and rate.
  if (changed && manager_ != nullptr) {
    manager_->NotifyRateChanged(k, rate);
  }
  return rate;
}

// Distance from read to render position, modulo the ring: render 100 and read 3400 with length
// 3456 give 156. A render position behind the read position comes out as nearly a whole lap.
ULONG AudioStreamRouter::RenderLead() {
  QueuedLock lock(&lock_);
  const ULONG length = outputRing_.LengthFrames();
  return length == 0 ? 0 : (renderPosition_ % length + length - outputRing_.ReadFrame()) % length;
}

StreamConfiguration AudioStreamRouter::Configuration() {
  QueuedLock lock(&lock_);
  return config_;
}

ULONG AudioStreamRouter::GetSampleRate(ULONG* key, ULONG* rateIndex) {
  QueuedLock lock(&lock_);
  if (key != nullptr) {
    *key = config_.key;
  }
  if (rateIndex != nullptr) {
    *rateIndex = rateIndex_;
  }
  return currentRate_;
}

HRESULT AudioStreamRouter::SetStreamingMode(ULONG mode) {
  if (mode > 2) {
    return E_FAIL;
  }
  if (engine_ == nullptr) {
    return S_OK;
  }
  // A stop held back by the keep-streaming option still answers S_OK: the caller's request counts
  // as done while the device runs on.
  if (mode == 0) {
    bool hold = false;
    {
      QueuedLock option(&optionLock_);
      hold = keepStreamingActive_ != 0;
    }
    if (!hold) {
      engine_->RequestStreaming(0);
    }
    return S_OK;
  }
  engine_->RequestStreaming(mode);
  return S_OK;
}

LONG AudioStreamRouter::SetKeepStreaming(UCHAR option) {
  QueuedLock lock(&optionLock_);
  // The byte itself is compared, so going from 1 to 2 counts as a change and asks the engine again
  // although both mean on.
  if (option == keepStreaming_) {
    return 0;
  }
  keepStreaming_ = option;
  return ApplyOutputEnabledLocked(option != 0);
}

UCHAR AudioStreamRouter::GetKeepStreaming() {
  QueuedLock lock(&optionLock_);
  return keepStreaming_;
}

// Switches the hold on or off without touching the stored option, so GetKeepStreaming still
// reports what was set.
void AudioStreamRouter::SetOutputEnabled(bool enabled) {
  QueuedLock option(&optionLock_);
  ApplyOutputEnabledLocked(enabled);
}

LONG AudioStreamRouter::ApplyOutputEnabledLocked(bool enabled) {
  keepStreamingActive_ = enabled ? 1 : 0;
  if (engine_ == nullptr) {
    return 0;
  }
  if (enabled) {
    return engine_->RequestStreaming(1);
  }
  // Turning the hold off stops the engine only when no client stream runs; otherwise the streams
  // go on and the hold simply ends.
  if (manager_ == nullptr || !manager_->IsStreaming()) {
    return engine_->RequestStreaming(0);
  }
  return 0;
}

HRESULT AudioStreamRouter::SetRoutingGains(ULONG row, const LONG64* gains, ULONG firstColumn, ULONG count) {
  QueuedLock lock(&lock_);
  return matrix_.SetRowGains(row, gains, firstColumn, count);
}

HRESULT AudioStreamRouter::GetRoutingGains(ULONG row, LONG64* gains, ULONG firstColumn, ULONG count) {
  QueuedLock lock(&lock_);
  // firstColumn + count is compared without forming the sum, which may wrap.
  if (row >= matrix_.Rows() || count > matrix_.Columns() || firstColumn > matrix_.Columns() - count ||
      (gains == nullptr && count > 0)) {
    return E_FAIL;
  }
  for (ULONG i = 0; i < count; ++i) {
    gains[i] = matrix_.Gain(row, firstColumn + i);
  }
  return S_OK;
}

// Reading restarts the peak hold: all entries are cleared, including those beyond the caller's
// count. A null array therefore clears the meters and returns 0.
ULONG AudioStreamRouter::ReadMeters(Meters which, ULONG* peaks, ULONG count) {
  MeterArray& meters = which == Meters::kA ? metersA_ : metersB_;
  QueuedLock lock(which == Meters::kA ? &meterLockA_ : &meterLockB_);
  const ULONG n = peaks != nullptr ? std::min(count, meters.Count()) : 0;
  for (ULONG i = 0; i < meters.Count(); ++i) {
    if (i < n) {
      peaks[i] = meters.Peaks()[i];
    }
    meters.Peaks()[i] = 0;
  }
  return n;
}
