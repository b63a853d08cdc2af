/*
 * Turns user gestures into dispatch calls on a root window, after bringing the fake window's
 * pointer and buttons up to date. Pointer gestures all start with Move, and the longer ones are
 * chains of Press, DoubleClickPress and Release; key calls all end in SendKey. The driver keeps no
 * state of its own: a test that writes the fake window's mouse field changes whether the next Move
 * sends anything.
 */
#include "Application/Testing/InputDriver.h"

namespace PX {

namespace {

// The pointer modifier bits of a modifier set.
constexpr std::uint32_t PointerModifiers(std::uint32_t modifiers) {
  // Key modifier sets may hold more bits; pointer events get these three only.
  return modifiers & (kModifierCtrl | kModifierShift | kModifierAlt);
}

}  // namespace

void InputDriver::Move(const PointT<LONG>& point, std::uint32_t modifiers) {
  // The fake pointer starts at (0, 0), so a first move to that point sends no event.
  if (point.x == m_os.mouse.x && point.y == m_os.mouse.y) {
    return;
  }
  // Stored before the dispatch, so that a handler asking for the pointer gets the new position.
  m_os.mouse = point;
  m_root.DispatchMouseMove(point, PointerModifiers(modifiers));
}

void InputDriver::Press(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers) {
  Move(point, modifiers);
  // Set after the move, which is therefore sent with this button still up.
  SetButton(button, true);
  m_root.DispatchMouseButton(LRootWindow::kMousePress, button, PointerModifiers(modifiers), point);
}

void InputDriver::DoubleClickPress(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers) {
  Move(point, modifiers);
  SetButton(button, true);
  m_root.DispatchMouseButton(LRootWindow::kMouseDoubleClick, button, PointerModifiers(modifiers), point);
}

void InputDriver::Release(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers) {
  Move(point, modifiers);
  // Cleared after the move, so that the way to the release point still counts as movement with the
  // button down.
  SetButton(button, false);
  m_root.DispatchMouseButton(LRootWindow::kMouseRelease, button, PointerModifiers(modifiers), point);
}

void InputDriver::Click(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers) {
  Press(button, point, modifiers);
  Release(button, point, modifiers);
}

void InputDriver::DoubleClick(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers) {
  Click(button, point, modifiers);
  DoubleClickPress(button, point, modifiers);
  Release(button, point, modifiers);
}

void InputDriver::Drag(std::int32_t button, const PointT<LONG>& from, const PointT<LONG>& to, std::int32_t steps,
                       std::uint32_t modifiers) {
  Press(button, from, modifiers);
  for (std::int32_t i = 1; i <= steps; ++i) {
    // Multiplying before dividing keeps rounding from adding up and ends exactly on the target: 40
    // to 90 in 4 steps gives 52, 65, 77, 90. With 0 steps the move inside Release covers the whole
    // way.
    Move({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps}, modifiers);
  }
  Release(button, to, modifiers);
}

void InputDriver::Wheel(std::int32_t direction, const PointT<LONG>& point, std::uint32_t modifiers) {
  Move(point, modifiers);
  m_root.DispatchMouseWheel(point, PointerModifiers(modifiers), direction);
}

void InputDriver::Key(std::uint32_t virtualKey, std::uint32_t modifiers, bool repeat) {
  SendKey(KeyCode::FromVirtualKey(virtualKey, true, repeat ? 1 : 0, modifiers));
}

void InputDriver::KeyUp(std::uint32_t virtualKey, std::uint32_t modifiers) {
  // Passes 1 where Key passes its repeat flag, because a key being released was already down.
  SendKey(KeyCode::FromVirtualKey(virtualKey, false, 1, modifiers));
}

void InputDriver::Type(const char16_t* text, std::uint32_t modifiers) {
  // Works on UTF-16 units, so a surrogate pair goes out as two characters. The text must not be
  // null and must end in a zero.
  for (; *text != 0; ++text) {
    SendKey(KeyCode::FromCharacter(*text, modifiers));
  }
}

void InputDriver::SendKey(const KeyCode& key) {
  // Made by the native window: origin 1.
  m_root.DispatchKey(LKeyParam::Create(key.code, key.sides, key.repeat, 1));
}

void InputDriver::SetButton(std::int32_t button, bool down) {
  // The button constants double as mask bits. Any other value leaves the mask alone, though the
  // caller still dispatches its event.
  if (button != kMouseButtonLeft && button != kMouseButtonMiddle && button != kMouseButtonRight) {
    return;
  }
  if (down) {
    m_os.buttons |= static_cast<std::uint32_t>(button);
  } else {
    m_os.buttons &= ~static_cast<std::uint32_t>(button);
  }
}

}  // namespace PX
