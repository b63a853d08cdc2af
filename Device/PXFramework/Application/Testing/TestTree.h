// Building blocks for tests of control trees: plain controls made from a
// layout and a flat look without a skin document, a whole window (test
// application, fake native window, recording renderer and root window),
// and a checker of the tree's invariants to run after every step.
//
//   PX::TestWindow window;                          // 320 x 200, active
//   auto panel = PX::MakeControl(window.content, u"panel", PX::PlaceAt(10, 10, 100, 50));
//   window.Paint();                                 // the dirty region, drawn
//   EXPECT_EQ(PX::CheckTree(*window.content), "");
#pragma once

#include <functional>
#include <string>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "ControlBase/Control.h"
#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {

using LayoutSetup = std::function<void(LLayoutDescriptor&)>;

// Absolute position and size.
LayoutSetup PlaceAt(double x, double y, double width, double height);

// One look whose client part is a flat colour inset by frame on each side.
RCPtr<LLookList> FlatLookList(std::uint32_t argb, int frame = 0);

// A control of class "Test.Plain" under parent (null: top level) with its
// own descriptor, the layout setUp made and the looks.
RCPtr<LControl> MakeControl(const RCPtr<LControl>& parent, const WString& name, const LayoutSetup& setUp = nullptr,
                            const RCPtr<LLookList>& looks = FlatLookList(0xFF808080),
                            const RCPtr<LStringTable>& strings = nullptr);

// The creation protocol for any class, building a plain LControl: what the
// tests register for classes they stand in for.
RCPtr<LControl> CreatePlainControl(const RCPtr<LControl>& parent, const RCPtr<LControlDescriptor>& descriptor);

// Registers CreatePlainControl for every class the factory's skins name
// that has no create function yet; the number registered.
std::int32_t StandInForUnknownClasses(LControlFactory& factory);

// Violations of the tree's invariants below and including root, one per
// line; empty when there is none: every child's parent is the control
// listing it, sibling names differ, every count of unclipped descendants
// is what a recount finds, a focus holder is in the window's tree.
std::string CheckTree(const LControl& root);

// A window for tests: the application (with a 9-point default font), a
// fake native window, a recording renderer with one context and a root
// window holding a plain content control of the client size.
struct TestWindow {
  explicit TestWindow(const RCPtr<LControlFactory>& factory = nullptr, std::int32_t width = 320,
                      std::int32_t height = 200);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Takes the dirty region and paints it in one frame; the renderer keeps
  // the calls.
  void Paint();

  RCPtr<LControlFactory> factory;
  RCPtr<TestFrameworkApp> app;
  FakeWindowOSServices os;
  RCPtr<LRecordingRenderer> renderer;
  RCPtr<LRenderContextInfo> context;
  RCPtr<LRootWindow> root;
  RCPtr<LControl> content;
};

}  // namespace PX
