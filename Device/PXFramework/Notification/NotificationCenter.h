// A named distributor with its own queue: notifications posted into it on any
// thread are delivered to its subscribers on the UI thread at the next idle
// pass (LNotificationCenterManager::ProcessAll).
//
//   RCPtr<LNotificationCenter> app = LNotificationCenterManager::GetInstance()->GetCenter(u"application");
//   view->Subscribe(app, u"NID_PARAM_MODULE_STATE_CHANGE");              // UI thread
//   app->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", values);     // any thread
//
// The centre is its queue's distributor (one circular reference). When only
// circular references remain it unsubscribes every client and shuts its
// queue down.
#pragma once

#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationQueue.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LNotificationCenter : public LNotificationDistributor, public LNotificationQueue {
 public:
  static RCPtr<LNotificationCenter> Create(const WString& name);

  // Creates a notification and posts it. E_INVALIDARG when the name interns
  // to null, else Post's result.
  PXRESULT PostNotification(const char16_t* name, const RCPtr<LRefCountedObject>& parameter = nullptr);

  const WString& GetName() const { return m_name; }

  PXRESULT ReleaseCircularReferences() override;

 private:
  explicit LNotificationCenter(const WString& name) : m_name(name) {}

  WString m_name;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNotificationCenter, "class PX::LNotificationCenter");
