// The payloads that notifications carry, and that controls receive as the
// data of their input handlers.
//
// A receiver casts the notification's parameter to the class its id carries:
//
//   RCPtr<LValueParam> value(n->GetParameter());     // null when it is not one
//   if (value) Apply(value->position);
//
// Pooled classes. LValueParam, LConditionsParam, LPointWithModifiersParam,
// LMouseButtonParam, LMouseWheelParam and LMenuActivationParam take their
// storage from a pool of their own (ReuseAllocator<X, 4>, no lock): a released
// one is reused by the next creation of its class, last released first. A
// derived class without a pool of its own (LItemConditionsParam) is larger
// than the pooled size and is served by the heap.
//
// Threads: payloads are created, filled and read on the UI thread; the pools
// take no lock.
//
// Fields that receivers answer through (LSiblingKeyParam::result,
// LTextValidationParams::text and valid, LCancelArgs::cancel) are written by
// receivers during a synchronous delivery and read by the sender right after.
// References to controls and menus are held as LTaggableObject, the base that
// every control and menu descriptor has; a receiver casts them to its class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/ReuseAllocator.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// The process-wide pool of a pooled payload class; built on first use,
// whatever the order of static initialisation, and freed at exit once every
// block has come back.
template <class T>
class PayloadPool {
 public:
  using Allocator = ReuseAllocator<T, 4>;
  static Allocator& Get();
  static void* Allocate(std::size_t size) { return Get().Allocate(size); }
  static void Free(void* object) { Get().Free(object); }

 private:
  struct State {
    alignas(Allocator) unsigned char storage[sizeof(Allocator)];
    bool built;
    bool registered;
  };
  static State& Storage() {
    static State state;  // trivially destructible: never torn down by the runtime
    return state;
  }
  static void ReleaseAtExit();
};

// Declares the pool and the class-specific allocation of a pooled class.
#define PX_POOLED_PAYLOAD(CLASS)                                                   \
 public:                                                                          \
  static void* operator new(std::size_t size) { return PayloadPool<CLASS>::Allocate(size); } \
  static void operator delete(void* p) { PayloadPool<CLASS>::Free(p); }          \
  static typename PayloadPool<CLASS>::Allocator& Pool() { return PayloadPool<CLASS>::Get(); }

// A control's value change ("NID_VALUE_CHANGE").
class LValueParam : public virtual LRefCountedObject {
  PX_POOLED_PAYLOAD(LValueParam)
 public:
  static RCPtr<LValueParam> Create(double position, double value);
  LValueParam(double position, double value) : position(position), value(value) {}

  double position;  // normalised to 0..1
  double value;     // in the control's own range
};

// A change of a control's condition bits (focus, hover, capture, drag,
// enabled, visible): "NID_CONDITION_CHANGE" and the per-group ids. Each control
// keeps one and updates it in place.
class LConditionsParam : public virtual LRefCountedObject {
  PX_POOLED_PAYLOAD(LConditionsParam)
 public:
  static RCPtr<LConditionsParam> Create(std::uint32_t previous, std::uint32_t conditions,
                                        const std::uint64_t (&snapshot)[2]);
  LConditionsParam(std::uint32_t previous, std::uint32_t conditions, const std::uint64_t (&snapshot)[2])
      : previous(previous), conditions(conditions), snapshot{snapshot[0], snapshot[1]} {}

  std::uint32_t previous;
  std::uint32_t conditions;
  // Copied from the control when the conditions change; carried unchanged.
  std::uint64_t snapshot[2];
};

// The same for one item of a list. Not pooled.
class LItemConditionsParam : public LConditionsParam {
 public:
  LItemConditionsParam(std::uint32_t previous, std::uint32_t conditions, const std::uint64_t (&snapshot)[2],
                       std::int32_t itemIndex, std::int32_t value1, std::int32_t value2)
      : LConditionsParam(previous, conditions, snapshot), itemIndex(itemIndex), value1(value1), value2(value2) {}

  std::int32_t itemIndex;
  // Filled in by the list box for the item.
  std::int32_t value1;
  std::int32_t value2;
};

class LPointParam : public virtual LRefCountedObject {
 public:
  explicit LPointParam(const PointT<LONG>& point) : x(point.x), y(point.y) {}

  // In the receiving control's coordinates.
  std::int32_t x;
  std::int32_t y;
};

// "NID_MOUSE_MOVE".
class LPointWithModifiersParam : public LPointParam {
  PX_POOLED_PAYLOAD(LPointWithModifiersParam)
 public:
  static RCPtr<LPointWithModifiersParam> Create(const PointT<LONG>& point, std::uint32_t modifiers);
  LPointWithModifiersParam(const PointT<LONG>& point, std::uint32_t modifiers)
      : LPointParam(point), modifiers(modifiers) {}

  std::uint32_t modifiers;  // modifier keys held
};

// Mouse button bits of LMouseButtonParam.
inline constexpr std::int32_t kMouseButtonLeft = 1;
inline constexpr std::int32_t kMouseButtonMiddle = 2;
inline constexpr std::int32_t kMouseButtonRight = 4;

// "NID_MOUSE_DOWN", "NID_MOUSE_UP" and the click ids.
class LMouseButtonParam : public LPointWithModifiersParam {
  PX_POOLED_PAYLOAD(LMouseButtonParam)
 public:
  static RCPtr<LMouseButtonParam> Create(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers,
                                         std::int32_t doubleClick, std::int32_t buttons);
  LMouseButtonParam(std::int32_t button, const PointT<LONG>& point, std::uint32_t modifiers, std::int32_t doubleClick,
                    std::int32_t buttons)
      : LPointWithModifiersParam(point, modifiers), button(button), doubleClick(doubleClick), buttons(buttons) {}

  std::int32_t button;       // 1 left, 2 middle, 4 right
  std::int32_t doubleClick;  // 1 for a double-click press and the release after it
  std::int32_t buttons;      // every button held at the time (same bits)
};

// Passed to the wheel handlers.
class LMouseWheelParam : public LPointWithModifiersParam {
  PX_POOLED_PAYLOAD(LMouseWheelParam)
 public:
  static RCPtr<LMouseWheelParam> Create(const PointT<LONG>& point, std::uint32_t modifiers, std::int32_t delta);
  LMouseWheelParam(const PointT<LONG>& point, std::uint32_t modifiers, std::int32_t delta)
      : LPointWithModifiersParam(point, modifiers), delta(delta) {}

  std::int32_t delta;  // as the root window passes it on
};

// A key event for the controls' key handlers. Not pooled.
class LKeyParam : public virtual LRefCountedObject {
 public:
  // The key code's word, sides and repeat byte, and the origin: 1 for a key
  // of the native window, 0 for one a control derives from another.
  static RCPtr<LKeyParam> Create(std::uint32_t code, std::uint32_t sides, std::uint32_t repeat, std::uint32_t origin);
  explicit LKeyParam(const std::uint32_t (&key)[4]) : key{key[0], key[1], key[2], key[3]} {}

  std::uint32_t key[4];  // code word, sides, repeat, origin
  // The controls the key has been routed through; the key routing extends it.
  std::vector<RCPtr<LTaggableObject>> route;
};

// "NID_SIBLING_KEY": a control offers a key to its siblings.
class LSiblingKeyParam : public virtual LRefCountedObject {
 public:
  LSiblingKeyParam(const std::uint32_t (&key)[3], const RCPtr<LTaggableObject>& origin)
      : key{key[0], key[1], key[2]}, origin(origin) {}

  std::uint32_t key[3];
  RCPtr<LTaggableObject> origin;  // the offering control
  std::int32_t result = -1;       // a receiver that handles the key sets 0
};

// An item event of a list.
class LIndexedDataParam : public virtual LRefCountedObject {
 public:
  LIndexedDataParam(const RCPtr<LRefCountedObject>& data, std::int32_t index) : data(data), index(index) {}

  RCPtr<LRefCountedObject> data;  // the item's data; may be null
  std::int32_t index;
};

// "NID_ITEM_CHECKBOX_CLICKED", "NID_ITEM_CHECK_CHANGE".
class LIndexedDataWithValueParam : public LIndexedDataParam {
 public:
  LIndexedDataWithValueParam(const RCPtr<LRefCountedObject>& data, std::int32_t index, double value)
      : LIndexedDataParam(data, index), value(value) {}

  double value;  // the item control's normalised value
};

// The activation of a menu item.
class LMenuActivationParam : public virtual LRefCountedObject {
  PX_POOLED_PAYLOAD(LMenuActivationParam)
 public:
  static RCPtr<LMenuActivationParam> Create(const RCPtr<LTaggableObject>& menu, std::int32_t index);
  LMenuActivationParam(const RCPtr<LTaggableObject>& menu, std::int32_t index) : menu(menu), index(index) {}

  RCPtr<LTaggableObject> menu;  // the menu descriptor that holds the item
  std::int32_t index;
};

// "NID_TEXTBOX_VALIDATING" and "NID_TEXTBOX_VALIDATED".
class LTextValidationParams : public LRefCountedObject {
 public:
  LTextValidationParams(const WString& text, const WString& initialText) : text(text), initialText(initialText) {}

  WString text;  // receivers may replace it
  WString initialText;
  bool valid = true;  // a receiver clears it to reject the text
};

// "NID_DIALOG_CLOSING": a request that receivers may veto.
class LCancelArgs : public LRefCountedObject {
 public:
  bool cancel = false;
};

template <class T>
typename PayloadPool<T>::Allocator& PayloadPool<T>::Get() {
  State& state = Storage();
  if (!state.built) {
    new (state.storage) Allocator(false);
    state.built = true;
    if (!state.registered) {
      state.registered = true;
      std::atexit(&PayloadPool<T>::ReleaseAtExit);
    }
  }
  return *std::launder(reinterpret_cast<Allocator*>(state.storage));
}

template <class T>
void PayloadPool<T>::ReleaseAtExit() {
  State& state = Storage();
  if (!state.built) {
    return;
  }
  Allocator& pool = *std::launder(reinterpret_cast<Allocator*>(state.storage));
  // A payload still alive keeps the pool: its block must stay valid. Payloads
  // served by the heap do not count; freeing one later finds a new pool,
  // which gives it back to the heap.
  if (pool.GetBlockCount() == pool.GetFreeCount()) {
    pool.~Allocator();
    state.built = false;
  }
}

}  // namespace PX

#undef PX_POOLED_PAYLOAD
