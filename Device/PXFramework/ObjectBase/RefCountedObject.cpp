#include "ObjectBase/RefCountedObject.h"

#include <typeinfo>

#include "Utilities/Storage/StringT.h"

namespace PX {

namespace {

// Where the framework's object model raises its errors. The two spellings of
// the folder are those of the declaration and the implementation.
constexpr const char* kDeclarationSource = "objectbase\\RefCountedObject";
constexpr const char* kImplementationSource = "ObjectBase\\RefCountedObject";

}  // namespace

StringT<char16_t, char> LRefCountedObject::ToString() const {
  return StringT<char16_t, char>(FallbackTypeName(typeid(*this)));
}

void LRefCountedObject::Undo() {
  ThrowError<std::logic_error>({"PX::LRefCountedObject::Undo", kDeclarationSource, 155},
                               "Undo() not implemented for RefCountedObject");
}

std::int32_t LRefCountedObject::AddRef() const {
  return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::int32_t LRefCountedObject::Release() const {
  std::int32_t count = m_refCount.load(std::memory_order_acquire);
  for (;;) {
    // Every reference but the caller's is circular: let the object break its
    // cycles while the caller's reference still keeps it alive. Nested
    // releases from inside find the guard set and only decrement.
    const std::int32_t circular = m_circularCount.load(std::memory_order_acquire);
    if (circular > 0 && count == circular + 1 && m_releaseGuard.load(std::memory_order_acquire) == 0) {
      m_releaseGuard.fetch_add(1, std::memory_order_acq_rel);
      const_cast<LRefCountedObject*>(this)->ReleaseCircularReferences();
      m_releaseGuard.fetch_sub(1, std::memory_order_acq_rel);
      count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
      break;
    }
    // Decrement only from the count just examined: when another thread
    // released meanwhile, look again, so that two threads dropping the last
    // two outside references cannot both miss the cycle check.
    if (m_refCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      --count;
      break;
    }
  }
  if (count == 0) {
    delete this;
  }
  return count;
}

PXRESULT LRefCountedObject::ReleaseCircularReferences() {
  return (GetCircularRefCount() == 0 && GetRefCount() == 1) ? S_OK : E_FAIL;
}

RCPtr<LRefCountedObject> LRefCountedObject::CreateCopy() const {
  ThrowError<std::logic_error>({"PX::LRefCountedObject::CreateCopy", kDeclarationSource, 228},
                               "CreateCopy() not implemented for RefCountedObject");
}

void LRefCountedObject::SetUnshareable(bool unshareable) {
  if (unshareable && GetRefCount() > 1) {
    ThrowError<std::runtime_error>(
        {"PX::LRefCountedObject::SetUnshareable", kImplementationSource, 29});
  }
  m_shareable.store(!unshareable, std::memory_order_release);
}

namespace detail {

void ThrowUnshareFailed(const char* typeName) {
  const std::string function = std::string("PX::ConstRCPtr<") + typeName + ">::Unshare";
  ThrowError<std::logic_error>({function.c_str(), kDeclarationSource, 369}, typeName);
}

}  // namespace detail

}  // namespace PX
