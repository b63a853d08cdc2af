// Skin trees for the control tests, written as nested records instead of
// XML: a control's class, name, layout, looks, create parameters and
// children. The window they are created in knows the framework's classes
// and "Test.Plain" (a plain LControl) for the parts that need no class.
//
//   PX::testing::ControlsWindow window;
//   auto knob = window.Create(PX::testing::SkinNode(u"Framework.Knob", u"knob", PX::PlaceAt(10, 10, 64, 64))
//                                 .Looks(64)
//                                 .Param(u"RADIAL_GESTURE_START_ANGLE", u"225"));
//   window.Tick(20);                     // the clock moves, idle work runs
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Application/Testing/InputDriver.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlFactory.h"

namespace PX::testing {

struct SkinNode {
  SkinNode(const WString& controlClass, const WString& name, const LayoutSetup& layout = nullptr)
      : controlClass(controlClass), name(name), layout(layout) {}
  // A "Test.Plain" control.
  SkinNode(const WString& name, const LayoutSetup& layout) : SkinNode(u"Test.Plain", name, layout) {}

  SkinNode& Looks(std::uint32_t count, std::vector<std::uint32_t> missing = {}) {
    looks = count;
    missingLooks = std::move(missing);
    return *this;
  }
  SkinNode& Param(const WString& key, const WString& value) {
    params.emplace_back(key, value);
    return *this;
  }
  SkinNode& Child(const SkinNode& child) {
    children.push_back(child);
    return *this;
  }

  WString controlClass;
  WString name;
  LayoutSetup layout;
  // Flat looks; the indexes in missingLooks stay empty.
  std::uint32_t looks = 1;
  std::vector<std::uint32_t> missingLooks;
  std::vector<std::pair<WString, WString>> params;
  std::vector<SkinNode> children;
};

// The descriptor tree of node.
RCPtr<LControlDescriptor> BuildDescriptor(const SkinNode& node, LControlDescriptor* parent = nullptr);

// count flat looks, with null entries at missing.
RCPtr<LLookList> FlatLooks(std::uint32_t count, const std::vector<std::uint32_t>& missing = {});

// A 400 x 300 test window whose factory has the framework's classes and
// "Test.Plain", with an input driver.
struct ControlsWindow : TestWindow {
  explicit ControlsWindow(std::int32_t width = 400, std::int32_t height = 300);
  ~ControlsWindow();

  // The control of node under parent (the content control when null).
  RCPtr<LControl> Create(const SkinNode& node, const RCPtr<LControl>& parent = nullptr);
  // Moves the clock by ms and runs one idle pass.
  void Tick(std::uint32_t ms);

  InputDriver input{*root, os};
};

// Records the ids a control sends, as "ID" without the "NID_" prefix, and
// keeps the payloads.
class Recorder : public LNotificationClient {
 public:
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;
  void Listen(const RCPtr<LControl>& control, std::initializer_list<const char16_t*> ids);
  // The ids heard since the last Take, separated by blanks.
  std::string Take();

  std::vector<std::string> heard;
  std::vector<RCPtr<LRefCountedObject>> payloads;
};

}  // namespace PX::testing
