// Drives a root window as a user would, through its real input dispatch, so
// that hit testing, hover, capture, focus, tooltips and double-click state
// are those of the program.
//
//   PX::FakeWindowOSServices os;
//   PX::RCPtr<PX::LRootWindow> root(new PX::LRootWindow(renderer, &os));
//   PX::InputDriver input(*root, os);
//   input.Click(PX::kMouseButtonLeft, {40, 12});        // move, press, release
//   input.Drag(PX::kMouseButtonLeft, {40, 12}, {90, 12}, 5);
//   input.Key(VK_TAB);                                  // a press, from the keyboard
//   input.Type(u"12");                                  // typed characters
//
// Like the native window, each pointer call first brings the fake window's
// pointer and buttons up to date: the pointer moves (a move event when it
// changes), a button's bit is set before its press and cleared before its
// release, so that a control asking the root window sees what it would.
// Points are client pixels; modifiers are the pointer modifier bits (Ctrl
// 0x1, Shift 0x8, Alt 0x40), which are also the low bits of the modifier
// set the key calls take.
#pragma once

#include <cstdint>

#include "Application/KeyCode.h"
#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"

namespace PX {

class InputDriver {
 public:
  InputDriver(LRootWindow& root, FakeWindowOSServices& os) : m_root(root), m_os(os) {}

  // A move to point; nothing when the pointer is already there.
  void Move(const PointT<LONG>& point, std::uint32_t modifiers = 0);
  // A move to point when it changed, then the press (or the double-click
  // press) of button.
  void Press(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  void DoubleClickPress(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  // A move to point when it changed, then the release of button.
  void Release(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  void Click(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  // Press, release, double-click press, release: what the native window
  // reports for a double click.
  void DoubleClick(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  // Press at from, steps moves in equal parts to to, release at to.
  void Drag(std::int32_t button, const PointT<LONG>& from, const PointT<LONG>& to, std::int32_t steps,
            std::uint32_t modifiers = 0);
  // A wheel step at point (a move there first when it changed): direction 0
  // towards the user, 1 away, 2 and 3 horizontal.
  void Wheel(std::int32_t direction, const PointT<LONG>& point, std::uint32_t modifiers = 0);
  // A wheel step where the pointer is.
  void Wheel(std::int32_t direction, std::uint32_t modifiers = 0) { Wheel(direction, m_os.mouse, modifiers); }

  // A virtual key's press (repeat: it was already down) and release, with a
  // modifier set (kModifierCtrl ...).
  void Key(std::uint32_t virtualKey, std::uint32_t modifiers = 0, bool repeat = false);
  void KeyUp(std::uint32_t virtualKey, std::uint32_t modifiers = 0);
  // Each character of text as a typed character.
  void Type(const char16_t* text, std::uint32_t modifiers = 0);
  // Any key code, as the native window sends it.
  void SendKey(const KeyCode& key);

 private:
  void SetButton(std::int32_t button, bool down);

  LRootWindow& m_root;
  FakeWindowOSServices& m_os;
};

}  // namespace PX
