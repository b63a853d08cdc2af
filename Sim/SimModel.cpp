// The device model run of tessaro-sim. See SimModel.h.
#include "SimModel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "DeviceParameters.h"
#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationClient.h"
#include "RootModuleEngine.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "SimService.h"

namespace {

constexpr const char16_t* kConnection = u"NID_DEVICE_CONNECTION_STATE_CHANGE";
constexpr const char16_t* kDeviceList = u"NID_REMOTE_DEVICE_LIST_CHANGE";
constexpr const char16_t* kValues = u"NID_PARAM_MODULE_STATE_CHANGE";

// How long (real time) the run waits for the model's threads at each step.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr std::int32_t kNewBufferSize = 256;

std::string NameOf(std::int32_t id) {
  const DeviceParam* param = FindDeviceParam(id);
  return param != nullptr ? param->name : "parameter " + std::to_string(id);
}

std::string Text(const PX::Variant& value) {
  switch (value.GetType()) {
    case PX::Variant::kEmpty:
      return "(none)";
    case PX::Variant::kBool:
      return value.GetBool() ? "yes" : "no";
    case PX::Variant::kInt32:
      return std::to_string(value.GetInt32());
    case PX::Variant::kDouble: {
      char text[32];
      std::snprintf(text, sizeof(text), "%g", value.GetDouble());
      return text;
    }
    case PX::Variant::kString:
      return std::string("\"") + value.GetString() + "\"";
    case PX::Variant::kPackedList: {
      std::string text = "[";
      for (std::uint32_t i = 0; i < value.GetArrayCount(); ++i) {
        PX::Variant item;
        // Nested lists are handled by the recursion; two rates print as [44100, 48000].
        value.GetArrayItem(i, item);
        text += (i == 0 ? "" : ", ") + Text(item);
      }
      return text + "]";
    }
    default: {
      // Latencies: two int32 of frames.
      std::uint32_t size = 0;
      const void* data = value.GetData(size);
      // Copied out below because the data need not be aligned for int32. Words 64 and 128 print as
      // "64, 128"; a value of another size prints as its byte count.
      if (size == 8 && data != nullptr) {
        std::int32_t words[2];
        std::memcpy(words, data, sizeof(words));
        return std::to_string(words[0]) + ", " + std::to_string(words[1]);
      }
      return std::to_string(size) + " bytes";
    }
  }
}

// Hears what the model posts to the application's centre, as the panel's
// user interface would, and prints each change of its view.
class ModelView : public PX::LNotificationClient {
 public:
  explicit ModelView(std::FILE* out) : out_(out) {}

  // Picks the payload's type by the notification's id and checks it with dynamic_cast, so an
  // unexpected payload is ignored. There is no lock on view_ or connected: delivery has to happen
  // on the thread that reads them, as with the ProcessAll call in RunUntil.
  PX::PXRESULT ReceiveNotification(const PX::RCPtr<PX::LNotificationDistributor>&,
                                   const PX::RCPtr<PX::LNotification>& notification) override {
    const char16_t* id = notification->GetID();
    const PX::RCPtr<PX::LRefCountedObject> payload = notification->GetParameter();
    if (id == nullptr) return 0;
    if (std::u16string(id) == kConnection) {
      using State = PX::LRootModuleEngine::DeviceConnectionState;
      if (auto* state = dynamic_cast<const PX::LHolder<State>*>(payload.Get())) {
        connected = state->GetValue() == PX::LRootModuleEngine::kConnected;
        std::fprintf(out_, "    model: %s\n", connected ? "connected" : "not connected");
      }
    } else if (std::u16string(id) == kDeviceList) {
      if (auto* count = dynamic_cast<const PX::LHolder<unsigned int>*>(payload.Get())) {
        std::fprintf(out_, "    model: %u device(s) found\n", count->GetValue());
      }
    } else if (std::u16string(id) == kValues) {
      if (auto* pair = dynamic_cast<const PX::ParamPair*>(payload.Get())) {
        Show(pair->key.id, pair->value);
      } else if (auto* list = dynamic_cast<const PX::LWrapper<PX::ParamValues>*>(payload.Get())) {
        // The first list is counted but kept out of view_. RunModel waits for values to turn up
        // there, and defaults could end that wait before the device answered. Later lists are
        // stored entry by entry, and entries that GetParamValue fails on are skipped.
        if (!announced_) {
          // The model's defaults, before any device answered.
          std::fprintf(out_, "    model: %u defaults announced\n", list->GetArrayCount());
          announced_ = true;
          return 0;
        }
        for (std::uint32_t i = 0; i < list->GetArrayCount(); ++i) {
          PX::Variant value, qualifier;
          std::int32_t entry = 0;
          if (list->GetParamValue(i, value, entry, qualifier) == 0) Show(entry, value);
        }
      }
    }
    return 0;
  }

  // An id not yet heard of gives a default Variant, so callers can test its type without asking
  // first whether it is there.
  PX::Variant Value(std::int32_t id) const {
    auto it = view_.find(id);
    return it != view_.end() ? it->second : PX::Variant();
  }

  bool connected = false;

 private:
  void Show(std::int32_t id, const PX::Variant& value) {
    view_[id] = value;
    std::fprintf(out_, "    model: %s = %s\n", NameOf(id).c_str(), Text(value).c_str());
  }

  std::FILE* out_;
  bool announced_ = false;
  std::map<std::int32_t, PX::Variant> view_;
};

// Delivers the model's notifications (as the user interface thread does at
// idle) while the machine's time goes on, until `done` holds; false when it
// never did.
bool RunUntil(SimMachine& machine, const std::function<bool()>& done) {
  // The deadline is real time even on a virtual machine clock. The condition is tested after
  // delivery and before the deadline, so one met on the last pass still counts. A pass sleeps at
  // least 1 ms, which limits 10 seconds to about 10,000 passes, or 100 seconds of virtual time.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    PX::LNotificationCenterManager::GetInstance()->ProcessAll(false);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    machine.Wait(10 * Clock::kMillisecond);
    // A real sleep: the model's threads need processor time, which advancing a virtual clock does
    // not give them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Lets the engine go. Its release waits for the engine thread in short
// sleeps of the machine clock: on virtual time a pacer moves the clock to
// each sleeper's wake-up meanwhile.
void Release(PX::RCPtr<PX::LRootModuleEngine>& engine, bool realTime) {
  std::atomic<bool> released{false};
  std::thread pacer([&] {
    while (!realTime && !released) {
      // With an engine thread asleep until T, the clock jumps to T and the thread goes on; kNever
      // means nobody is asleep, and the pacer looks again 50 microseconds later. On real time the
      // loop ends at once.
      const Clock::Time due = Clock::NextSleeperWakeUp();
      if (due != Clock::kNever) Clock::AdvanceTo(due);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  engine = nullptr;
  released = true;
  pacer.join();
}

}  // namespace

int RunModel(std::FILE* out, bool realTime) {
  SimMachine machine(realTime);
  SimDriver driver(machine);
  std::fprintf(out, "\nDevice model (%s time): the control panel's model, through libParlink.so and the device\n"
                    "service, on the loaded driver's control filter\n",
               realTime ? "real" : "virtual");
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  // On virtual time this run paces the clock; the model's threads wait on it.
  const bool autoAdvance = Clock::AutoAdvance();
  Clock::SetAutoAdvance(false);
  int result = 1;
  {
    // In a block of its own, so that the service is gone before the clock setting returns and
    // before the driver unloads.
    SimService service;
    if (!service.Started()) {
      std::fprintf(out, "  the service did not start\n");
    } else {
      const PX::RCPtr<ModelView> view(new ModelView(out));
      const PX::RCPtr<PX::LNotificationDistributor> center(PX::GetApplicationNotificationCenter());
      // Subscribed before the engine exists, so its first notifications are not missed.
      for (const char16_t* id : {kConnection, kDeviceList, kValues}) view->Subscribe(center, id);

      std::fprintf(out, "  the model starts\n");
      PX::RCPtr<PX::LRootModuleEngine> engine(new PX::LRootModuleEngine);
      const bool connected =
          engine->Initialize(0) == 0 && RunUntil(machine, [&] {
            return view->connected && view->Value(0).GetType() == PX::Variant::kString &&
                   view->Value(kBufferSizeId).GetType() == PX::Variant::kInt32;
          });
      if (!connected) {
        std::fprintf(out, "  the model did not connect\n");
      } else {
        std::fprintf(out, "  buffer size set to %d through the model\n", kNewBufferSize);
        PX::Variant frames;
        frames.SetInt32(kNewBufferSize);
        const std::int32_t set = engine->SetParamValue(PX::ParamDescriptor(kBufferSizeId), frames);
        PX::Variant driverFrames;
        // The change has to show in two places: in the view, as the model's notification, and in
        // the driver, read through the service. Both must be 256. The read is made only once the
        // view agrees, and driverFrames is printed only when taken holds.
        const bool taken = set == 0 && RunUntil(machine, [&] {
                             return view->Value(kBufferSizeId) == frames &&
                                    service.Device().GetValue(PX::ParamDescriptor(kBufferSizeId), driverFrames) == 0 &&
                                    driverFrames == frames;
                           });
        std::fprintf(out, "    driver: buffer size = %s (read back through the control filter)\n",
                     taken ? Text(driverFrames).c_str() : "not taken");

        std::fprintf(out, "  rate query through the model\n");
        PX::Variant rate, rates;
        // If the first query fails the second is not made, and rates is printed still unset.
        const bool answered = engine->GetParamValue(PX::ParamDescriptor(kSampleRateId), rate) == 0 &&
                              engine->GetParamValue(PX::ParamDescriptor(kSampleRateListId), rates) == 0;
        std::fprintf(out, "    model: sample rate %s Hz, rates %s\n", Text(rate).c_str(), Text(rates).c_str());
        result = taken && answered ? 0 : 1;
      }
      // Runs also when the model did not connect. The engine goes first, then what it posted on
      // its way out is delivered, then the view unsubscribes; the service lives until the block
      // ends.
      Release(engine, realTime);
      PX::LNotificationCenterManager::GetInstance()->ProcessAll(false);
      view->UnsubscribeAll();
    }
  }
  Clock::SetAutoAdvance(autoAdvance);
  return result;
}
