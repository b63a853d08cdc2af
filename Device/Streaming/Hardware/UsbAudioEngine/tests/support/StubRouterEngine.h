// A stand-in for the streaming engine that owns an audio stream router, for
// driving a router (and a stream manager on it) without USB: it answers as
// an engine that is not streaming unless told so, takes every rate and
// streaming request, and records them. Any thread may call it.
//
//   StubRouterEngine engine;
//   AudioStreamRouter router(&engine);
//   ...
//   EXPECT_EQ(engine.StreamingRequests(), (std::vector<ULONG>{1, 0}));
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "AudioStreamRouter.h"

class StubRouterEngine final : public IRouterEngine {
 public:
  // The rings are sized for `maxSafetyOffset` milliseconds of isochronous
  // safety offset.
  explicit StubRouterEngine(ULONG maxSafetyOffset = 3) : maxSafetyOffset_(maxSafetyOffset) {}

  bool IsStreaming() override { return streaming.load(); }
  void OnConfigurationChanged(const StreamConfiguration&) override { ++configurationsChanged_; }
  HRESULT SetSampleRate(ULONG, ULONG rateIndex) override {
    std::lock_guard<std::mutex> hold(mutex_);
    rateRequests_.push_back(rateIndex);
    return rateResult.load();
  }
  LONG RequestStreaming(ULONG mode) override {
    if (beforeStreamingRequest) beforeStreamingRequest(mode);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      streamingRequests_.push_back(mode);
    }
    if (onStreamingRequest) onStreamingRequest(mode);
    return 0;
  }
  ULONG GetRingGuardFrames() override { return 400; }
  ULONG GetMaxSafetyOffset() override { return maxSafetyOffset_; }

  // The rate indices asked for, oldest first.
  std::vector<ULONG> RateRequests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return rateRequests_;
  }
  // The streaming modes asked for (0 stop, else stream), oldest first.
  std::vector<ULONG> StreamingRequests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return streamingRequests_;
  }
  void ClearStreamingRequests() {
    std::lock_guard<std::mutex> hold(mutex_);
    streamingRequests_.clear();
  }
  int ConfigurationsChanged() const { return configurationsChanged_.load(); }

  // What IsStreaming answers.
  std::atomic<bool> streaming{false};
  // Runs inside each streaming request, after it is recorded, on the
  // requesting thread. Set while no other thread makes requests.
  std::function<void(ULONG mode)> onStreamingRequest;
  // Runs inside each streaming request, before it is recorded (as another
  // thread's request may overtake it), on the requesting thread. Set while
  // no other thread makes requests.
  std::function<void(ULONG mode)> beforeStreamingRequest;
  // What SetSampleRate answers.
  std::atomic<HRESULT> rateResult{S_OK};

 private:
  const ULONG maxSafetyOffset_;
  std::atomic<int> configurationsChanged_{0};
  mutable std::mutex mutex_;
  std::vector<ULONG> rateRequests_;
  std::vector<ULONG> streamingRequests_;
};
