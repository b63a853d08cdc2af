/*
 * Binds keys to notification names and turns a matching key into a notification for the receiver.
 * AddHotKeys reads bindings from a string table and passes them to RegisterHotKey, which refuses a
 * key that already matches a binding, while one name may hold several keys. HandleKey finds the
 * name through FindNotification and hands over a new notification.
 */
#include "Application/GlobalHotKeyManager.h"

#include "Notification/NotificationDistributor.h"

namespace PX {

PXRESULT LGlobalHotKeyManager::AddHotKeys(const ConstRCPtr<LStringTable>& table, const WString& prefix) {
  if (table == nullptr) return E_INVALIDARG;
  // The added dot keeps prefix "GHK" from also taking keys such as "GHKX.NID_REFRESH".
  const WString match = prefix + WString(u".");
  const std::int32_t matchLength = match.GetLength();
  LStringTable::EntryList entries;
  table->GetEntries(entries);
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) {
    const WString& key = entries.GetAt(i).first;
    if (key.GetLength() < matchLength || key.Left(matchLength) != match) continue;
    // Ends just past the last dot: for "GHK.Main.NID_REFRESH" it stops at 9, and Mid(9) gives
    // "NID_REFRESH".
    std::int32_t lastDot = key.GetLength();
    while (key.GetData()[lastDot - 1] != u'.') --lastDot;  // the match text ends in a dot
    const KeyCode code = ParseKeyCode(entries.GetAt(i).second);
    // The result is ignored, so a key already bound or an empty name skips that entry and the rest
    // are still read.
    if (!code.IsEmpty()) RegisterHotKey(code, key.Mid(lastDot));
  }
  return S_OK;
}

PXRESULT LGlobalHotKeyManager::RegisterHotKey(const KeyCode& code, const WString& name) {
  if (!FindNotification(code).IsEmpty() || name.IsEmpty()) return E_INVALIDARG;
  const NotificationID id = GetNotificationID(name.GetData());
  if (id == nullptr) return E_INVALIDARG;
  // Creates the name's entry if it is new. Refusals come before this, so no entry stays without a
  // key and HasHotKey can rely on presence alone.
  Array<KeyCode>& codes = m_bindings[id];
  for (std::uint32_t i = 0; i < codes.GetCount(); ++i) {
    if (codes.GetAt(i).Matches(code)) return S_FALSE;
  }
  codes.AddItem(code);
  return S_OK;
}

WString LGlobalHotKeyManager::FindNotification(const KeyCode& code) const {
  for (const auto& [id, codes] : m_bindings) {
    for (std::uint32_t i = codes.GetCount(); i-- > 0;) {
      if (codes.GetAt(i).Matches(code)) return GetNotificationName(id);
    }
  }
  return WString();
}

PXRESULT LGlobalHotKeyManager::HandleKey(const KeyCode& code) {
  const WString name = FindNotification(code);
  if (name.IsEmpty() || m_receiver == nullptr) return S_FALSE;
  RCPtr<LNotification> notification = LNotification::Create(name.GetData());
  if (notification == nullptr) return S_FALSE;
  m_receiver->ReceiveNotification(nullptr, notification);
  return S_OK;
}

bool LGlobalHotKeyManager::HasHotKey(const WString& name) const {
  if (name.IsEmpty()) return false;
  return m_bindings.count(GetNotificationID(name.GetData())) != 0;
}

Array<KeyCode> LGlobalHotKeyManager::GetKeyCodes(const WString& name) const {
  if (name.IsEmpty()) return {};
  const auto found = m_bindings.find(GetNotificationID(name.GetData()));
  return found == m_bindings.end() ? Array<KeyCode>() : found->second;
}

KeyCode LGlobalHotKeyManager::GetKeyCode(const WString& name) const {
  const Array<KeyCode> codes = GetKeyCodes(name);
  return codes.GetCount() > 0 ? codes.GetAt(0) : KeyCode::Empty();
}

}  // namespace PX
