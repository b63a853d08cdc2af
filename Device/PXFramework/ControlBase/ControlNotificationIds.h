// The ids of the notifications a control sends about its input, its value
// and its conditions (and the root window's idle tick), each spelt once here. "NID_VISIBLITY_CONDITION_CHANGE" is the
// id's established spelling.
#pragma once

namespace PX {

inline constexpr char16_t kNidMouseDown[] = u"NID_MOUSE_DOWN";
inline constexpr char16_t kNidMouseUp[] = u"NID_MOUSE_UP";
inline constexpr char16_t kNidMouseMove[] = u"NID_MOUSE_MOVE";
inline constexpr char16_t kNidLeftClick[] = u"NID_LEFT_CLICK";
inline constexpr char16_t kNidMiddleClick[] = u"NID_MIDDLE_CLICK";
inline constexpr char16_t kNidRightClick[] = u"NID_RIGHT_CLICK";
inline constexpr char16_t kNidSiblingKey[] = u"NID_SIBLING_KEY";
inline constexpr char16_t kNidValueChange[] = u"NID_VALUE_CHANGE";
inline constexpr char16_t kNidScrollOffsetChange[] = u"NID_SCROLL_OFFSET_CHANGE";
// Sent by the root window at every idle pass.
inline constexpr char16_t kNidIdle[] = u"NID_IDLE";

inline constexpr char16_t kNidConditionChange[] = u"NID_CONDITION_CHANGE";
inline constexpr char16_t kNidHasFocusConditionChange[] = u"NID_HAS_FOCUS_CONDITION_CHANGE";
inline constexpr char16_t kNidContainsFocusConditionChange[] = u"NID_CONTAINS_FOCUS_CONDITION_CHANGE";
inline constexpr char16_t kNidHoverConditionChange[] = u"NID_HOVER_CONDITION_CHANGE";
inline constexpr char16_t kNidCaptureConditionChange[] = u"NID_CAPTURE_CONDITION_CHANGE";
inline constexpr char16_t kNidLeftDragConditionChange[] = u"NID_LEFT_DRAG_CONDITION_CHANGE";
inline constexpr char16_t kNidMiddleDragConditionChange[] = u"NID_MIDDLE_DRAG_CONDITION_CHANGE";
inline constexpr char16_t kNidRightDragConditionChange[] = u"NID_RIGHT_DRAG_CONDITION_CHANGE";
inline constexpr char16_t kNidEnabledConditionChange[] = u"NID_ENABLED_CONDITION_CHANGE";
inline constexpr char16_t kNidVisibilityConditionChange[] = u"NID_VISIBLITY_CONDITION_CHANGE";

}  // namespace PX
