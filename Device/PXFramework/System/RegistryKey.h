// A read-only registry key that opens itself only for the duration of each
// call, so that it holds no handle between calls.
//
//   auto key = PX::LRegistryKey::Create(PX::LRegistryKey::LocalMachine, u"Software\\Corvane\\Tessaro", 1);
//   PX::VariantEx dir;
//   if (key->GetValue(u"InstallDir", dir) == 0) { ... dir.GetString() ... }   // UTF-8
//
// Values. A REG_SZ value reads as a string (type 9, UTF-8). The framework
// stores every other value as one packed value record (PackedRecord.h), and
// reads it back as the value it holds; bytes that are no well-formed record
// (a REG_DWORD or REG_BINARY written by someone else) read as owned bytes
// (type 8), never as a value left over from before.
//
// Threads: every operation runs under the key's own mutex, so one key object
// may be used from several threads.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "System/Mutex.h"
#include "Utilities/Storage/StringArrayT.h"
#include "Utilities/Storage/StringT.h"
#include "Utilities/Storage/VariantEx.h"
#include "Windows.h"

namespace PX {

class LRegistryKey : public virtual LRefCountedObject {
 public:
  // Root indexes; any other index names no key, so opening fails.
  static constexpr std::int32_t ClassesRoot = 0;
  static constexpr std::int32_t CurrentUser = 1;
  static constexpr std::int32_t LocalMachine = 2;
  static constexpr std::int32_t Users = 3;

  // A closed key object for `path` below `root`; a non-zero viewFlag opens
  // the 64-bit view of the registry.
  static RCPtr<LRegistryKey> Create(std::int32_t root, const WString& path, std::int32_t viewFlag);
  ~LRegistryKey() override;

  // Reads value `name` into `value`. 0 when read (bytes that are no packed
  // record: value = the bytes, type 8); E_FAIL when the key or the value is
  // missing or cannot be read (value empty).
  PXRESULT GetValue(const WString& name, VariantEx& value);

  // The names of the subkeys, in the registry's order. 0, or E_FAIL when the
  // key cannot be opened or a name cannot be read.
  PXRESULT GetSubKeyNames(StringArrayT<char16_t, char>& names);

  // The subkey `name` (compared with case), or null when there is none.
  RCPtr<LRegistryKey> OpenSubKey(const WString& name);

  std::int32_t GetRoot() const { return m_root; }
  const WString& GetPath() const { return m_path; }
  std::int32_t GetViewFlag() const { return m_viewFlag; }

 private:
  LRegistryKey(std::int32_t root, const WString& path, std::int32_t viewFlag);

  // Opens the key when it is not open: 1 when it was open, 0 when opened,
  // E_FAIL when it cannot be. Called with the mutex held.
  PXRESULT Open();
  void Close();
  // Runs `work` with the key open, closing it again when this call opened
  // it; E_FAIL when it cannot be opened.
  template <class F>
  PXRESULT WithKeyOpen(F work);

  HKEY m_key;
  std::int32_t m_root;
  WString m_path;
  std::int32_t m_viewFlag;
  Mutex m_mutex;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LRegistryKey, "class PX::LRegistryKey");
