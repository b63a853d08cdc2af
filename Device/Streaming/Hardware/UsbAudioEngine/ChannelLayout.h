// Where a channel's samples lie in a buffer.
//
//   ChannelSegment  some consecutive channels of one interleaved buffer;
//   ChannelBlock    one run of channels that share a sample format, the
//                   element of a layout;
//   ChannelLayout   a count of blocks and the blocks; the buffer pointers, one
//                   per block, are supplied beside it by whoever owns them.
//
// Sample k of channel c of a segment lies at byte
//   (k * channelsPerFrame + firstChannel + c) * bytes per sample
// from the buffer's start. An ASIO client's buffer set is a layout of one
// single-channel block per channel; a pin buffer or a USB transfer buffer is
// one block with all its channels interleaved.
//
// The layout numbers its channels consecutively through the blocks, passing
// over the channels that a block's skip mask marks.
#pragma once

#include "WinTypes.h"

struct ChannelSegment {
  ULONG formatCode;       // sample format code (SampleFormat.h)
  ULONG channelsPerFrame; // channels interleaved in the buffer: samples per frame
  ULONG firstChannel;     // index of the segment's first channel within the frame
  ULONG channelCount;     // channels of the segment
};

struct ChannelBlock {
  ULONG formatCode;        // sample format code (SampleFormat.h)
  ULONG channels;          // channels in this block (channels per frame of its buffer)
  ULONG reservedChannels;  // carried on the bus but not routed; 0 in every block the driver builds
  ULONG skipMask;          // bit n set: channel n holds no routed audio and is passed over;
                           // bits at or above the channel count are ignored
};

struct ChannelLayout {
  ULONG blockCount;
  const ChannelBlock* blocks;  // blockCount blocks
};

static_assert(sizeof(ChannelSegment) == 16);
static_assert(sizeof(ChannelBlock) == 16);
static_assert(sizeof(ChannelLayout) == 16 && offsetof(ChannelLayout, blocks) == 8);
