// Per-class notification handler tables.
//
// A class that receives notifications keeps one table per class level that
// maps (source, notification id) to one of its member functions, instead of a
// dispatch on ids. The class holds its table, and asks it before its base,
// by deriving through LNotificationLevel (NotificationLevel.h, with an
// example).
//
// T derives from LNotificationClient; every subscription taken out through a
// table is its owner's. A callback may be a member of T or of any of its
// bases, virtual ones included.
//
// CAutoNotificationDisabler switches one (source, id) off for a scope, so that
// a class can change a child without hearing the child's own notification:
//
//   {
//     CAutoNotificationDisabler<LVolumePanel> quiet(m_handler, slider, u"NID_VALUE_CHANGE");
//     slider->SetValue(0.5);          // the panel is not called
//   }                                 // subscribed again, with its old flags
//
// Threads: UI thread only; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "ObjectBase/Exception.h"
#include "ObjectBase/TypeName.h"

namespace PX {

// Key of a handler-table entry: the source (null for notifications delivered
// straight to the owner) and the interned id, ordered by source address and
// then id address.
class Receivable {
 public:
  Receivable(const LNotificationDistributor* source, NotificationID id) : m_source(source), m_id(id) {}
  virtual ~Receivable() = default;
  Receivable(const Receivable&) = default;
  Receivable& operator=(const Receivable&) = default;

  const LNotificationDistributor* GetSource() const { return m_source; }
  NotificationID GetID() const { return m_id; }

  bool operator<(const Receivable& other) const {
    if (m_source != other.m_source) return std::less<const LNotificationDistributor*>()(m_source, other.m_source);
    return std::less<NotificationID>()(m_id, other.m_id);
  }
  bool operator==(const Receivable& other) const { return m_source == other.m_source && m_id == other.m_id; }

 private:
  const LNotificationDistributor* m_source;
  NotificationID m_id;
};

template <class T>
class LNotificationHandler : public virtual LRefCountedObject {
 public:
  // A member function of T (or of a base of T) taking the source and the
  // notification. The owner's result: 0 lets the next class level try.
  using Callback =
      std::function<PXRESULT(T&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&)>;

  // owner is not referenced: it holds the table.
  explicit LNotificationHandler(T* owner) : m_owner(owner), m_toOwner(&Same) {}

  // For a table made while only `part`, a base of T, is built (a member of
  // that base): the table keeps the part as it is and turns it into T only
  // when it uses the owner, by when T's construction has begun. Casting to
  // T sooner is undefined.
  template <class Part>
  explicit LNotificationHandler(Part* part) : m_owner(part), m_toOwner(&FromPart<Part>) {}

  // Forgets the owner and the entries; unsubscribes nothing (the owner's
  // LNotificationClient::UnsubscribeAll does that when it breaks its cycles).
  ~LNotificationHandler() override { m_owner = nullptr; }

  // Subscribes the owner at source and records callback for (source, id).
  // When an entry exists already it stays and callback is dropped (the
  // subscription's flags are still replaced). 0, E_INVALIDARG for a null
  // source, E_FAIL when the owner cannot subscribe (a null or empty name).
  PXRESULT Subscribe(Callback callback, const RCPtr<LNotificationDistributor>& source, const char16_t* name,
                     std::uint32_t flags = 0) {
    if (!source) {
      return E_INVALIDARG;
    }
    if (m_owner == nullptr) {
      return E_FAIL;
    }
    const NotificationID id =
        static_cast<LNotificationClient&>(*GetOwner()).LNotificationClient::Subscribe(source, name, flags);
    if (id == nullptr) {
      return E_FAIL;
    }
    m_table.emplace(Receivable(source.Get(), id), std::move(callback));
    return S_OK;
  }

  // Records callback for notifications of the id handed to the owner without
  // a source; registers nothing anywhere. 0, or E_FAIL for a null or empty name.
  PXRESULT RegisterCallback(Callback callback, const char16_t* name) {
    const NotificationID id = GetNotificationID(name);
    if (id == nullptr) {
      return E_FAIL;
    }
    m_table.emplace(Receivable(nullptr, id), std::move(callback));
    return S_OK;
  }

  // Calls the callback recorded for (source, the notification's id) and
  // returns its result; 0 when none is recorded.
  PXRESULT Dispatch(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification) {
    if (!notification || m_owner == nullptr) {
      return 0;
    }
    const auto it = m_table.find(Receivable(source.Get(), GetNotificationID(notification->GetID())));
    if (it == m_table.end()) {
      return 0;
    }
    // The callback may remove its own entry: work on a copy.
    const Callback callback = it->second;
    return callback(*GetOwner(), source, notification);
  }

  // Removes the entry for (source, id); true when there was one. Does not
  // unsubscribe.
  bool RemoveHandler(const RCPtr<LNotificationDistributor>& source, const char16_t* name) {
    const NotificationID id = GetNotificationID(name);
    return id != nullptr && m_table.erase(Receivable(source.Get(), id)) != 0;
  }

  // Copies out the callback for (source, id) and the owner's registration
  // flags at source; changes nothing. E_FAIL when there is no entry or the
  // owner is not registered there, else 0.
  PXRESULT DisableCallback(const RCPtr<LNotificationDistributor>& source, const char16_t* name, Callback& callback,
                           std::uint32_t& flags) const {
    const NotificationID id = GetNotificationID(name);
    const auto it = m_table.find(Receivable(source.Get(), id));
    if (id == nullptr || it == m_table.end() || !source || m_owner == nullptr) {
      return E_FAIL;
    }
    callback = it->second;
    return source->GetClientFlags(GetOwner(), id, flags);
  }

  // The owner as T; null once the table is being destroyed.
  T* GetOwner() const { return m_owner != nullptr ? m_toOwner(m_owner) : nullptr; }
  std::size_t GetEntryCount() const { return m_table.size(); }

 private:
  static T* Same(void* owner) { return static_cast<T*>(owner); }
  template <class Part>
  static T* FromPart(void* part) {
    return static_cast<T*>(static_cast<Part*>(part));
  }

  // The owner as it was handed over (T, or the base of T that made the
  // table), and how to make T of it.
  void* m_owner;
  T* (*m_toOwner)(void*);
  std::map<Receivable, Callback> m_table;
};

namespace detail {

// Where CAutoNotificationDisabler<T> reports failures:
// "PX::CAutoNotificationDisabler<class PX::LScrollView>::CAutoNotificationDisabler".
template <class T>
std::string DisablerFunctionName(bool destructor) {
  std::string name = "PX::CAutoNotificationDisabler<";
  name += TypeName<T>::Get();
  name += destructor ? ">::~CAutoNotificationDisabler" : ">::CAutoNotificationDisabler";
  return name;
}

inline constexpr const char* kNotificationHandlerSource = "notification\\NotificationHandler";

}  // namespace detail

template <class T>
class CAutoNotificationDisabler {
 public:
  // Unsubscribes the owner from (source, id) and removes the entry. Throws
  // Exception<FailedResultException> when there is no entry or the owner is
  // not registered there (line 247) or the unsubscription fails (line 248);
  // nothing is changed by the first, the second may leave the entry removed.
  CAutoNotificationDisabler(const RCPtr<LNotificationHandler<T>>& table, const RCPtr<LNotificationDistributor>& source,
                            const char16_t* name)
      : m_table(table), m_source(source), m_id(GetNotificationID(name)) {
    const std::string function = detail::DisablerFunctionName<T>(false);
    PXRESULT result = m_table ? m_table->DisableCallback(m_source, m_id, m_callback, m_flags) : E_FAIL;
    if (FAILED(result)) {
      ThrowFailedResult(result, {function.c_str(), detail::kNotificationHandlerSource, 247});
    }
    T& owner = *m_table->GetOwner();
    result = static_cast<LNotificationClient&>(owner).LNotificationClient::Unsubscribe(m_source, m_id);
    if (!m_table->RemoveHandler(m_source, m_id)) {
      result = E_FAIL;
    }
    if (FAILED(result)) {
      ThrowFailedResult(result, {function.c_str(), detail::kNotificationHandlerSource, 248});
    }
  }

  // Subscribes the owner again with its saved flags and callback. Never
  // throws: the source and the id are held, so the only failure left is a
  // table whose owner is gone, and then there is nobody to subscribe.
  ~CAutoNotificationDisabler() {
    if (m_table && m_table->GetOwner() != nullptr) {
      m_table->Subscribe(m_callback, m_source, m_id, m_flags);
    }
  }

  CAutoNotificationDisabler(const CAutoNotificationDisabler&) = delete;
  CAutoNotificationDisabler& operator=(const CAutoNotificationDisabler&) = delete;

 private:
  RCPtr<LNotificationHandler<T>> m_table;
  RCPtr<LNotificationDistributor> m_source;
  NotificationID m_id;
  std::uint32_t m_flags = 0;
  typename LNotificationHandler<T>::Callback m_callback;
};

}  // namespace PX
