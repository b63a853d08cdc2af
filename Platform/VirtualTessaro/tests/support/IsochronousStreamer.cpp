/*
 * Keeps isochronous streams running by sending each URB again from its own completion. The
 * constructor builds and sends the transfers; the callback set in Add then moves each one on in
 * time, refills playback data and resubmits it, until stopping_ is set or that transfer fails. The
 * callback captures this, so after stopping the streamer must live until AllDone returns true.
 */
#include "IsochronousStreamer.h"

using VirtualTessaro::kCaptureEndpoint;
using VirtualTessaro::kFeedbackEndpoint;
using VirtualTessaro::kPlaybackEndpoint;

IsochronousStreamer::IsochronousStreamer(UsbTestClient& client, UsbHostController& bus, ULONG depth)
    : client_(client) {
  const ULONG first = bus.CurrentFrame() + 2;
  for (ULONG i = 0; i < depth; ++i) {
    Add(client.Isochronous(kCaptureEndpoint, 8, 168, {}, first + i, false), depth);
    Add(client.Isochronous(kPlaybackEndpoint, 0, 0, Lengths(first + i), first + i, false), depth);
  }
  for (int i = 0; i < 2; ++i) Add(client.Isochronous(kFeedbackEndpoint, 1, 8, {}, 0, true), 0);
}

// Subtracts rounded-down running totals, so the fraction carries over between microframes: frame 0
// gives 5, 6, 5, 6, 5, 6, 5, 6 samples, 44 in all, as packets of 80 and 96 bytes. The product
// needs 64 bits, as 32 would overflow after some 12,000 frames.
std::vector<ULONG> IsochronousStreamer::Lengths(ULONG frame) {
  std::vector<ULONG> lengths;
  for (ULONGLONG m = ULONGLONG{frame} * 8; m < ULONGLONG{frame} * 8 + 8; ++m) {
    lengths.push_back(static_cast<ULONG>((m + 1) * 44100 / 8000 - m * 44100 / 8000) * 16);
  }
  return lengths;
}

void IsochronousStreamer::Add(UsbTestClient::Transfer* t, ULONG step) {
  // Completion routine, DISPATCH_LEVEL.
  t->onComplete = [this, step](UsbTestClient::Transfer& done) {
    ++completions;
    // Tested before the status, so transfers cancelled by Stop are not counted as failures.
    if (stopping_) return;
    if (!NT_SUCCESS(done.status)) {
      if (failures++ == 0) firstFailure = done.UsbdStatus();
      return;
    }
    auto& iso = done.Urb()->UrbIsochronousTransfer;
    if (step == 0) {  // feedback: as soon as possible after the other one
      iso.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
      iso.TransferBufferLength = 8;
    } else {
      iso.TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
      // With a depth of 4, URBs at frames 102 to 105 move on to 106 to 109, leaving no gap.
      iso.StartFrame += step;
      if (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
        iso.TransferBufferLength = 8 * 168;
      } else {
        ULONG offset = 0;
        const std::vector<ULONG> lengths = Lengths(iso.StartFrame);
        for (ULONG i = 0; i < 8; ++i) {
          iso.IsoPacket[i].Offset = offset;
          offset += lengths[i];
        }
        iso.TransferBufferLength = offset;
        FillPlayback(done);
      }
    }
    client_.Resubmit(&done);
  };
  if (!(t->Urb()->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) FillPlayback(*t);
  client_.Send(t);
  transfers_.push_back(t);
}

void IsochronousStreamer::FillPlayback(UsbTestClient::Transfer& t) {
  const ULONG frames = t.Urb()->UrbIsochronousTransfer.TransferBufferLength / 16;
  for (ULONG f = 0; f < frames; ++f) {
    const ULONG n = nextPlaybackFrame_++;
    for (ULONG c = 0; c < 4; ++c) UsbWriteLe32(&t.buffer[f * 16 + c * 4], static_cast<ULONG>(PlaybackSample(n, c)));
  }
}

void IsochronousStreamer::Stop() {
  // Set before cancelling, because a cancelled transfer runs the callback, which must not resubmit
  // it.
  stopping_ = true;
  for (auto* t : transfers_) {
    if (!t->done) IoCancelIrp(t->irp);
  }
}

bool IsochronousStreamer::AllDone() const {
  for (auto* t : transfers_) {
    if (!t->done) return false;
  }
  return true;
}
