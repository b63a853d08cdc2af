#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "AsioIds.h"
#include "FakeKsSystem.h"
#include "KsAccess.h"
#include "KsDeviceHandle.h"

namespace {

// One request parked inside the system call until the test lets it go.
class ParkedRequest {
 public:
  FakeKsAnswer Answer() {
    return [this](const FakeKsRequest&, BYTE*) {
      std::unique_lock lock(m_lock);
      m_inside = true;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
      return true;
    };
  }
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
  EXPECT_FALSE(second.Open("missing"));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(ks.Opens(), ks.Closes());
}

TEST(KsDeviceHandle, AReleaseDuringARequestClosesTheHandleOnlyWhenTheRequestEnds) {
  FakeKsSystem ks;
  ks.AddFilter("filter");
  ParkedRequest parked;
  ks.Answer(12, KSPROPERTY_TYPE_GET, parked.Answer());
  KsDeviceHandle handle;
  ASSERT_TRUE(handle.Open("filter"));

  bool answered = true;
  std::thread request([&] { answered = GetStatus(handle); });
  parked.WaitInside();
  handle.Release();
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(ks.Closes(), 0) << "closed under the request";
  EXPECT_FALSE(GetStatus(handle)) << "no request starts after the release";
  EXPECT_EQ(ks.Requests().size(), 1u);
  handle.Release();  // a second release must not take the request's count
  EXPECT_EQ(ks.Closes(), 0);

  parked.Let();
  request.join();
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
          GetStatus(handle);
        }
      });
    }
    handle.Release();
    for (std::thread& sender : senders) {
      sender.join();
    }
    EXPECT_FALSE(handle.IsOpen());
    EXPECT_EQ(ks.OpenHandles(), 0);
  }
  EXPECT_EQ(ks.Opens(), 20);
  EXPECT_EQ(ks.Closes(), 20);
}

}  // namespace
