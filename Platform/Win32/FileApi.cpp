/*
 * Maps folder and file name calls onto POSIX ones. ToNativePath turns a wide path into UTF-8 with
 * forward slashes, and ErrorFromErrno turns a failure into the platform's error code for
 * SetLastError. A search reads the whole folder in FindFirstFileW, keeps the matching entries in a
 * FindObject behind a handle, and FindNextFileW then walks that list. Later changes to the folder
 * therefore do not show in a running search, and FindClose ends it.
 */
#include "FileApi.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Win32Internal.h"
#include "Win32Paths.h"

namespace Win32Internal {

std::string ToNativePath(LPCWSTR path) {
  // Replacing after the conversion is sound because in UTF-8 a backslash byte never occurs inside
  // a longer sequence.
  std::string native = ToUtf8(path);
  for (char& c : native) {
    if (c == '\\') {
      c = '/';
    }
  }
  return native;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // ENOENT does not tell a missing file from a missing parent folder. CreateDirectoryW, where
      // only the parent can be meant, replaces this answer with ERROR_PATH_NOT_FOUND.
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace Win32Internal

namespace {

using Win32Internal::ErrorFromErrno;
using Win32Internal::ToNativePath;

// A search in progress: the matching entries, taken when it started.
class FindObject : public Win32Internal::KernelObject {
 public:
  // A search handle is never signalled, so a wait on it cannot be satisfied by the search itself.
  bool IsSignalled() const override { return false; }

  std::vector<WIN32_FIND_DATAW> entries;  // used by the one thread that searches
  // Index of the entry FindNextFileW returns next; the first one goes out with FindFirstFileW.
  size_t next = 0;
};

// Folds only A to Z; other letters, accented ones included, must match exactly.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The platform's wildcard match: '*' any run, '?' one unit, letters
// compared without case.
bool Matches(const char16_t* pattern, const char16_t* name) {
  // Remembers the last '*' and where its run currently ends, so that a mismatch can be retried
  // without recursion.
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*name != 0) {
    if (*pattern == u'*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != 0 && (*pattern == u'?' || Fold(*pattern) == Fold(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // On a mismatch the last '*' takes one more unit and matching restarts behind it. With "*ab"
      // and "aab", 'b' fails against the second 'a'; the star then takes the first 'a' and the
      // rest matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  // The name is used up, so what is left of the pattern may only be stars, which match an empty
  // run. A remaining '?' fails.
  while (*pattern == u'*') {
    ++pattern;
  }
  return *pattern == 0;
}

// The folder part of a search path that ends at `split`, in this machine's
// form: "." for a bare pattern, "/" for one right below the root.
std::string FolderOf(const std::u16string& whole, size_t split) {
  if (split == std::u16string::npos) {
    return std::string(1, '.');
  }
  // The text before the split is empty here, and an empty path would not open the root.
  if (split == 0) {
    return std::string(1, '/');
  }
  return ToNativePath(whole.substr(0, split).c_str());
}

bool FillEntry(const std::string& folder, const char* name, WIN32_FIND_DATAW* data) {
  *data = WIN32_FIND_DATAW{};
  const std::u16string wide = Win32Internal::ToUtf16(name);
  // The name and its NUL must fit into cFileName, so a name of MAX_PATH units is already too long
  // and the entry is left out.
  if (wide.size() >= MAX_PATH) {
    return false;
  }
  std::memcpy(data->cFileName, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  struct stat st{};
  if (::stat((folder + "/" + name).c_str(), &st) != 0) {
    return false;  // gone since it was listed, or a dangling link
  }
  if (S_ISDIR(st.st_mode)) {
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    // Read-only follows from the owner's write bit alone, as in GetFileAttributesW.
    data->dwFileAttributes = (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low
    // 0x40000000. Folders keep the zero set above.
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
  }
  return true;
}

}  // namespace

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  if (lpPathName == nullptr || *lpPathName == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // The umask narrows these permissions.
  if (::mkdir(ToNativePath(lpPathName).c_str(), 0777) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (lpPathName == nullptr || ::rmdir(ToNativePath(lpPathName).c_str()) != 0) {
    // With a null path no system call was made, so errno says nothing and a fixed code is used.
    SetLastError(lpPathName == nullptr ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  struct stat st{};
  if (lpFileName == nullptr || ::stat(ToNativePath(lpFileName).c_str(), &st) != 0) {
    SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) {
    return FILE_ATTRIBUTE_DIRECTORY;
  }
  return (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  if (lpszShortPath == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct stat st{};
  // The path is returned unchanged, but it must exist for the call to succeed.
  if (::stat(ToNativePath(lpszShortPath).c_str(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return 0;
  }
  const std::u16string path(lpszShortPath);
  const DWORD length = static_cast<DWORD>(path.size());
  // The buffer needs room for the NUL as well. For "a\b" a buffer of 3 returns 4 and copies
  // nothing, while a buffer of 4 returns 3.
  if (lpszLongPath == nullptr || cchBuffer <= length) {
    return length + 1;
  }
  std::memmove(lpszLongPath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return length;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string whole(lpFileName);
  const size_t split = whole.find_last_of(u"\\/");
  // A path that ends in a separator leaves an empty pattern. It matches no name, so the search
  // ends with ERROR_FILE_NOT_FOUND.
  const std::u16string pattern = split == std::u16string::npos ? whole : whole.substr(split + 1);
  const std::string folder = FolderOf(whole, split);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // "*.*" names every entry, with or without a dot.
  const std::u16string effective = pattern == u"*.*" ? u"*" : pattern;
  auto search = std::make_shared<FindObject>();
  while (const dirent* entry = ::readdir(dir)) {
    WIN32_FIND_DATAW data;
    // FillEntry may still reject a matching name, so an entry that cannot be described is skipped
    // and does not end the search.
    if (Matches(effective.c_str(), Win32Internal::ToUtf16(entry->d_name).c_str()) &&
        FillEntry(folder, entry->d_name, &data)) {
      search->entries.push_back(data);
    }
  }
  ::closedir(dir);
  if (search->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *lpFindFileData = search->entries[0];
  search->next = 1;
  return Win32Internal::InsertHandle(std::move(search));
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  // The shared pointer keeps the search alive for this call even if its handle is closed
  // meanwhile.
  const auto search = Win32Internal::LookupHandleAs<FindObject>(hFindFile);
  if (search == nullptr || lpFindFileData == nullptr) {
    SetLastError(search == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = search->entries[search->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  // Checks the type first, so that a handle of another kind is refused and stays open.
  if (Win32Internal::LookupHandleAs<FindObject>(hFindFile) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(hFindFile);
}
