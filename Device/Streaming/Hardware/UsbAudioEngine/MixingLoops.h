// The loops above the sample converters: one segment of channels, a whole
// channel layout into another, a gain matrix, and peak meters.
//
// Callers: the channel ring buffers, the stream router and the client
// streams, inside USB completion routines and timer DPCs at DISPATCH_LEVEL,
// holding the ring or stream lock that guards the buffers and peak words they
// pass. These loops take no lock, allocate nothing and touch nothing but what
// is passed in. A converter is chosen once per segment; per channel only the
// unity test picks the plain or the gain routine. The device's own shapes
// (whole 32-bit frames to and from one buffer per client channel, 32-bit
// matrix mixes into four channels) go through the frame converters and the
// frame mixer of SampleConverters.h, which give the same bytes.
//
// Bad arguments (a format code outside the seven, a missing buffer, a segment
// that does not fit in its frame) give E_INVALIDARG with the destination left
// unchanged; valid input never fails.
#pragma once

#include "ChannelLayout.h"
#include "HResult.h"
#include "WinTypes.h"

// Converts the source segment's channels one by one into the destination
// segment's channels of the same index; the channel count is the source
// segment's. `mix` not 0 adds into the destination instead of overwriting it.
// `gains`, when given, holds one gain per source channel (nullptr: unity for
// all). Whole frames of one format copied without gain are one block move.
// Nothing happens for 0 frames.
HRESULT ConvertSegment(ULONG frames, ULONG mix, const ChannelSegment& src, const void* srcBuffer,
                       const ChannelSegment& dst, void* dstBuffer, const LONGLONG* gains);

// Copies `channelCount` channels, starting at channel `firstSrcChannel` of the
// source layout and at channel 0 of the destination layout: `frames` frames
// from the start of each source buffer into each destination buffer at frame
// `dstFrameOffset`. Copy mode, no gain. A block whose buffer pointer is
// nullptr (on either side) is passed over. One buffer pointer per block.
HRESULT CopyLayoutToLayout(ULONG frames, ULONG channelCount, const ChannelLayout& src, const void* const* srcBuffers,
                           ULONG firstSrcChannel, const ChannelLayout& dst, void* const* dstBuffers,
                           ULONG dstFrameOffset);

// The first channel at or after `start` that is below the block's channel
// count and not masked, and how many channels from it are consecutive and
// unmasked. False when there is none, and for a start of 32 or more.
bool FindActiveRun(const ChannelBlock& block, ULONG start, ULONG* firstChannel, ULONG* runLength);

// Moves both cursors (block index and channel within the block) forward to
// the next run of unmasked channels in each layout; a block whose runs are
// used up moves its cursor to the next block at channel 0. Gives the shorter
// of the two runs. False when either layout is used up.
bool NextRunPair(const ChannelLayout& src, const ChannelLayout& dst, ULONG* srcBlock, ULONG* srcChannel,
                 ULONG* dstBlock, ULONG* dstChannel, ULONG* runLength);

// Adds every source channel i into every destination channel j with the gain
// rows[firstRow + i][firstColumn + j] (unity: the plain mix; 0 adds nothing).
// The destination must have been cleared or filled before the first source is
// mixed in. Nothing happens for 0 frames.
HRESULT MixMatrixSegment(ULONG frames, const LONGLONG* const* rows, const ChannelSegment& src, const void* srcBuffer,
                         ULONG firstRow, const ChannelSegment& dst, void* dstBuffer, ULONG firstColumn);

// Updates peaks[i] from channel i of the segment, for every channel of the
// segment (see PeakMeterFn in SampleConverters.h). Nothing happens for 0
// frames. E_INVALIDARG, with no peak changed, when the buffer is missing.
HRESULT MeterSegment(ULONG frames, const ChannelSegment& segment, const void* buffer, ULONG* peaks);
