// The system's texts of error codes, as far as callers show them.
#include <cstring>
#include <iterator>

#include "Handles.h"
#include "WinBase.h"
#include "WinError.h"

namespace {

struct ErrorText {
  DWORD code;
  const char16_t* text;
};

// The texts keep the closing line break, which counts towards the length FormatMessageW returns.
constexpr ErrorText kErrorTexts[] = {
    {.code = ERROR_SUCCESS, .text = u"The operation completed successfully.\r\n"},
    {.code = ERROR_INVALID_FUNCTION, .text = u"Incorrect function.\r\n"},
    {.code = ERROR_FILE_NOT_FOUND, .text = u"The system cannot find the file specified.\r\n"},
    {.code = ERROR_ACCESS_DENIED, .text = u"Access is denied.\r\n"},
    {.code = ERROR_INVALID_HANDLE, .text = u"The handle is invalid.\r\n"},
    {.code = ERROR_NOT_ENOUGH_MEMORY, .text = u"Not enough memory resources are available to process this command.\r\n"},
    {.code = ERROR_INVALID_PARAMETER, .text = u"The parameter is incorrect.\r\n"},
    {.code = ERROR_PROC_NOT_FOUND, .text = u"The specified procedure could not be found.\r\n"},
    {.code = ERROR_INVALID_PIXEL_FORMAT, .text = u"The pixel format is invalid.\r\n"},
};

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD, void*) {
  const DWORD served = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // Both served flags are required and only the ignore-inserts flag may join them. A call with a
  // caller's own buffer or with another message source is refused.
  if ((dwFlags & served) != served || (dwFlags & ~(served | FORMAT_MESSAGE_IGNORE_INSERTS)) != 0 ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code != dwMessageId) {
      continue;
    }
    const size_t length = std::char_traits<char16_t>::length(entry.text);
    // With the allocate flag, lpBuffer is really the address of a pointer, which receives this
    // copy. The caller owns it and frees it with LocalFree. For "Access is denied." 20 units are
    // allocated and 19 returned, as the NUL is not counted.
    auto* copy = new char16_t[length + 1];
    std::memcpy(copy, entry.text, (length + 1) * sizeof(char16_t));
    *reinterpret_cast<LPWSTR*>(lpBuffer) = copy;
    return static_cast<DWORD>(length);
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}

HLOCAL LocalFree(HLOCAL hMem) {
  // The array form matches the allocation in FormatMessageW, so only its buffers, or null, may be
  // passed here.
  delete[] static_cast<char16_t*>(hMem);
  return nullptr;
}
