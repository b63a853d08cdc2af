/*
 * Builds each payload on the heap or in its class's pool and hands it back already held by a
 * counted reference. A plain new picks the storage: a class that declares its own operator new
 * draws from its own pool, even when its base has one too, and LKeyParam goes to the ordinary
 * heap.
 */
#include "Notification/NotificationParams.h"

namespace PX {

RCPtr<LValueParam> LValueParam::Create(double position, double value) {
  return RCPtr<LValueParam>(new LValueParam(position, value));
}

RCPtr<LConditionsParam> LConditionsParam::Create(std::uint32_t previous, std::uint32_t conditions,
                                                 const std::uint64_t (&snapshot)[2]) {
  // The constructor copies both snapshot words, so the caller's array may change or go away
  // afterwards.
  return RCPtr<LConditionsParam>(new LConditionsParam(previous, conditions, snapshot));
}

RCPtr<LPointWithModifiersParam> LPointWithModifiersParam::Create(const PointT<LONG>& point, std::uint32_t modifiers) {
  return RCPtr<LPointWithModifiersParam>(new LPointWithModifiersParam(point, modifiers));
}

RCPtr<LMouseButtonParam> LMouseButtonParam::Create(std::int32_t button, const PointT<LONG>& point,
                                                   std::uint32_t modifiers, std::int32_t doubleClick,
                                                   std::int32_t buttons) {
  return RCPtr<LMouseButtonParam>(new LMouseButtonParam(button, point, modifiers, doubleClick, buttons));
}

RCPtr<LMouseWheelParam> LMouseWheelParam::Create(const PointT<LONG>& point, std::uint32_t modifiers,
                                                 std::int32_t delta) {
  return RCPtr<LMouseWheelParam>(new LMouseWheelParam(point, modifiers, delta));
}

RCPtr<LKeyParam> LKeyParam::Create(std::uint32_t code, std::uint32_t sides, std::uint32_t repeat,
                                   std::uint32_t origin) {
  // The braces form a temporary array that the constructor copies, so their order fixes the
  // meaning of each slot: Create(65, 0, 1, 1) gives key[0] = 65, key[2] = 1 for repeat and key[3]
  // = 1 for origin.
  return RCPtr<LKeyParam>(new LKeyParam({code, sides, repeat, origin}));
}

RCPtr<LMenuActivationParam> LMenuActivationParam::Create(const RCPtr<LTaggableObject>& menu, std::int32_t index) {
  return RCPtr<LMenuActivationParam>(new LMenuActivationParam(menu, index));
}

}  // namespace PX
