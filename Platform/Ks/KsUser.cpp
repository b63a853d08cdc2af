/*
 * Packs the caller's connection and data format into a binary file name, opens that name relative
 * to the filter, and turns a failed NTSTATUS into a Win32 error.
 */
#include "KsUser.h"

#include <vector>

#include "NtStatus.h"
#include "UserIo.h"

DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess, PHANDLE ConnectionHandle) {
  if (Connect == nullptr || ConnectionHandle == nullptr) return ERROR_INVALID_PARAMETER;
  const bool is32 = WinKernel::Is32BitProcess(PsGetCurrentProcess());
  const size_t connectSize = is32 ? sizeof(KSPIN_CONNECT32) : sizeof(KSPIN_CONNECT);
  KSDATAFORMAT format;
  // Copied to a local because the format may not be aligned behind the connection; only its
  // FormatSize is used, to size the name.
  std::memcpy(&format, reinterpret_cast<const unsigned char*>(Connect) + connectSize, sizeof(format));
  // Pins are opened for overlapped I/O. "<KSSTRING_Pin>\" then the connection and the format, as the file name.
  const size_t prefix = (std::char_traits<char16_t>::length(KSSTRING_Pin) + 1) * sizeof(char16_t);
  std::vector<unsigned char> name(prefix + connectSize + format.FormatSize);
  std::memcpy(name.data(), KSSTRING_Pin, prefix - sizeof(char16_t));
  const char16_t separator = u'\\';
  // The separator fills the last two bytes of prefix, with no terminator: a 38-character string
  // gives a prefix of 78 and a separator at byte 76.
  std::memcpy(name.data() + prefix - sizeof(char16_t), &separator, sizeof(separator));
  std::memcpy(name.data() + prefix, Connect, connectSize + format.FormatSize);
  HANDLE handle = nullptr;
  const NTSTATUS status = WinKernel::UserOpenRelatedFile(&handle, DesiredAccess, FilterHandle, name.data(),
                                                         static_cast<ULONG>(name.size()), false);
  // On failure the caller's *ConnectionHandle is left unwritten.
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
  *ConnectionHandle = handle;
  return ERROR_SUCCESS;
}
