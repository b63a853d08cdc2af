// The looped ramp: what a host plays on its outputs and how it judges what
// the inputs bring back. One set of rules for every host of the tree (the
// kernel session's test client, the ASIO hosts of the tests and tessaro-sim).
//
// Sample of frame n on channel c:
//   ((n mod kRampPeriod) + 1) << 8 | (c & 0xFF)
// The frame part runs from 1 to 2^23 - 1 and starts again: a ramp sample is
// never 0, so silence is never mistaken for one, also where the ramp wraps.
//
// Per looped channel, in the order the host sees its input frames:
//   - silence before the ramp first came back on the channel is the loop
//     filling; after it, every silent sample is a gap;
//   - so is, before the ramp came back, a ramp sample played before the
//     session's first frame: an earlier session's ramp still in the loop
//     (a host that starts again after a reset request hears the end of its
//     last session first), which says nothing of this session's loop;
//   - a sample whose low byte is not its channel is off the ramp (a sample of
//     another channel, or two samples summed);
//   - a ramp sample whose distance to the frame it was played at differs from
//     the channel's last one is a break (a half lost, played twice or placed
//     elsewhere); the new distance is taken, so one break counts once.
//
// Example:
//   RampChecker ramp(channels);
//   out[i] = RampChecker::Sample(first + i, c);          // playing
//   ramp.Check(c, first + i, in[i]);                      // checking
//   if (ramp.Errors() != 0) ...                           // gaps, breaks, samples off
//
// Not thread-safe: one host thread plays and checks.
#pragma once

#include <cstdint>
#include <vector>

class RampChecker {
 public:
  // Frames after which the ramp starts again.
  static constexpr std::uint64_t kRampPeriod = (1u << 23) - 1;

  static std::int32_t Sample(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(frame % kRampPeriod + 1) << 8) | (channel & 0xFF));
  }

  explicit RampChecker(std::uint32_t channels = 0) { Reset(channels); }

  // Forgets everything: the ramp is waited for again on every channel.
  // `firstFrame`: the frame the session's ramp starts at. A host that goes
  // on counting its frames across its sessions (rather than starting again
  // at 0) has every earlier session's samples told apart, however short.
  void Reset(std::uint32_t channels, std::uint64_t firstFrame = 0) {
    m_delay.assign(channels, -1);
    m_firstFrame = firstFrame;
    m_roundTrip = -1;
    m_samplesBack = m_gaps = m_breaks = m_samplesOff = 0;
  }
  // Keeps the channels' delays but counts from zero (after a warm-up).
  void ClearCounts() { m_samplesBack = m_gaps = m_breaks = m_samplesOff = 0; }

  // Input sample `value` of looped channel `channel` at the host's `frame`.
  void Check(std::uint32_t channel, std::uint64_t frame, std::int32_t value) {
    if (channel >= m_delay.size()) {
      return;
    }
    std::int64_t& last = m_delay[channel];
    if (value == 0) {
      if (last >= 0) {
        ++m_gaps;
      }
      return;
    }
    const auto bits = static_cast<std::uint32_t>(value);
    if ((bits & 0xFF) != (channel & 0xFF) || (bits >> 8) == 0) {
      ++m_samplesOff;
      return;
    }
    const std::uint64_t played = (bits >> 8) - 1;  // the frame, mod kRampPeriod
    const auto delay = static_cast<std::int64_t>((frame % kRampPeriod + kRampPeriod - played) % kRampPeriod);
    if (last < 0 && static_cast<std::int64_t>(frame) - delay < static_cast<std::int64_t>(m_firstFrame)) {
      return;  // played before this session: the loop still filling
    }
    if (m_roundTrip < 0) {
      m_roundTrip = delay;
    }
    if (last >= 0 && delay != last) {
      ++m_breaks;
    }
    last = delay;
    ++m_samplesBack;
  }

  // Frames from the first ramp sample played to its return; -1 before.
  std::int64_t RoundTrip() const { return m_roundTrip; }
  // The channel's last delay, -1 before the ramp came back on it.
  std::int64_t Delay(std::uint32_t channel) const { return channel < m_delay.size() ? m_delay[channel] : -1; }
  std::uint64_t SamplesBack() const { return m_samplesBack; }
  std::uint64_t Gaps() const { return m_gaps; }
  std::uint64_t Breaks() const { return m_breaks; }
  std::uint64_t SamplesOff() const { return m_samplesOff; }
  std::uint64_t Errors() const { return m_gaps + m_breaks + m_samplesOff; }

 private:
  std::vector<std::int64_t> m_delay;  // per channel, frames; -1 before the ramp came back
  std::uint64_t m_firstFrame = 0;     // the session's first frame
  std::int64_t m_roundTrip = -1;
  std::uint64_t m_samplesBack = 0;
  std::uint64_t m_gaps = 0;
  std::uint64_t m_breaks = 0;
  std::uint64_t m_samplesOff = 0;
};

// The order of a host's halves: each switch should bring the other half. A
// half out of turn counts once; the order goes on from it.
class HalfOrder {
 public:
  // `due`: the half the next switch should bring.
  explicit HalfOrder(long due = 0) : m_due(due) {}
  // False when `half` is not the one due.
  bool Next(long half) {
    const bool inTurn = half == m_due;
    if (!inTurn) {
      ++m_outOfTurn;
    }
    m_due = 1 - half;
    return inTurn;
  }
  void Reset() {
    m_due = 0;
    m_outOfTurn = 0;
  }
  std::uint64_t OutOfTurn() const { return m_outOfTurn; }

 private:
  long m_due = 0;
  std::uint64_t m_outOfTurn = 0;
};
