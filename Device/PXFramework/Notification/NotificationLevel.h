// One class level of notification receiving: the level's own handler table
// (NotificationHandler.h) and the two receiver operations that go with it.
//
// A class that registers member callbacks of its own derives from its base
// through this template instead of from the base itself, and writes neither
// ReceiveNotification nor Unsubscribe:
//
//   class LVolumePanel : public LNotificationLevel<LVolumePanel, LPanel, HearsOnceCreated> {
//    public:
//     LVolumePanel(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
//     PXRESULT Initialize() override {
//       const PXRESULT result = LPanel::Initialize();
//       m_handler->Subscribe(&LVolumePanel::OnSliderChange, slider, u"NID_VALUE_CHANGE");
//       return result;
//     }
//    private:
//     PXRESULT OnSliderChange(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& n);
//   };
//
// Receiving, when the gate is open: this level's table first; a result other
// than 0 is the answer, 0 (nothing registered, or the callback answered 0)
// passes the notification on to Base. A closed gate answers 0 and no further
// level is asked.
//
// Unsubscribing: this level's table forgets (source, id) and then Base
// unsubscribes, so every level's table has forgotten the pair before the
// client's registration goes.
//
// The table is made with the owner, empty, so that the owner may subscribe
// through it at any time, also before its Initialize; CreateHandler (in
// Initialize) keeps that table and its entries. It lives as long as the
// owner; it holds no reference on it.
//
// Threads: those of the owner's notifications (the UI thread); no locks.
#pragma once

#include "Notification/NotificationHandler.h"

namespace PX {

// Gates: whether a level hears anything at all. Each asks the owner, whose
// class need not be complete where the gate is named.

// Every notification, also before the owner is set up.
struct HearsAlways {
  template <class T>
  static bool IsOpen(const T&) {
    return true;
  }
};

// A control hears nothing before its creation is complete (IsCreated).
struct HearsOnceCreated {
  template <class T>
  static bool IsOpen(const T& owner) {
    return owner.IsCreated();
  }
};

// A service hears nothing before its Initialize has completed
// (IsInitialized; a private one needs this struct as a friend).
struct HearsOnceInitialized {
  template <class T>
  static bool IsOpen(const T& owner) {
    return owner.IsInitialized();
  }
};

template <class T, class Base, class Gate>
class LNotificationLevel : public Base {
 public:
  using Base::Base;

  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override {
    if (!Gate::IsOpen(static_cast<const T&>(*this))) {
      return 0;
    }
    const PXRESULT result = m_handler != nullptr ? m_handler->Dispatch(source, notification) : 0;
    return result != 0 ? result : Base::ReceiveNotification(source, notification);
  }

  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override {
    if (m_handler != nullptr) {
      m_handler->RemoveHandler(distributor, id);
    }
    return Base::Unsubscribe(distributor, id);
  }

 protected:
  // The derived class's name for its direct base (constructors).
  using Level = LNotificationLevel;

  // Makes sure this level has its table: the one made with the owner, with
  // every callback recorded in it so far.
  void CreateHandler() {
    if (m_handler == nullptr) {
      m_handler = RCPtr<LNotificationHandler<T>>(new LNotificationHandler<T>(this));
    }
  }

  // This level's callbacks. While this member is made only this level is
  // built, not yet T: the table keeps this level and makes T of it when it
  // calls back.
  RCPtr<LNotificationHandler<T>> m_handler{new LNotificationHandler<T>(this)};
};

}  // namespace PX
