/*
 * Loads the Parlink DLL at run time and forwards calls to its exports. A constructor loads the
 * library and then looks up each export by name; from then on each method passes its arguments to
 * the matching function pointer, or answers -1 when that pointer is null, so a missing library or
 * export does not stop the program from starting. The destructor lets the library release its
 * state before unloading it. Two free functions build the library's path from the registry:
 * LocateParlinkLibrary reads it afresh on each call, GetParlinkPath once per process.
 */
#include "ParlinkInterface.h"

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <string>

#include "ProductRegistry.h"
#include "System/RegistryKey.h"
#include "TextEncoding.h"
#include "Windows.h"

namespace PX {

namespace {

// Plain ASCII, so DefaultPath can widen it one character at a time.
constexpr char kDefaultName[] = "Parlink.dll";

// The running program's folder with its last '\', then the default name.
template <class CHAR_T, class GET>
std::basic_string<CHAR_T> DefaultPath(GET getModuleFileName) {
  CHAR_T buffer[MAX_PATH];
  const DWORD length = getModuleFileName(nullptr, buffer, MAX_PATH);
  // GetModuleFileName answers 0 on failure and the buffer size when the path was cut short. Both
  // give an empty path, which the constructors take as nothing to load.
  if (length == 0 || length >= MAX_PATH) {
    return {};
  }
  std::basic_string<CHAR_T> path(buffer, length);
  const auto slash = path.rfind(CHAR_T('\\'));
  // Keeps the backslash, so C:\App\run.exe becomes C:\App\Parlink.dll. Without any backslash
  // everything is erased and the bare default name remains.
  path.erase(slash == std::basic_string<CHAR_T>::npos ? 0 : slash + 1);
  for (const char* c = kDefaultName; *c != 0; ++c) {
    path.push_back(static_cast<CHAR_T>(*c));
  }
  return path;
}

// A text value of an open key as UTF-8, when it fits in MAX_PATH bytes with
// its NUL (the narrow form's buffer); false when missing, not text or longer.
bool ReadText(HKEY key, const char16_t* name, std::string& text) {
  char16_t buffer[MAX_PATH] = {};
  DWORD type = 0;
  DWORD size = sizeof(buffer);
  // A value larger than the buffer makes the query fail, so it counts as missing rather than being
  // cut.
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // The value may come without its NUL: its size bounds it.
  std::u16string wide(buffer, size / sizeof(char16_t));
  // find answers npos when there is no NUL, and erase throws on a position past the end; min turns
  // that into the size, which erases nothing.
  wide.erase(std::min(wide.find(u'\0'), wide.size()));
  text = WinTypes::Utf16ToUtf8(wide.c_str());
  // Checked after the conversion because UTF-8 can be longer: 100 characters of three bytes each
  // fit the wide buffer but make 300 bytes.
  return text.size() < MAX_PATH;
}

}  // namespace

ParlinkInterface::ParlinkInterface(const char16_t* path) {
  // Null asks for the default path beside the program. An empty string does not: it loads nothing
  // and leaves the object unbound.
  const std::u16string where = path != nullptr ? std::u16string(path) : DefaultPath<char16_t>(&GetModuleFileNameW);
  m_module = where.empty() ? nullptr : LoadLibraryW(where.c_str());
  LookUpExports();
}

ParlinkInterface::ParlinkInterface(const char* path) {
  const std::string where = path != nullptr ? std::string(path) : DefaultPath<char>(&GetModuleFileNameA);
  m_module = where.empty() ? nullptr : LoadLibraryA(where.c_str());
  LookUpExports();
}

void ParlinkInterface::LookUpExports() {
  if (m_module == nullptr) {
    return;
  }
  const auto find = [this](auto& address, const char* name) {
    // The cast takes its type from the field being filled, so each field's declared signature must
    // match the library's export; nothing checks this at run time. A name the library lacks gives
    // null, which the forwarding calls test for.
    address = reinterpret_cast<std::remove_reference_t<decltype(address)>>(GetProcAddress(m_module, name));
  };
  find(m_exports.findDevices, "PLNK_FindDevices");
  find(m_exports.findRemoteDevices, "PLNK_FindRemoteDevices");
  find(m_exports.connectDevice, "PLNK_ConnectDevice");
  find(m_exports.requestParamRanges, "PLNK_RequestParamRanges");
  find(m_exports.requestParamValues, "PLNK_RequestParamValues");
  find(m_exports.getParamRanges, "PLNK_GetParamRanges");
  find(m_exports.getParamValues, "PLNK_GetParamValues");
  find(m_exports.getParamValue, "PLNK_GetParamValue");
  find(m_exports.setParamValue, "PLNK_SetParamValue");
  find(m_exports.setParamValues, "PLNK_SetParamValues");
  find(m_exports.disconnectDevice, "PLNK_DisconnectDevice");
  find(m_exports.isDeviceConnected, "PLNK_IsDeviceConnected");
  find(m_exports.getDeviceInfo, "PLNK_GetDeviceInfo");
  find(m_exports.releaseAll, "PLNK_ReleaseAll");
}

ParlinkInterface::~ParlinkInterface() {
  if (m_module == nullptr) {
    return;
  }
  if (m_exports.releaseAll != nullptr) {
    // Must come before FreeLibrary, as the function lives in the module being unloaded.
    m_exports.releaseAll();
  }
  FreeLibrary(m_module);
  m_module = nullptr;
}

// Calls an export, or answers -1 when it is missing (also when unbound: no
// export was looked up then).
#define PLNK_FORWARD(export, ...) (m_exports.export != nullptr ? m_exports.export(__VA_ARGS__) : -1)

std::int32_t ParlinkInterface::FindDevices(const GUID* filter, std::uint32_t filterCount, Variant* devices) {
  return PLNK_FORWARD(findDevices, filter, filterCount, devices);
}

std::int32_t ParlinkInterface::FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, Variant* devices,
                                                 bool single) {
  return PLNK_FORWARD(findRemoteDevices, filter, filterCount, devices, single);
}

std::int32_t ParlinkInterface::ConnectDevice(const Variant* device, PLNK_ValuesCallback callback, void* context) {
  return PLNK_FORWARD(connectDevice, device, callback, context);
}

std::int32_t ParlinkInterface::RequestParamRanges(const Variant* device, const ParamRanges* ranges) {
  return PLNK_FORWARD(requestParamRanges, device, ranges);
}

std::int32_t ParlinkInterface::RequestParamValues(const Variant* device, const ParamDescriptors* descriptors) {
  return PLNK_FORWARD(requestParamValues, device, descriptors);
}

// Uses the list export with a list of one entry. A null descriptor still makes the call, with an
// empty list.
std::int32_t ParlinkInterface::RequestParamValue(const Variant* device, const ParamDescriptor* descriptor) {
  ParamDescriptors list;
  if (descriptor != nullptr) {
    list.SetDescriptors(descriptor, 1);
  }
  return PLNK_FORWARD(requestParamValues, device, &list);
}

std::int32_t ParlinkInterface::GetParamRanges(const Variant* device, const ParamRanges* ranges,
                                              ParamValues* values) {
  return PLNK_FORWARD(getParamRanges, device, ranges, values);
}

std::int32_t ParlinkInterface::GetParamValues(const Variant* device, const ParamDescriptors* descriptors,
                                              ParamValues* values) {
  return PLNK_FORWARD(getParamValues, device, descriptors, values);
}

std::int32_t ParlinkInterface::GetParamValue(const Variant* device, const ParamDescriptor* descriptor,
                                             Variant* value) {
  return PLNK_FORWARD(getParamValue, device, descriptor, value);
}

std::int32_t ParlinkInterface::SetParamValue(const Variant* device, const ParamDescriptor* descriptor,
                                             const Variant* value) {
  return PLNK_FORWARD(setParamValue, device, descriptor, value);
}

std::int32_t ParlinkInterface::SetParamValues(const Variant* device, const ParamValues* values) {
  return PLNK_FORWARD(setParamValues, device, values);
}

bool ParlinkInterface::IsDeviceConnected(const Variant* device) {
  // A missing export answers -1, which reads as not connected.
  return PLNK_FORWARD(isDeviceConnected, device) == 0;
}

std::int32_t ParlinkInterface::DisconnectDevice(const Variant* device) {
  return PLNK_FORWARD(disconnectDevice, device);
}

std::int32_t ParlinkInterface::GetDeviceInfo(const Variant* device, DeviceInfo* info) {
  return PLNK_FORWARD(getDeviceInfo, device, info);
}

#undef PLNK_FORWARD

// Returns an empty string when either key cannot be opened or either value cannot be read, so a
// result is never half a path.
WString LocateParlinkLibrary() {
  const RCPtr<LRegistryKey> drivers = LRegistryKey::Create(LRegistryKey::LocalMachine, kPackageParentKey, 0);
  const RCPtr<LRegistryKey> service = drivers != nullptr ? drivers->OpenSubKey(kSystemGuidText) : nullptr;
  if (service == nullptr) {
    return WString();
  }
  VariantEx folder;
  VariantEx library;
  if (service->GetValue(kSoftwarePathValue, folder) != 0 || service->GetValue(kDeviceInterfaceLibValue, library) != 0) {
    return WString();
  }
  WString path = folder.ToString();
  path.Append(WString(u"\\"));
  path.Append(library.ToString());
  return path;
}

// The first call reads the registry and later calls repeat its outcome, including a failure, until
// the process ends; call_once makes concurrent first calls wait. The pointer refers to the static
// string, so the caller must not free it.
const char* GetParlinkPath() {
  static std::once_flag once;
  static std::string path;
  static bool found = false;
  std::call_once(once, [] {
    // No view flag: the process's native view (a 32-bit build reads the
    // 32-bit one, where the installer of that build writes its values).
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPackageKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return;
    }
    std::string folder;
    std::string library;
    // Both values are needed, and the second is not read if the first fails. The key is closed in
    // either case.
    found = ReadText(key, kSoftwarePathValue, folder) && ReadText(key, kDeviceInterfaceLibValue, library);
    RegCloseKey(key);
    if (found) {
      path = folder + "\\" + library;
    }
  });
  // Passing this null to the narrow constructor selects the default path beside the program.
  return found ? path.c_str() : nullptr;
}

}  // namespace PX
