// The device model against the device service with the in-memory device, on
// the machine's virtual clock: records what the model posts to the
// application's notification centre and steps the engine thread's waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Notification/NotificationClient.h"
#include "ParlinkFixture.h"
#include "RootModuleEngine.h"

namespace ModelTest {

// One notification as the UI thread receives it.
struct Posted {
  std::u16string id;
  PX::RCPtr<PX::LRefCountedObject> payload;

  // The pair of a single value, or null.
  const PX::ParamPair* Pair() const { return dynamic_cast<const PX::ParamPair*>(payload.Get()); }
  // The list of several values, or null.
  const PX::LWrapper<PX::ParamValues>* List() const {
    return dynamic_cast<const PX::LWrapper<PX::ParamValues>*>(payload.Get());
  }
  // The number in a connection state or device count holder (-1 if none).
  std::int64_t Number() const;
};

// Subscribed to the application's centre for the model's notifications.
class Listener : public PX::LNotificationClient {
 public:
  PX::PXRESULT ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>& source,
                               const PX::RCPtr<PX::LNotification>& notification) override;
  std::vector<Posted> posted;
};

class ModelTest : public ParlinkTest::ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Drains the application's centre (as the UI thread at idle) until
  // `done` holds, waiting in real time up to a bound for the model's
  // threads; false when it never held.
  bool DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Drains what is queued now.
  void Drain();
  // Waits until a thread sleeps on the clock, then moves the clock to its
  // wake-up; the sleep's length, or -1 when nobody slept in time.
  std::int64_t StepClock();
  // Waits until a thread sleeps on the clock; false when none did in time.
  bool WaitForSleeper();

  // The value that the last pair or list posted for id carried; empty when
  // none was posted.
  PX::Variant LastPosted(std::int32_t id) const;
  std::size_t CountOf(const char16_t* id) const;
  // Makes an engine and initialises it.
  void StartEngine();
  // Releases the engine (its thread stops on the way).
  void StopEngine();

  PX::RCPtr<Listener> listener;
  PX::RCPtr<PX::LRootModuleEngine> engine;
};

// The value that the last pair or list in `posted` carried for id; empty
// when none did.
PX::Variant LastPosted(const std::vector<Posted>& posted, std::int32_t id);
// Releases the engine (its thread stops on the way) while a pacer moves the
// machine's virtual clock to each sleeper's wake-up.
void ReleaseEngine(PX::RCPtr<PX::LRootModuleEngine>& engine);

PX::Variant Int32(std::int32_t value);
PX::Variant Double(double value);
PX::Variant Bool(bool value);

}  // namespace ModelTest
