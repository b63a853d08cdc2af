// One writer's MIDI bytes through MidiOutEvents to packets, the way the MIDI
// router walks a write, without time stamps or locks: real-time bytes get
// events of their own and go out at once, complete events go out in the order
// they were written, an event still being written is passed over, and a
// system-exclusive message being sent holds back everything behind it.
//
// The writer behaves as the driver's writers must be able to: like the MIDI
// port manager it counts the events that refer to each write, and once the
// last of them has reported the buffer packed, the write is done and its
// buffer is freed at once, so that a byte packed after that is read from
// freed memory (AddressSanitizer) or a report too many shows in `done`.
//
// Header-only and free of GoogleTest so that the fuzz targets can use it.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "MidiOutEvent.h"

using MidiPacket = std::array<UCHAR, 4>;

class MidiEncodeHarness final : public IMidiOutEventOwner {
 public:
  ~MidiEncodeHarness() { Close(); }

  // Feeds one write (the harness keeps the bytes until the write is done),
  // then sends what can go.
  void Write(std::vector<UCHAR> bytes) {
    buffers_.push_back(std::move(bytes));
    const std::vector<UCHAR>& buffer = buffers_.back();
    const UCHAR* data = buffer.empty() ? nullptr : buffer.data();
    addresses_.push_back(data);
    writesDone.push_back(0);
    packed.push_back(0);
    referenced.push_back(false);
    const ULONG length = static_cast<ULONG>(buffer.size());
    ULONG cursor = 0;
    while (cursor < length) {
      const UCHAR b = data[cursor];
      if (open_ == nullptr) open_ = NewEvent();
      if (IsMidiRealTime(b)) {
        if (StatusToCodeIndex(b) == kNoCodeIndex) {
          ++cursor;
          continue;
        }
        MidiOutEvent* rt = open_->IsEmpty() ? open_ : NewEvent();
        if (rt == open_) open_ = nullptr;
        rt->Parse(data, cursor + 1, &cursor, &runningStatus_, &spare_);
        SendAll(rt);
        continue;
      }
      if (spare_ == nullptr) spare_ = NewSegment();
      const int result = open_->Parse(data, length, &cursor, &runningStatus_, &spare_);
      parseResults.push_back(result);
      if (result == kMidiParseComplete) {
        Collect(open_);
        open_ = nullptr;
      } else if (result == kMidiParseInterrupted) {
        if (open_->IsSysEx()) {
          Collect(open_);
        } else {
          Drop(open_);
        }
        open_ = nullptr;
      }
    }
    if (open_ != nullptr && !open_->IsEmpty()) Collect(open_);
    // The events that refer to this write, as the router counts them.
    int users = 0;
    for (const MidiOutEvent* e : queue_) {
      if (e->RefersTo(data)) ++users;
    }
    if (data != nullptr && users > 0) {
      pending_[data] = {buffers_.size() - 1, users};
      referenced.back() = true;
    }
    Drain();
  }

  // Releases everything still queued, unsent, as closing the writer would.
  void Close() {
    while (!queue_.empty()) Drop(queue_.front());
    if (open_ != nullptr) Drop(open_);
    open_ = nullptr;
    if (spare_ != nullptr) ReleaseSegment(spare_);
    spare_ = nullptr;
  }

  void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool) override {
    lastWriter = writer;
    const auto found = pending_.find(buffer);
    if (found == pending_.end()) {
      // No event counted on it: done at once. Only one live buffer has this
      // address, and it belongs to the latest write there (a done write's
      // buffer is freed, so a later write may get its address again).
      for (std::size_t w = addresses_.size(); w-- > 0;) {
        if (addresses_[w] == buffer) {
          ++packed[w];
          ++writesDone[w];
          return;
        }
      }
      ++packedElsewhere[buffer];
      return;
    }
    ++packed[found->second.write];
    if (--found->second.users > 0) return;
    ++writesDone[found->second.write];
    std::vector<UCHAR>& bytes = buffers_[found->second.write];
    std::vector<UCHAR>().swap(bytes);  // the writer takes its buffer back
    pending_.erase(found);
  }
  void ReleaseSegment(MidiSysExSegment* segment) override {
    --segmentsOut;
    segment->next = nullptr;
  }

  std::vector<MidiPacket> packets;        // every packet sent, in order
  // OnBufferPacked calls per write, kept by write rather than by address:
  // a done write's buffer is freed and its address may come back.
  std::vector<int> packed;
  std::map<const UCHAR*, int> packedElsewhere;  // ... for buffers not written through Write
  std::vector<int> writesDone;            // per write: done (every event on it reported packed)
  std::vector<bool> referenced;           // per write: events referred to its buffer
  std::vector<int> parseResults;          // results of the Parse calls of the walks
  long segmentsOut = 0;                   // segments handed out and not back
  PVOID lastWriter = nullptr;

 private:
  MidiOutEvent* NewEvent() {
    events_.push_back(std::make_unique<MidiOutEvent>());
    MidiOutEvent* e = events_.back().get();
    e->owner = this;
    e->writer = this;
    return e;
  }
  MidiSysExSegment* NewSegment() {
    ++segmentsOut;
    segments_.emplace_back();
    return &segments_.back();
  }
  void Collect(MidiOutEvent* e) {
    for (MidiOutEvent* q : queue_) {
      if (q == e) return;  // the writer's unfinished event, already queued
    }
    queue_.push_back(e);
  }
  void Drop(MidiOutEvent* e) {
    queue_.remove(e);
    e->DetachChain();
    e->Reset();
  }
  // Sends every packet of a complete event; false when it waits for bytes.
  bool SendAll(MidiOutEvent* e) {
    for (;;) {
      MidiPacket p = {0xFF, 0, 0, 0};
      const int more = e->NextPacket(p.data());
      if (p[0] != 0xFF) packets.push_back(p);
      if (more == 0) return true;
      if (p[0] == 0xFF) return false;
    }
  }
  void Drain() {
    for (auto it = queue_.begin(); it != queue_.end();) {
      MidiOutEvent* e = *it;
      if (!e->IsComplete()) {
        ++it;
        continue;
      }
      if (!SendAll(e)) return;
      if (e == open_) open_ = nullptr;
      e->DetachChain();
      e->Reset();
      it = queue_.erase(it);
    }
  }

  struct PendingWrite {
    std::size_t write;
    int users;
  };

  std::deque<std::vector<UCHAR>> buffers_;
  std::vector<const UCHAR*> addresses_;
  std::map<const UCHAR*, PendingWrite> pending_;  // writes not yet done, by buffer
  std::vector<std::unique_ptr<MidiOutEvent>> events_;
  std::deque<MidiSysExSegment> segments_;
  std::list<MidiOutEvent*> queue_;
  MidiOutEvent* open_ = nullptr;
  MidiSysExSegment* spare_ = nullptr;
  UCHAR runningStatus_ = 0;
};
