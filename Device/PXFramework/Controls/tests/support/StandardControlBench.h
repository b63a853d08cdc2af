// A bench for the standard-control tests: a factory with the framework's
// classes and a skin of flat, numbered looks, a window with its real input
// routing, a manual clock, and a recorder of notifications.
//
//   StandardControlBench bench(R"(<SubControl Class="Framework.Button" Name="ok" ...>
//                                   <Skin Name="ok" LookList="button14"/></SubControl>)");
//   RCPtr<LButton> ok = bench.Create<LButton>(u"ok");      // under the window's content
//   auto log = NotificationLog::Listen(ok, {u"NID_LEFT_CLICK"});
//   bench.input.Click(kMouseButtonLeft, {20, 15});
//   bench.Tick(100);                                        // 100 ms later, one idle pass
//
// The skin's look lists: "button14" (14 looks), "track3" and "channel3" (3
// looks), "plain1" (1 look), "text1" (1 look with a text area inset by 4 px
// on each side), "bare1" (a look without text properties). Look n of every
// list is filled with kLookColours[n].
//
// Text measures 10 px per character (the recording renderer's metrics).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Notification/NotificationClient.h"

namespace PX::testing {

inline constexpr std::uint32_t kLookColours[14] = {
    0xFF404850, 0xFF506070, 0xFF2060C0, 0xFF405060, 0xFF607890, 0xFF3070E0, 0xFF808080,
    0xFF8C6020, 0xFFA07830, 0xFFD09020, 0xFF906828, 0xFFB08840, 0xFFE0A030, 0xFFA0A0A0,
};

class StandardControlBench {
 public:
  // skinControls: the SubControl elements of the skin; strings: StringTable
  // elements of the application's string tables (may be empty).
  explicit StandardControlBench(const std::string& skinControls, const std::string& strings = "",
                                std::int32_t width = 320, std::int32_t height = 200);
  ~StandardControlBench();
  StandardControlBench(const StandardControlBench&) = delete;
  StandardControlBench& operator=(const StandardControlBench&) = delete;

  // The skin's top-level control of that name, created under the window's
  // content; null when it is missing or of another class.
  template <class T>
  RCPtr<T> Create(const WString& name) {
    RCPtr<LControl> control = CreateControl(name);
    return RCPtr<T>(dynamic_cast<T*>(control.Get()));
  }
  RCPtr<LControl> CreateControl(const WString& name);

  // Moves the clock on and runs one idle pass of the window.
  void Tick(std::uint32_t milliseconds);
  double Now() const;

  // Draws the control alone into a picture of its size, writes it into the
  // tests' output as <name>.png and returns the picture (ARGB rows).
  std::vector<std::uint32_t> Picture(LControl& control, const std::string& name);

  RCPtr<LControlFactory> factory;
  TestWindow* window = nullptr;
  InputDriver* input = nullptr;
};

// Records notifications of one source, one line each: the id, then the
// payload (a value change's position with 4 decimals, a bool holder, a key
// code in hex, nothing without a payload).
class NotificationLog : public LNotificationClient {
 public:
  // A new log listening to source (held by reference count, as every receiver).
  static RCPtr<NotificationLog> Listen(const RCPtr<LControl>& source, std::initializer_list<const char16_t*> ids);
  NotificationLog(const RCPtr<LNotificationDistributor>& source, std::initializer_list<const char16_t*> ids);
  ~NotificationLog() override;
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  // The lines since the last Take, joined by "; ".
  std::string Take();
  std::size_t Count() const { return m_lines.size(); }
  // A callback run after each record (an owner reacting).
  std::function<void(const std::string&)> onRecord;

 private:
  std::vector<std::string> m_lines;
};

}  // namespace PX::testing
