// The ids of the notifications the label, button, scroll bar and slider
// send and hear, each spelt once here.
#pragma once

namespace PX {

inline constexpr char16_t kNidValueChange[] = u"NID_VALUE_CHANGE";
inline constexpr char16_t kNidButtonAutoRepeat[] = u"NID_BUTTON_AUTOREPEAT";
inline constexpr char16_t kNidSimulateClick[] = u"NID_SIMULATE_CLICK";
inline constexpr char16_t kNidValueChangeCapture[] = u"NID_VALUE_CHANGE_CAPTURE";
inline constexpr char16_t kNidValueChangeKeyDown[] = u"NID_VALUE_CHANGE_KEY_DOWN";
inline constexpr char16_t kNidValueChangeKeyUp[] = u"NID_VALUE_CHANGE_KEY_UP";
// Sent by a root window after each idle pass of its queue.
inline constexpr char16_t kNidIdle[] = u"NID_IDLE";

}  // namespace PX
