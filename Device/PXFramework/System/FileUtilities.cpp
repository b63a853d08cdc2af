#include "System/FileUtilities.h"

#include <string>

#include "Crt.h"
#include "Windows.h"

namespace PX {

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The caller's text as the system reads it, up to a NUL: a locked string that
// fills its whole buffer has none, so the system gets its copy.
WString Terminated(const WString& text) { return text; }

// 1 folder, 0 file or other, -1 missing.
int Kind(const WString& path) {
  struct _stat status{};
  if (_wstat(Terminated(path).GetData(), &status) != 0) {
    return -1;
  }
  return (status.st_mode & _S_IFMT) == _S_IFDIR ? 1 : 0;
}

}  // namespace

PXRESULT EnsureDirectoryExists(const WString& path) {
  switch (Kind(path)) {
    case 1:
      return S_FALSE;
    case 0:
      return E_FAIL;
    default:
      return CreateDirectoryChain(Terminated(path).GetData(), false) ? S_OK : E_FAIL;
  }
}

bool FileExists(const WString& path) { return Kind(path) == 0; }

WString GetLongPath(const WString& path) {
  char16_t buffer[MAX_PATH];
  const DWORD length = GetLongPathNameW(Terminated(path).GetData(), buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return path;  // no long form, or one that does not fit
  }
  return WString(buffer, static_cast<std::int32_t>(length));
}

std::int32_t GetFilesInDirectory(const WString& folder, const WString& pattern,
                                 StringArrayT<char16_t, char>& files) {
  files.RemoveAll();
  if (Kind(folder) != 1) {
    return E_NOTIMPL;
  }
  const WString separator(u"\\");
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + separator + pattern).GetData(), &entry);
  if (search == INVALID_HANDLE_VALUE) {
    // Nothing matches in an existing folder: an empty list, not a failure.
    return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : E_FAIL;
  }
  PXRESULT result = S_OK;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files.AddItem(folder + separator + WString(entry.cFileName));
    }
    if (!FindNextFileW(search, &entry)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        result = E_FAIL;
      }
      break;
    }
  } while (true);
  FindClose(search);
  return FAILED(result) ? result : files.GetCount();
}

WString MakeValidFileName(const WString& name) {
  WString valid(name);
  valid.ReplaceChars(u"\\/:*?\"<>|&;,^()", u'_');
  return valid;
}

bool CreateDirectoryChain(const char16_t* path, bool lastIsFile) {
  if (path == nullptr) {
    return false;
  }
  const std::u16string whole(path);
  size_t lastSeparator = std::u16string::npos;
  for (size_t i = 1; i < whole.size(); ++i) {
    if (IsSeparator(whole[i])) {
      // Existing folders and drive prefixes fail harmlessly.
      CreateDirectoryW(whole.substr(0, i).c_str(), nullptr);
      lastSeparator = i;
    }
  }
  if (!lastIsFile) {
    CreateDirectoryW(path, nullptr);
    return _waccess(path, 0) == 0;
  }
  if (lastSeparator == std::u16string::npos) {
    return true;  // a bare name, or one right below the root
  }
  return _waccess(whole.substr(0, lastSeparator).c_str(), 0) == 0;
}

PXRESULT OpenWithShell(const WString& target) {
  const HINSTANCE result =
      ShellExecuteW(nullptr, u"open", Terminated(target).GetData(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<ULONG_PTR>(result) > 32 ? S_OK : E_FAIL;
}

}  // namespace PX
