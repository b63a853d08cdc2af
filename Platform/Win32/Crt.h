// The C run-time's descriptor-level file calls, with the platform's flag
// values. Descriptors are this machine's own; wide paths as in FileApi.h.
//
//   int fd = -1;
//   if (_wsopen_s(&fd, path, _O_BINARY | _O_RDWR | _O_CREAT, _SH_DENYNO, _S_IREAD | _S_IWRITE) == 0) {
//     _write(fd, data, size);
//     _close(fd);
//   }
//
// There is no text mode here: _O_TEXT and _O_BINARY both read and write the
// bytes as they are. Sharing modes are accepted and not enforced.
#pragma once

#include <cstdint>

#include "WinTypes.h"

using errno_t = int;

constexpr int _O_RDONLY = 0x0000;
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_RDWR = 0x0002;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_CREAT = 0x0100;
constexpr int _O_TRUNC = 0x0200;
constexpr int _O_EXCL = 0x0400;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;

constexpr int _SH_DENYRW = 0x10;
constexpr int _SH_DENYWR = 0x20;
constexpr int _SH_DENYRD = 0x30;
constexpr int _SH_DENYNO = 0x40;

constexpr int _S_IFMT = 0xF000;
constexpr int _S_IFDIR = 0x4000;
constexpr int _S_IFREG = 0x8000;
constexpr int _S_IREAD = 0x0100;
constexpr int _S_IWRITE = 0x0080;

// What _wstat and _fstat report: the mode (_S_IFDIR, _S_IFREG) and the size.
struct _stat {
  std::uint32_t st_mode;
  std::int64_t st_size;
};

// 0 and the descriptor in *pfh, or the error number and *pfh = -1.
errno_t _wsopen_s(int* pfh, LPCWSTR filename, int oflag, int shflag, int pmode);
int _close(int fd);
// Bytes read or written, -1 on failure (a negative count is refused).
int _read(int fd, void* buffer, unsigned int count);
int _write(int fd, const void* buffer, unsigned int count);
// The new position, -1 on failure or when it does not fit in 32 bits.
LONG _lseek(int fd, LONG offset, int origin);
int _fstat(int fd, struct _stat* buffer);
int _wstat(LPCWSTR path, struct _stat* buffer);
int _wunlink(LPCWSTR filename);
// mode 0: exists; 2: writable; 4: readable; 6: both. 0 when granted, else -1.
int _waccess(LPCWSTR path, int mode);
