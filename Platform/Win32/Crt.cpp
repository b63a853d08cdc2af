/*
 * Carries out the run-time's descriptor calls with their POSIX counterparts. Wide paths pass
 * through ToNativePath and open flags through NativeOpenFlags on the way in; _fstat and _wstat
 * share FillStat on the way out. _wsopen_s returns its error number, while the other calls return
 * -1 on failure. Descriptors are the system's own, so nothing is kept between calls.
 */
#include "Crt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "Win32Paths.h"

namespace {

int NativeOpenFlags(int oflag) {
  int flags = 0;
  // The access mode is a value in the low two bits, not a set of flags: _O_RDONLY is 0 and cannot
  // be tested with a mask. For example 0x0102 selects _O_RDWR here and gains O_CREAT below.
  switch (oflag & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY:
      flags = O_WRONLY;
      break;
    case _O_RDWR:
      flags = O_RDWR;
      break;
    default:
      flags = O_RDONLY;
      break;
  }
  if ((oflag & _O_APPEND) != 0) flags |= O_APPEND;
  if ((oflag & _O_CREAT) != 0) flags |= O_CREAT;
  if ((oflag & _O_TRUNC) != 0) flags |= O_TRUNC;
  if ((oflag & _O_EXCL) != 0) flags |= O_EXCL;
  // O_CLOEXEC keeps the descriptor from leaking into a program started with exec.
  return flags | O_CLOEXEC;
}

void FillStat(const struct stat& native, struct _stat* buffer) {
  // Anything but a folder or a regular file gets no type bit. Only the owner's permissions count
  // below, so a regular file with mode 0644 reports 0x8000 + 0x0100 + 0x0080 = 0x8180.
  buffer->st_mode = S_ISDIR(native.st_mode) ? _S_IFDIR : S_ISREG(native.st_mode) ? _S_IFREG : 0;
  if ((native.st_mode & S_IRUSR) != 0) buffer->st_mode |= _S_IREAD;
  if ((native.st_mode & S_IWUSR) != 0) buffer->st_mode |= _S_IWRITE;
  buffer->st_size = native.st_size;
}

}  // namespace

errno_t _wsopen_s(int* pfh, LPCWSTR filename, int oflag, int, int pmode) {
  if (pfh == nullptr) {
    return EINVAL;
  }
  *pfh = -1;
  if (filename == nullptr) {
    return EINVAL;
  }
  mode_t mode = 0;
  // Reading is granted to everyone but writing to the owner alone: both bits together give 0644,
  // which the umask may narrow. The mode matters only when the call creates the file.
  if ((pmode & _S_IREAD) != 0) mode |= S_IRUSR | S_IRGRP | S_IROTH;
  if ((pmode & _S_IWRITE) != 0) mode |= S_IWUSR;
  const int fd = ::open(Win32Internal::ToNativePath(filename).c_str(), NativeOpenFlags(oflag), mode);
  if (fd < 0) {
    return errno;
  }
  *pfh = fd;
  return 0;
}

int _close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

int _read(int fd, void* buffer, unsigned int count) {
  // A negative count arrives as a huge unsigned one, -1 as 4294967295, and is refused here. The
  // limit also makes the byte count fit the int that is returned.
  if (count > INT_MAX || (buffer == nullptr && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = ::read(fd, buffer, count);
  return n < 0 ? -1 : static_cast<int>(n);
}

int _write(int fd, const void* buffer, unsigned int count) {
  if (count > INT_MAX || (buffer == nullptr && count > 0)) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = ::write(fd, buffer, count);
  return n < 0 ? -1 : static_cast<int>(n);
}

LONG _lseek(int fd, LONG offset, int origin) {
  const off_t position = ::lseek(fd, offset, origin);
  if (position < 0 || position > LONG_MAX) {
    if (position > LONG_MAX) {
      errno = EINVAL;
    }
    return -1;
  }
  return static_cast<LONG>(position);
}

int _fstat(int fd, struct _stat* buffer) {
  struct stat native{};
  if (buffer == nullptr || ::fstat(fd, &native) != 0) {
    return -1;
  }
  FillStat(native, buffer);
  return 0;
}

int _wstat(LPCWSTR path, struct _stat* buffer) {
  struct stat native{};
  if (path == nullptr || buffer == nullptr || ::stat(Win32Internal::ToNativePath(path).c_str(), &native) != 0) {
    return -1;
  }
  FillStat(native, buffer);
  return 0;
}

int _wunlink(LPCWSTR filename) {
  if (filename == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(Win32Internal::ToNativePath(filename).c_str()) == 0 ? 0 : -1;
}

int _waccess(LPCWSTR path, int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int native = F_OK;
  if ((mode & 2) != 0) native |= W_OK;
  if ((mode & 4) != 0) native |= R_OK;
  return ::access(Win32Internal::ToNativePath(path).c_str(), native) == 0 ? 0 : -1;
}
