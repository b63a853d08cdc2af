// The ids of the notifications the standard controls send and hear, each
// spelt once here.
#pragma once

#include "ControlBase/ControlNotificationIds.h"  // NID_VALUE_CHANGE, NID_IDLE

namespace PX {

inline constexpr char16_t kNidButtonAutoRepeat[] = u"NID_BUTTON_AUTOREPEAT";
inline constexpr char16_t kNidSimulateClick[] = u"NID_SIMULATE_CLICK";
inline constexpr char16_t kNidValueChangeCapture[] = u"NID_VALUE_CHANGE_CAPTURE";
inline constexpr char16_t kNidValueChangeKeyDown[] = u"NID_VALUE_CHANGE_KEY_DOWN";
inline constexpr char16_t kNidValueChangeKeyUp[] = u"NID_VALUE_CHANGE_KEY_UP";

inline constexpr char16_t kNidTextBoxTextChange[] = u"NID_TEXTBOX_TEXT_CHANGE";
inline constexpr char16_t kNidTextBoxValidating[] = u"NID_TEXTBOX_VALIDATING";
inline constexpr char16_t kNidTextBoxValidated[] = u"NID_TEXTBOX_VALIDATED";

}  // namespace PX
