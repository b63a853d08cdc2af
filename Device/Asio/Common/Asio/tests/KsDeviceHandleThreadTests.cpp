/*
 * Exercises one device handle from several threads, and checks that it is closed exactly once and
 * never under a running request. The fake system's answers run inside the call, so an answer that
 * blocks on a condition variable holds its request there for as long as the test wants. The tests
 * wait until the requests are known to be inside, then release the handle or send another request,
 * and only then let the held ones go. The threads are joined before the final counts of opens and
 * closes are compared, because a request still running may delay the close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "AsioIds.h"
#include "FakeKsSystem.h"
#include "KsAccess.h"
#include "KsDeviceHandle.h"

namespace {

// One request parked inside the system call until the test lets it go.
class ParkedRequest {
 public:
  // The answer reports that it is inside and then waits, giving up the lock meanwhile so that Let
  // can take it. It captures this object, which must outlive every request using it. After Let,
  // later requests pass without waiting.
  FakeKsAnswer Answer() {
    return [this](const FakeKsRequest&, BYTE*) {
      std::unique_lock lock(m_lock);
      m_inside = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
      return true;
    };
  }
  // Returns at once if the request is already inside, so it does not matter which thread gets
  // there first.
  void WaitInside() {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return m_inside; });
  }
  void Let() {
    std::lock_guard hold(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_inside = false;
  bool m_released = false;
};

bool GetStatus(KsDeviceHandle& handle) {
  ULONG status = 0;
  return KsSendProperty(handle, KsPointerWidth::Bits64, KsItem::AsioStatus, &status, sizeof(status));
}

TEST(KsDeviceHandle, OpensExclusivelyAndReopensAfterRelease) {
  FakeKsSystem ks;
  ks.AddFilter("filter");
  KsDeviceHandle first;
  KsDeviceHandle second;
  EXPECT_FALSE(first.IsOpen());
  ASSERT_TRUE(first.Open("filter"));
  EXPECT_TRUE(first.IsOpen());
  EXPECT_FALSE(second.Open("filter")) << "the filter is not shared";
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(first.Open("filter")) << "Open lets go of its own previous handle first";
  first.Release();
  EXPECT_FALSE(first.IsOpen());
  first.Release();
  EXPECT_TRUE(second.Open("filter"));
  // A failed Open has already let go of the previous handle, so `second` ends up closed and no
  // longer holds "filter".
  EXPECT_FALSE(second.Open("missing"));
  EXPECT_FALSE(second.IsOpen());
  // Three opens succeeded, two of `first` and one of `second`, and each has to be matched by a
  // close.
  EXPECT_EQ(ks.Opens(), ks.Closes());
}

TEST(KsDeviceHandle, AReleaseDuringARequestClosesTheHandleOnlyWhenTheRequestEnds) {
  FakeKsSystem ks;
  ks.AddFilter("filter");
  ParkedRequest parked;
  ks.Answer(12, KSPROPERTY_TYPE_GET, parked.Answer());
  KsDeviceHandle handle;
  ASSERT_TRUE(handle.Open("filter"));

  // Starts as true, so the false expected at the end can only have been written by the request's
  // thread.
  bool answered = true;
  std::thread request([&] { answered = GetStatus(handle); });
  // Without this wait the release could come first; the request would then never start and there
  // would be nothing to hold the handle open.
  parked.WaitInside();
  handle.Release();
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(ks.Closes(), 0) << "closed under the request";
  // Refused before the system call, as the request count of 1 on the next line shows.
  EXPECT_FALSE(GetStatus(handle)) << "no request starts after the release";
  EXPECT_EQ(ks.Requests().size(), 1u);
  handle.Release();  // a second release must not take the request's count
  EXPECT_EQ(ks.Closes(), 0);

  parked.Let();
  request.join();
  // The system call itself succeeded, but a request whose handle was released meanwhile still
  // reports failure.
  EXPECT_FALSE(answered) << "the device is gone for this driver";
  EXPECT_EQ(ks.Closes(), 1);
  EXPECT_EQ(ks.OpenHandles(), 0);
}

TEST(KsDeviceHandle, RequestsFromManyThreadsAndAReleaseCloseTheHandleOnce) {
  FakeKsSystem ks;
  ks.AddFilter("filter");
  ks.Answer(12, KSPROPERTY_TYPE_GET, [](const FakeKsRequest&, BYTE*) { return true; });
  for (int round = 0; round < 20; ++round) {
    KsDeviceHandle handle;
    ASSERT_TRUE(handle.Open("filter"));
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // The result is ignored, because the release below races with these requests and either
          // outcome is right.
          GetStatus(handle);
        }
      });
    }
    handle.Release();
    for (std::thread& sender : senders) {
      sender.join();
    }
    EXPECT_FALSE(handle.IsOpen());
    // Checked after the joins, since the last request still running may be the one that closes the
    // handle.
    EXPECT_EQ(ks.OpenHandles(), 0);
  }
  EXPECT_EQ(ks.Opens(), 20);
  EXPECT_EQ(ks.Closes(), 20);
}

// Host threads' requests (the position) held inside the system call, as a
// preempted thread or a slow answer holds them: the buffer-switch thread's
// HALF_DONE goes through meanwhile, whether the held requests fill some of
// the request slots, all of them, or more; and every request gets its own
// answer, none another's.
TEST(KsDeviceHandle, TheSwitchThreadsRequestGoesThroughWhileHostRequestsAreHeldInsideTheCall) {
  // One held request leaves slots free, kRequestSlots takes them all, and two more than that
  // exceeds them.
  for (const ULONG held : {1u, kRequestSlots, kRequestSlots + 2}) {
    SCOPED_TRACE(testing::Message() << held << " host requests held");
    FakeKsSystem ks;
    ks.AddFilter("filter");
    std::mutex lock;
    std::condition_variable changed;
    ULONG inside = 0;
    bool release = false;
    ULONG64 answers = 0;
    ks.Answer(KSPROPERTY_DRIVERASIO_POSITION, KSPROPERTY_TYPE_GET, [&](const FakeKsRequest&, BYTE* data) {
      std::unique_lock hold(lock);
      // Numbered under the lock, so the held requests get the distinct answers 1000, 2000 and so
      // on.
      const ULONG64 frames = ++answers * 1000;
      ++inside;
      changed.notify_all();
      // Waiting gives up the lock, so the other requests can enter as well. The value is written
      // only after all of them are inside, so requests sharing one buffer would overwrite each
      // other's answers.
      changed.wait(hold, [&] { return release; });
      std::memcpy(data, &frames, sizeof(frames));
      return true;
    });
    ks.Answer(KSPROPERTY_DRIVERASIO_HALF_DONE, KSPROPERTY_TYPE_SET, [](const FakeKsRequest&, BYTE*) { return true; });
    KsDeviceHandle handle;
    ASSERT_TRUE(handle.Open("filter"));

    // Sized before the threads start, so the elements they write to never move.
    std::vector<AsioPosition> positions(held);
    std::vector<std::thread> hosts;
    for (ULONG i = 0; i < held; ++i) {
      hosts.emplace_back([&, i] {
        EXPECT_TRUE(KsSendProperty(handle, KsPointerWidth::Bits64, KsItem::AsioPosition, &positions[i],
                                   sizeof(positions[i])));
      });
    }
    {
      std::unique_lock hold(lock);
      // Nothing is tested until every host request is inside the call; only then are the slots
      // really taken.
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return inside == held; }));
    }
    std::atomic<bool> switched{false};
    std::thread switching([&] {
      ULONG half = 1;
      EXPECT_TRUE(KsSendProperty(handle, KsPointerWidth::Bits64, KsItem::AsioHalfDone, &half, sizeof(half)));
      std::lock_guard hold(lock);
      switched = true;
      changed.notify_all();
    });
    {
      std::unique_lock hold(lock);
      // Does not end the test on failure: `release` still has to be set below, or the held threads
      // could never be joined.
      EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return switched.load(); }))
          << "the switch thread's request waited behind the host's";
      release = true;
      changed.notify_all();
    }
    switching.join();
    for (std::thread& host : hosts) {
      host.join();
    }
    std::vector<ULONG64> seen;
    for (const AsioPosition& position : positions) {
      seen.push_back(position.position);
    }
    // The threads enter in no fixed order, so the answers are sorted first. A mixed-up answer
    // shows as a duplicate or a gap in 1000, 2000 and so on.
    std::sort(seen.begin(), seen.end());
    for (ULONG i = 0; i < held; ++i) {
      EXPECT_EQ(seen[i], (i + 1) * 1000ull) << "a request was handed another's answer";
    }
    const std::vector<FakeKsRequest> requests = ks.Requests();
    const auto halfDone = std::find_if(requests.begin(), requests.end(), [](const FakeKsRequest& r) {
      return ReadU32(r.request, 16) == KSPROPERTY_DRIVERASIO_HALF_DONE;
    });
    ASSERT_NE(halfDone, requests.end());
    // The half number must arrive unchanged, even when no request slot was free.
    EXPECT_EQ(ReadU32(halfDone->data, 0), 1u);
    handle.Release();
    EXPECT_EQ(ks.OpenHandles(), 0);
  }
}

}  // namespace
