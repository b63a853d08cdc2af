// A first-in-first-out queue of samples in one ring that grows to a power of
// two and then stays: the virtual Tessaro's playback FIFO and loopback queue
// touch it for every sample, so it must not allocate per sample.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "WinTypes.h"

namespace VirtualTessaro {

class SampleRing {
 public:
  size_t Size() const { return count_; }
  void Clear() { head_ = count_ = 0; }

  void Push(LONG value) {
    if (count_ == buffer_.size()) Grow();
    buffer_[(head_ + count_) & (buffer_.size() - 1)] = value;
    ++count_;
  }
  LONG Pop() {
    const LONG value = buffer_[head_];
    head_ = (head_ + 1) & (buffer_.size() - 1);
    --count_;
    return value;
  }
  // Appends n samples, in at most two copies.
  void PushN(const LONG* values, size_t n) {
    if (n == 0) return;
    while (count_ + n > buffer_.size()) Grow();
    const size_t tail = (head_ + count_) & (buffer_.size() - 1);
    const size_t first = std::min(n, buffer_.size() - tail);
    std::memcpy(&buffer_[tail], values, first * sizeof(LONG));
    std::memcpy(&buffer_[0], values + first, (n - first) * sizeof(LONG));
    count_ += n;
  }
  // Moves the first n samples (n <= Size()) to out, in at most two copies.
  void PopInto(LONG* out, size_t n) {
    if (n == 0) return;
    const size_t first = std::min(n, buffer_.size() - head_);
    std::memcpy(out, &buffer_[head_], first * sizeof(LONG));
    std::memcpy(out + first, &buffer_[0], (n - first) * sizeof(LONG));
    head_ = (head_ + n) & (buffer_.size() - 1);
    count_ -= n;
  }
  void DropFront(size_t n) {
    n = std::min(n, count_);
    if (n == 0) return;
    head_ = (head_ + n) & (buffer_.size() - 1);
    count_ -= n;
  }
  void DropBack(size_t n) { count_ -= std::min(n, count_); }

 private:
  void Grow() {
    std::vector<LONG> bigger(buffer_.empty() ? 1024 : buffer_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = buffer_[(head_ + i) & (buffer_.size() - 1)];
    buffer_.swap(bigger);
    head_ = 0;
  }

  std::vector<LONG> buffer_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace VirtualTessaro
