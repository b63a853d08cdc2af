// Hot keys: key codes bound to notification names, read from string tables.
//
// When a key nobody handled matches a binding, the bound notification is
// handed to the owner's receiver, normally the posting receiver of its
// notification queue, so it is delivered at the owner's next processing,
// not during the key event:
//
//   PX::RCPtr<PX::LGlobalHotKeyManager> keys(new PX::LGlobalHotKeyManager(queue->GetPostingReceiver()));
//   keys->AddHotKeys(factory->GetApplicationStringTable(), u"GHK");  // "GHK.NID_REFRESH" = "VKEY_F5"
//   if (keys->HandleKey(code) == 0) { /* NID_REFRESH is queued */ }
//
// Table entries: a key of the prefix, a dot, anything, and after its last
// dot the notification name; the text is a key text (KeyCode.h). One key
// belongs to one name: the first binding read (in key order) wins, later
// ones are skipped. Matching follows KeyCode::Matches: a typed character
// matches with Ctrl or Shift held; a virtual key matches only presses with
// exactly its modifiers.
//
// Threads: user-interface thread; the receiver's queue carries the
// notification to the thread that processes it.
#pragma once

#include <cstdint>
#include <map>

#include "Application/KeyCode.h"
#include "ControlBase/StringTable.h"
#include "Notification/Notification.h"
#include "Notification/NotificationReceiver.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Array.h"

namespace PX {

class LGlobalHotKeyManager : public virtual LRefCountedObject {
 public:
  explicit LGlobalHotKeyManager(const RCPtr<LNotificationReceiver>& receiver) : m_receiver(receiver) {}

  // Binds every entry of the table whose key starts with prefix and a dot,
  // and whose text parses to a key. E_INVALIDARG for a null table; else 0.
  PXRESULT AddHotKeys(const ConstRCPtr<LStringTable>& table, const WString& prefix);
  // E_INVALIDARG for a key already bound (to any name) or an empty name;
  // else 0.
  PXRESULT RegisterHotKey(const KeyCode& code, const WString& name);
  // The name a key is bound to, or empty.
  WString FindNotification(const KeyCode& code) const;
  // Hands the bound notification (no payload) to the receiver: 0; 1 when
  // no binding matches (or there is no receiver).
  PXRESULT HandleKey(const KeyCode& code);

  bool HasHotKey(const WString& name) const;
  bool IsKeyBound(const WString& name) const { return HasHotKey(name); }
  // The name's keys in the order they were bound; empty when unbound.
  Array<KeyCode> GetKeyCodes(const WString& name) const;
  // The first of them, or the empty code.
  KeyCode GetKeyCode(const WString& name) const;
  void RemoveAllHotKeys() { m_bindings.clear(); }

 private:
  // By interned notification id (ordered by id).
  std::map<NotificationID, Array<KeyCode>> m_bindings;
  RCPtr<LNotificationReceiver> m_receiver;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGlobalHotKeyManager, "class PX::LGlobalHotKeyManager");
