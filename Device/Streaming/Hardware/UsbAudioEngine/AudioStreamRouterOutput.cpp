// The OUT transfer side of the audio stream router: which ring region each
// isochronous OUT transfer carries, whether it points into the ring or gets a
// copy, and the refresh of copies whose ring region changed after they were
// made. Called from the transport's completion routines at DISPATCH_LEVEL;
// everything here runs under lock_.
#include <algorithm>
#include <cstring>

#include "AudioStreamRouter.h"
#include "KernelLocks.h"

namespace {

constexpr SIZE_T kPageBytes = 4096;

// Whether frame ranges [a, a + aCount) and [b, b + bCount) meet on a ring of
// `length` frames.
bool Overlap(ULONG a, ULONG aCount, ULONG b, ULONG bCount, ULONG length) {
  if (aCount == 0 || bCount == 0 || length == 0) {
    return false;
  }
  if (aCount >= length || bCount >= length) {
    return true;
  }
  a %= length;
  b %= length;
  return (b + length - a) % length < aCount || (a + length - b) % length < bCount;
}

ULONG Advance(ULONG position, ULONG64 frames, ULONG length) {
  return length == 0 ? 0 : static_cast<ULONG>((position + frames) % length);
}

}  // namespace

void AudioStreamRouter::FillOutputPacket(ULONG startFrame, ULONG frames, ULONG block, BYTE** buffer, bool copy,
                                         ULONG previousStart, ULONG previousFrames) {
  if (buffer == nullptr) {
    return;
  }
  QueuedLock lock(&lock_);
  const ULONG length = outputRing_.LengthFrames();
  if (length == 0) {
    *buffer = nullptr;
    return;
  }
  const ULONG n = std::max(frames, 1u);

  // Track the cursor over the transfers, by their start frames.
  if (startFrame == lastFrame_ && n > lastFrames_) {
    lastFrames_ = n;
  }
  bool newer = static_cast<LONG>(startFrame - lastFrame_) > 0;
  if (lastFrames_ == 0) {
    lastFrame_ = previousStart;
    newer = true;
  }
  ULONG position = cursorPosition_;
  if (newer) {
    if (previousStart == lastFrame_) {
      cursorPosition_ = Advance(cursorPosition_, lastFrames_, length);
    } else {
      jumpFrame_ = previousStart;
      jumpPosition_ = Advance(cursorPosition_, previousFrames, length);
      cursorPosition_ = Advance(jumpPosition_, n, length);
    }
    lastFrame_ = startFrame;
    lastFrames_ = n;
    position = cursorPosition_;
  } else if (startFrame != lastFrame_) {
    if (startFrame != jumpFrame_) {
      *buffer = nullptr;
      return;
    }
    position = jumpPosition_;
  }

  const ULONG slot = block < outputRing_.SlotCount() ? block : 0;
  BYTE* first = nullptr;
  BYTE* wrapped = nullptr;
  SIZE_T firstBytes = 0;
  SIZE_T wrappedBytes = 0;
  if (FAILED(outputRing_.GetReadPointers(slot, position, &first, &firstBytes, &wrapped, &wrappedBytes, false, true))) {
    *buffer = nullptr;
    return;
  }
  const SIZE_T bytes = static_cast<SIZE_T>(n) * outputRing_.SlotFrameBytes(slot);
  // Bytes the transfer takes from each part: the first part runs on through
  // the guard mirror; only a transfer longer than that needs the second.
  const SIZE_T fromFirst = std::min(bytes, firstBytes);
  const SIZE_T fromWrapped = std::min(bytes - fromFirst, wrappedBytes);
  const bool inOnePiece = fromFirst == bytes;

  if (*buffer == nullptr) {
    // The transfer reads ring memory; it cannot when its bytes are not in one
    // piece, and then has nothing to send.
    *buffer = inOnePiece ? first : nullptr;
    return;
  }
  const SIZE_T offset = static_cast<SIZE_T>(first - outputRing_.SlotBuffer(slot));
  const bool crossesPage = offset % kPageBytes + bytes > kPageBytes;
  if (!copy && !crossesPage && inOnePiece) {
    *buffer = first;
    return;
  }
  const bool full = (copiedHead_ + 1) % kCopiedPacketSlots == copiedTail_;
  if (full && inOnePiece) {
    *buffer = first;
    return;
  }
  BYTE* destination = *buffer;
  std::memcpy(destination, first, fromFirst);
  if (fromWrapped != 0) {
    std::memcpy(destination + fromFirst, wrapped, fromWrapped);
  }
  if (!full) {
    copiedPackets_[copiedHead_] = CopiedPacket{slot, first, fromFirst, fromWrapped != 0 ? wrapped : nullptr,
                                               fromWrapped, destination};
    copiedHead_ = (copiedHead_ + 1) % kCopiedPacketSlots;
  }
}

void AudioStreamRouter::RefreshCopiedPackets(ULONG position, ULONG frames) {
  const ULONG length = outputRing_.LengthFrames();
  if (copiedHead_ == copiedTail_ || frames == 0 || length == 0) {
    return;
  }
  for (ULONG block = outputRing_.SlotCount(); block-- > 0;) {
    const BYTE* start = outputRing_.SlotBuffer(block);
    const SIZE_T frameBytes = outputRing_.SlotFrameBytes(block);
    for (ULONG i = copiedTail_; i != copiedHead_; i = (i + 1) % kCopiedPacketSlots) {
      const CopiedPacket& record = copiedPackets_[i];
      if (record.block != block) {
        continue;
      }
      // Source parts as frame ranges; the first may run on into the mirror,
      // which the modulo folds back onto the ring's head.
      const ULONG firstFrame = static_cast<ULONG>((record.source - start) / frameBytes);
      const ULONG firstCount = static_cast<ULONG>((record.firstBytes + frameBytes - 1) / frameBytes);
      const ULONG wrappedFrame = record.wrapped != nullptr ? static_cast<ULONG>((record.wrapped - start) / frameBytes) : 0;
      const ULONG wrappedCount = static_cast<ULONG>((record.wrappedBytes + frameBytes - 1) / frameBytes);
      if (Overlap(firstFrame, firstCount, position, frames, length) ||
          Overlap(wrappedFrame, wrappedCount, position, frames, length)) {
        std::memcpy(record.destination, record.source, record.firstBytes);
        if (record.wrapped != nullptr) {
          std::memcpy(record.destination + record.firstBytes, record.wrapped, record.wrappedBytes);
        }
      }
    }
  }
}

void AudioStreamRouter::RemoveCopiedPacket(ULONG block, const BYTE* destination) {
  QueuedLock lock(&lock_);
  // The block as FillOutputPacket recorded it.
  if (block >= outputRing_.SlotCount()) block = 0;
  for (ULONG i = copiedTail_; i != copiedHead_; i = (i + 1) % kCopiedPacketSlots) {
    if (copiedPackets_[i].block == block && copiedPackets_[i].destination == destination) {
      // Close the gap: the later records move down by one.
      for (ULONG j = i; (j + 1) % kCopiedPacketSlots != copiedHead_; j = (j + 1) % kCopiedPacketSlots) {
        copiedPackets_[j] = copiedPackets_[(j + 1) % kCopiedPacketSlots];
      }
      copiedHead_ = (copiedHead_ + kCopiedPacketSlots - 1) % kCopiedPacketSlots;
      return;
    }
  }
}
