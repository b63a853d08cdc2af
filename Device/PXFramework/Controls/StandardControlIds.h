// The ids of the notifications the label, button, scroll bar and slider
// send and hear, each spelt once here.
#pragma once

#include "ControlBase/ControlNotificationIds.h"  // NID_VALUE_CHANGE, NID_IDLE

namespace PX {

inline constexpr char16_t kNidButtonAutoRepeat[] = u"NID_BUTTON_AUTOREPEAT";
inline constexpr char16_t kNidSimulateClick[] = u"NID_SIMULATE_CLICK";
inline constexpr char16_t kNidValueChangeCapture[] = u"NID_VALUE_CHANGE_CAPTURE";
inline constexpr char16_t kNidValueChangeKeyDown[] = u"NID_VALUE_CHANGE_KEY_DOWN";
inline constexpr char16_t kNidValueChangeKeyUp[] = u"NID_VALUE_CHANGE_KEY_UP";

}  // namespace PX
