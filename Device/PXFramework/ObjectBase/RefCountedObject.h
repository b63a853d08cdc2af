// Reference-counted objects and the smart pointers that own them.
//
// LRefCountedObject is the root of the framework's shared objects. Every one
// lives on the heap and is owned only through RCPtr / ConstRCPtr: it starts
// with a count of 0, the first smart pointer raises it to 1, and the Release
// that brings it back to 0 deletes it.
//
//   class LThing : public virtual PX::LRefCountedObject { ... };
//   PX::RCPtr<LThing> thing(new LThing);   // count 1
//   PX::RCPtr<LThing> other = thing;       // count 2, same object
//
// Derive virtually, so that an object with several framework bases has one
// count.
//
// Circular references. A structure that the object keeps alive but that holds
// a reference back to it (a registration with a distributor, a child's back
// pointer) counts that reference with AddCircularReferences(+1) when it takes
// it and AddCircularReferences(-1) when it drops it. When the last reference
// from outside such cycles is released, Release first calls
// ReleaseCircularReferences, whose override drops the back references; then
// the object goes. An override:
//
//   PXRESULT LClient::ReleaseCircularReferences() {
//     for (auto& registration : m_registrations) {
//       registration.Drop();          // releases the distributor's reference to us
//       AddCircularReferences(-1);
//     }
//     return LRefCountedObject::ReleaseCircularReferences();
//   }
//
// Copy on write. An object marked unshareable (SetUnshareable(true), allowed
// only while at most one reference exists) is never held by two smart
// pointers: a smart pointer that takes it gets the private copy that
// CreateCopy returns instead.
//
// Threads: the counts change only by atomic operations, so references may be
// taken and dropped on any thread. One smart pointer is not synchronised:
// its owner serialises writes to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "ObjectBase/Exception.h"
#include "ObjectBase/TypeName.h"

namespace PX {

class LRefCountedObject;
template <class T>
class ConstRCPtr;
template <class T>
class RCPtr;
template <class C, class O>
class StringT;

// An object with a text form. Include "Utilities/Storage/StringT.h" to call it.
class IStringable {
 public:
  virtual StringT<char16_t, char> ToString() const = 0;

 protected:
  ~IStringable() = default;
};

class IUndoable : public IStringable {
 public:
  virtual void Undo() = 0;

 protected:
  ~IUndoable() = default;
};

class LRefCountedObject : public IUndoable {
 public:
  LRefCountedObject() = default;
  LRefCountedObject(const LRefCountedObject&) = delete;
  LRefCountedObject& operator=(const LRefCountedObject&) = delete;

  // The class name of the object ("class PX::LControl"); for diagnostics,
  // the spelling is not fixed.
  StringT<char16_t, char> ToString() const override;

  // The base has nothing to undo: throws a logic error.
  void Undo() override;

  // Count after the increment.
  virtual std::int32_t AddRef() const;

  // Count after the decrement; 0 means the object has been deleted.
  virtual std::int32_t Release() const;

  // Drops the references that the object's own structures hold back to it
  // and returns the base check. The base only checks: 0 when no circular
  // references remain and the count is 1 (the caller's), else E_FAIL.
  virtual PXRESULT ReleaseCircularReferences();

  // A new, independent object with the same contents. The base throws a
  // logic error; classes that can be marked unshareable override it.
  virtual RCPtr<LRefCountedObject> CreateCopy() const;

  virtual ~LRefCountedObject() = default;

  // true marks the object unshareable; throws a runtime error (flag
  // unchanged) when more than one reference exists. false always succeeds.
  void SetUnshareable(bool unshareable);

  // Adds n (negative to subtract) to the circular-reference count.
  void AddCircularReferences(std::int32_t n) const {
    m_circularCount.fetch_add(n, std::memory_order_acq_rel);
  }

  std::int32_t GetRefCount() const { return m_refCount.load(std::memory_order_acquire); }
  std::int32_t GetCircularRefCount() const { return m_circularCount.load(std::memory_order_acquire); }
  bool IsShareable() const { return m_shareable.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<std::int32_t> m_refCount{0};
  mutable std::atomic<std::int32_t> m_circularCount{0};
  // Nonzero while Release runs ReleaseCircularReferences for this object.
  mutable std::atomic<std::int32_t> m_releaseGuard{0};
  std::atomic<bool> m_shareable{true};
};

// Read-only owner of one reference; empty or pointing at an object on which
// it holds exactly one reference.
template <class T>
class ConstRCPtr {
 public:
  ConstRCPtr() noexcept = default;
  ConstRCPtr(std::nullptr_t) noexcept {}

  ConstRCPtr(const T* object) : m_object(const_cast<T*>(object)) { AcquireInConstructor(); }

  ConstRCPtr(const ConstRCPtr& other) : m_object(other.m_object) { AcquireInConstructor(); }

  ConstRCPtr(ConstRCPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

  // From a smart pointer to another class: an upward conversion when S
  // derives from T, else a dynamic cast that yields an empty pointer when
  // the object is not a T (the source is unchanged).
  template <class S>
    requires(!std::is_same_v<S, T>)
  explicit(!std::is_convertible_v<S*, T*>) ConstRCPtr(const ConstRCPtr<S>& other)
      : m_object(Convert(other.m_object)) {
    AcquireInConstructor();
  }

  ~ConstRCPtr() {
    if (m_object != nullptr) {
      Object()->Release();
    }
  }

  ConstRCPtr& operator=(const ConstRCPtr& other) {
    Assign(other.m_object);
    return *this;
  }

  ConstRCPtr& operator=(ConstRCPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
      if (old != nullptr) {
        static_cast<const LRefCountedObject*>(old)->Release();
      }
    }
    return *this;
  }

  // Takes this pointer's reference on the object just stored; an unshareable
  // object is replaced by its copy.
  void Acquire() {
    if (m_object == nullptr) {
      return;
    }
    Object()->AddRef();
    if (!Object()->IsShareable()) {
      Unshare();
    }
  }

  // Replaces an object that is shared (count above 1) by the private copy
  // that its CreateCopy returns. Throws a logic error, with this pointer left
  // empty and the shared object released, when no copy of class T results.
  void Unshare();

  const T* Get() const noexcept { return m_object; }
  const T* operator->() const noexcept { return m_object; }
  const T& operator*() const noexcept { return *m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }
  bool IsNull() const noexcept { return m_object == nullptr; }

  template <class S>
  bool operator==(const ConstRCPtr<S>& other) const noexcept {
    return m_object == other.m_object;
  }
  bool operator==(std::nullptr_t) const noexcept { return m_object == nullptr; }
  bool operator==(const T* object) const noexcept { return m_object == object; }

 protected:
  T* m_object = nullptr;

 private:
  template <class U>
  friend class ConstRCPtr;

  const LRefCountedObject* Object() const { return m_object; }

  template <class S>
  static T* Convert(S* object) {
    if constexpr (std::is_convertible_v<S*, T*>) {
      return object;
    } else {
      return dynamic_cast<T*>(object);
    }
  }

  // A constructor that throws runs no destructor: give the reference back.
  void AcquireInConstructor() {
    try {
      Acquire();
    } catch (...) {
      if (m_object != nullptr) {
        Object()->Release();
        m_object = nullptr;
      }
      throw;
    }
  }

  // Takes the new reference before dropping the old one, so that an object
  // reachable only through the old one stays alive. When taking it throws,
  // this pointer keeps the old object.
  void Assign(T* object) {
    if (object == m_object) {
      return;
    }
    T* old = m_object;
    m_object = object;
    try {
      Acquire();
    } catch (...) {
      if (m_object != nullptr) {
        Object()->Release();
      }
      m_object = old;
      throw;
    }
    if (old != nullptr) {
      static_cast<const LRefCountedObject*>(old)->Release();
    }
  }
};

// Owner of one reference with access to the non-const object.
template <class T>
class RCPtr : public ConstRCPtr<T> {
  using Base = ConstRCPtr<T>;

 public:
  RCPtr() noexcept = default;
  RCPtr(std::nullptr_t) noexcept {}
  RCPtr(T* object) : Base(object) {}
  RCPtr(const RCPtr& other) : Base(other) {}
  RCPtr(RCPtr&& other) noexcept : Base(std::move(other)) {}

  // Upward conversion, or dynamic cast yielding an empty pointer.
  template <class S>
    requires(!std::is_same_v<S, T>)
  explicit(!std::is_convertible_v<S*, T*>) RCPtr(const RCPtr<S>& other)
      : Base(static_cast<const ConstRCPtr<S>&>(other)) {}

  RCPtr& operator=(const RCPtr& other) {
    Base::operator=(other);
    return *this;
  }
  RCPtr& operator=(RCPtr&& other) noexcept {
    Base::operator=(std::move(other));
    return *this;
  }

  T* Get() const noexcept { return this->m_object; }
  T* operator->() const noexcept { return this->m_object; }
  T& operator*() const noexcept { return *this->m_object; }
};

namespace detail {
[[noreturn]] void ThrowUnshareFailed(const char* typeName);
}

template <class T>
void ConstRCPtr<T>::Unshare() {
  if (m_object == nullptr || Object()->GetRefCount() <= 1) {
    return;
  }
  {
    RCPtr<LRefCountedObject> copy = Object()->CreateCopy();
    ConstRCPtr<T> cast(static_cast<const ConstRCPtr<LRefCountedObject>&>(copy));
    *this = cast;
  }
  if (m_object == nullptr) {
    detail::ThrowUnshareFailed(TypeName<T>::Get());
  }
}

// A reference-counted object that can carry a tag: another object attached
// by its user (list and menu entries keep their data this way).
class LTaggableObject : public virtual LRefCountedObject {
 public:
  LTaggableObject() = default;

  const RCPtr<LRefCountedObject>& GetTag() const { return m_tag; }
  void SetTag(const RCPtr<LRefCountedObject>& tag) { m_tag = tag; }

 private:
  RCPtr<LRefCountedObject> m_tag;
};

// A shared value of a plain type, 0 (false) when created.
template <class T>
class LHolder : public virtual LRefCountedObject {
 public:
  LHolder() : m_value(std::make_unique<T>(T(0))) {}

  T* GetPointer() const { return m_value.get(); }
  T GetValue() const { return *m_value; }
  void SetValue(const T& value) { *m_value = value; }

 private:
  std::unique_ptr<T> m_value;
};

// Makes a value type reference-counted: a deep copy of the value.
template <class T, class BASE = LRefCountedObject>
class LWrapper : public T, public virtual BASE {
 public:
  explicit LWrapper(const T& value) : T(value) {}
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LRefCountedObject, "class PX::LRefCountedObject");
PX_DEFINE_TYPE_NAME(PX::LTaggableObject, "class PX::LTaggableObject");
