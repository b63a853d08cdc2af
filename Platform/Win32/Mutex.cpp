// Mutexes, named ones shared by name in the process and marked for other
// processes by a lock on a file, held by every process that has a handle
// of the name open: the name exists as long as any of them does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ProcessThreadsApi.h"
#include "SynchApi.h"
#include "Win32Internal.h"
#include "Win32Paths.h"
#include "WinError.h"

namespace {

class MutexObject : public Win32Internal::KernelObject {
 public:
  MutexObject(std::u16string name, int lockFile) : m_name(std::move(name)), m_lockFile(lockFile) {}
  ~MutexObject() override;

  // The owner and its count are guarded by WaitLock(); the predicate and
  // Satisfy run on the waiting thread.
  bool IsSignalled() const override { return m_count == 0 || m_owner == GetCurrentThreadId(); }
  void Satisfy() override {
    m_owner = GetCurrentThreadId();
    ++m_count;
  }
  bool Release() {
    {
      std::lock_guard hold(Win32Internal::WaitLock());
      if (m_count == 0 || m_owner != GetCurrentThreadId()) return false;
      if (--m_count == 0) m_owner = 0;
    }
    Win32Internal::NotifyWaiters();
    return true;
  }

 private:
  const std::u16string m_name;
  const int m_lockFile;  // this process's mark on the name (shared); -1 for a mutex without a name
  DWORD m_owner = 0;
  ULONG m_count = 0;
};

// The named mutexes of the process that have a handle open.
struct Names {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<MutexObject>> mutexes;
};

Names& TheNames() {
  static auto* names = new Names;  // mutexes may close during exit
  return *names;
}

MutexObject::~MutexObject() {
  if (m_lockFile >= 0) close(m_lockFile);  // gives the lock back
  if (!m_name.empty()) {
    Names& names = TheNames();
    std::lock_guard hold(names.lock);
    const auto it = names.mutexes.find(m_name);
    if (it != names.mutexes.end() && it->second.expired()) names.mutexes.erase(it);
  }
}

// Where the lock files are.
std::string LockFolder() {
  for (const char* variable : {"PX_MUTEX_DIR", "XDG_RUNTIME_DIR"}) {
    const char* folder = std::getenv(variable);
    if (folder != nullptr && folder[0] != 0) return folder;
  }
  return "/tmp";
}

// A file name for a mutex name: its plain characters, and a hash of the
// whole name, so that names differing only in other characters differ.
std::string LockFileName(const std::u16string& name) {
  std::string plain;
  std::uint64_t hash = 14695981039346656037ull;
  for (char16_t c : name) {
    hash = (hash ^ c) * 1099511628211ull;
    if (plain.size() < 64) {
      const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                        c == u'-' || c == u'_' || c == u'.';
      plain.push_back(keep ? static_cast<char>(c) : '_');
    }
  }
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), "-%016llx.lock", static_cast<unsigned long long>(hash));
  return LockFolder() + "/tessaro-mutex-" + plain + suffix;
}

// Opens the lock file of a name and marks this process's handle on it with
// a shared lock, which the descriptor holds until it is closed; `elsewhere`
// tells whether another process has a handle of the name open (then this
// one did not make the mutex). -1 with errno set on failure.
//
// The locks are the open file's own (not the process's), and an exclusive
// one held turns shared at once: the test for other holders and the mark
// leave no moment in which a third process could find the name free.
int HoldLockFile(const std::u16string& name, bool& elsewhere) {
  elsewhere = false;
  const int fd = open(LockFileName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // the whole file
  const bool alone = fcntl(fd, F_OFD_SETLK, &lock) == 0;
  if (!alone && errno != EAGAIN && errno != EACCES) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  elsewhere = !alone;
  // Another process making the name holds it exclusively only for a moment.
  lock.l_type = F_RDLCK;
  int marked;
  do {
    marked = fcntl(fd, alone ? F_OFD_SETLK : F_OFD_SETLKW, &lock);
  } while (marked != 0 && errno == EINTR);
  if (marked != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

HANDLE NewHandle(std::shared_ptr<MutexObject> mutex, bool owned) {
  if (owned) {
    std::lock_guard hold(Win32Internal::WaitLock());
    mutex->Satisfy();
  }
  return Win32Internal::InsertHandle(std::move(mutex));
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (lpName == nullptr || lpName[0] == 0) {
    SetLastError(ERROR_SUCCESS);
    return NewHandle(std::make_shared<MutexObject>(std::u16string(), -1), bInitialOwner != FALSE);
  }
  const std::u16string name(lpName);
  Names& names = TheNames();
  std::lock_guard hold(names.lock);
  if (const auto it = names.mutexes.find(name); it != names.mutexes.end()) {
    if (std::shared_ptr<MutexObject> existing = it->second.lock()) {
      HANDLE handle = NewHandle(std::move(existing), false);
      SetLastError(ERROR_ALREADY_EXISTS);
      return handle;
    }
  }
  bool elsewhere = false;
  const int lockFile = HoldLockFile(name, elsewhere);
  if (lockFile < 0) {
    SetLastError(Win32Internal::ErrorFromErrno(errno));
    return nullptr;
  }
  auto mutex = std::make_shared<MutexObject>(name, lockFile);
  names.mutexes[name] = mutex;
  HANDLE handle = NewHandle(std::move(mutex), bInitialOwner != FALSE && !elsewhere);
  SetLastError(elsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE hMutex) {
  const auto mutex = Win32Internal::LookupHandleAs<MutexObject>(hMutex);
  if (mutex == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!mutex->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
