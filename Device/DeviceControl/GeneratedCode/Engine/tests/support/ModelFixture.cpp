/*
 * Drives the device model in tests by moving a virtual clock by hand and pumping the notification
 * centre on the test's own thread. SetUp subscribes a listener that appends what it receives to a
 * list, which the lookup helpers then search. Waits for the model's threads are bounded in real
 * time, because the virtual clock stands still until a test or the pacer moves it.
 */
#include "ModelFixture.h"

#include <atomic>
#include <thread>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "Notification/NotificationCenterManager.h"

namespace ModelTest {

namespace {

constexpr const char16_t* kIds[] = {u"NID_DEVICE_CONNECTION_STATE_CHANGE", u"NID_REMOTE_DEVICE_LIST_CHANGE",
                                    u"NID_PARAM_MODULE_STATE_CHANGE"};

}  // namespace

PX::Variant Int32(std::int32_t value) {
  PX::Variant v;
  v.SetInt32(value);
  return v;
}

PX::Variant Double(double value) {
  PX::Variant v;
  v.SetDouble(value);
  return v;
}

PX::Variant Bool(bool value) {
  PX::Variant v;
  v.SetBool(value);
  return v;
}

// Tries the two holder types in turn; a null payload fails both casts and so also gives -1.
std::int64_t Posted::Number() const {
  using State = PX::LRootModuleEngine::DeviceConnectionState;
  if (auto* state = dynamic_cast<const PX::LHolder<State>*>(payload.Get())) return state->GetValue();
  if (auto* count = dynamic_cast<const PX::LHolder<unsigned int>*>(payload.Get())) return count->GetValue();
  return -1;
}

PX::PXRESULT Listener::ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>&,
                                       const PX::RCPtr<PX::LNotification>& notification) {
  const char16_t* id = notification->GetID();
  posted.push_back({id != nullptr ? std::u16string(id) : std::u16string(), notification->GetParameter()});
  return 0;
}

void ModelTest::SetUp() {
  ServiceTest::SetUp();
  Drain();  // what an earlier test left in the process's centre
  listener = PX::RCPtr<Listener>(new Listener);
  const PX::RCPtr<PX::LNotificationDistributor> center(PX::GetApplicationNotificationCenter());
  for (const char16_t* id : kIds) listener->Subscribe(center, id);
  // The test paces the clock; the model's threads wait on it.
  Clock::SetAutoAdvance(false);
}

void ModelTest::TearDown() {
  // The engine goes first, so that the drain after it also takes out what its shutdown posted;
  // otherwise that would wait for the next test.
  StopEngine();
  Drain();
  listener->UnsubscribeAll();
  listener = nullptr;
  ServiceTest::TearDown();
}

void ModelTest::StartEngine() {
  engine = PX::RCPtr<PX::LRootModuleEngine>(new PX::LRootModuleEngine);
  ASSERT_EQ(engine->Initialize(0), 0);
}

void ReleaseEngine(PX::RCPtr<PX::LRootModuleEngine>& engine) {
  // The release polls for the engine thread's end in 1 ms sleeps of the
  // clock. A pacer moves the clock to each sleeper's wake-up, slowly enough
  // in real time that the engine thread's calls to the service (real time)
  // end long before the polls give up.
  std::atomic<bool> released{false};
  std::thread pacer([&] {
    while (!released) {
      const Clock::Time due = Clock::NextSleeperWakeUp();
      if (due != Clock::kNever) Clock::AdvanceTo(due);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Dropping the reference runs the release on this thread, so the pacer must already be running,
  // and released may be set only afterwards.
  engine = nullptr;
  released = true;
  pacer.join();
}

void ModelTest::StopEngine() { ReleaseEngine(engine); }

void ModelTest::Drain() { PX::LNotificationCenterManager::GetInstance()->ProcessAll(false); }

bool ModelTest::DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Drain();
    // Tested after a drain and before the deadline, so even a zero limit gets one full try.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ModelTest::WaitForSleeper() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Clock::NextSleeperWakeUp() == Clock::kNever) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::int64_t ModelTest::StepClock() {
  if (!WaitForSleeper()) return -1;
  // Both times are read before the clock moves: from 100 ms to a wake-up at 350 ms this returns
  // 250. A sleep under 1 ms gives 0.
  const Clock::Time now = Clock::Now();
  const Clock::Time due = Clock::NextSleeperWakeUp();
  Clock::AdvanceTo(due);
  return (due - now) / Clock::kMillisecond;
}

// Walks from oldest to newest and overwrites, so the latest entry wins: a pair (6, 1) followed by
// a list with (6, 2) gives 2. List entries that fail to read are skipped.
PX::Variant LastPosted(const std::vector<Posted>& posted, std::int32_t id) {
  PX::Variant last;
  for (const Posted& p : posted) {
    if (const PX::ParamPair* pair = p.Pair()) {
      if (pair->key.id == id) last = pair->value;
    } else if (const auto* list = p.List()) {
      for (std::uint32_t i = 0; i < list->GetArrayCount(); ++i) {
        PX::Variant value, qualifier;
        std::int32_t entryId = -1;
        if (list->GetParamValue(i, value, entryId, qualifier) == 0 && entryId == id) last = value;
      }
    }
  }
  return last;
}

PX::Variant ModelTest::LastPosted(std::int32_t id) const {
  // The leading :: is needed: in here, plain LastPosted finds this member and ModelTest names the
  // class, not the namespace.
  return ::ModelTest::LastPosted(listener->posted, id);
}

std::size_t ModelTest::CountOf(const char16_t* id) const {
  std::size_t count = 0;
  for (const Posted& p : listener->posted) count += p.id == id;
  return count;
}

}  // namespace ModelTest
