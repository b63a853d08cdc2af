/*
 * Works on files through C run-time descriptors; failed opens, reads and writes become thrown
 * runtime errors. Open stores the path and flags that later calls depend on: Write tests them for
 * write access, Close for deletion. Copies share one descriptor holder, whose reference count
 * tells Close when it may really close.
 */
#include "System/File.h"

#include <cstdio>

#include "Crt.h"

namespace PX {

namespace {

constexpr const char* kFileSource = "Utilities\\Storage\\PXFile";

[[noreturn]] void Fail(const char* function, int line, const char* what) {
  ThrowError<std::runtime_error>(ErrorSite{function, kFileSource, line}, what);
}

}  // namespace

File::File(const WString& folder, const WString& name, std::uint32_t flags) : m_flags(flags) {
  Open(folder, name, flags);
}

File::~File() { Close(); }

PXRESULT File::Open(const WString& folder, const WString& name, std::uint32_t flags) {
  if (m_descriptor != nullptr) {
    return 1;
  }
  WString path;
  if (!name.IsEmpty()) {
    path = folder + WString(u"\\") + name;
  } else if (folder.IsEmpty()) {
    Fail("PX::File::Open", 294, "invalid pathname");
  } else {
    path = folder;
  }
  m_name = name;
  m_path = path;
  m_flags = flags;
  // Binary mode keeps the run-time from translating line ends, so byte counts match the file.
  // ReadWrite | Create (0xA0000) gives _O_RDWR | _O_CREAT; Exclusive without Create has no effect.
  int oflag = _O_BINARY | ((flags & ReadWrite) != 0 ? _O_RDWR : _O_RDONLY);
  if ((flags & Create) != 0) {
    oflag |= _O_CREAT;
    if ((flags & Exclusive) != 0) {
      oflag |= _O_EXCL;
    }
  }
  int fd = -1;
  if (_wsopen_s(&fd, m_path.GetData(), oflag, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0 || fd < 0) {
    Fail("PX::File::Open", 422, "open");
  }
  RCPtr<LHolder<int>> holder(new LHolder<int>);
  holder->SetValue(fd);
  m_descriptor = holder;
  return 0;
}

PXRESULT File::Close() {
  // With two copies the count is 2, so this returns with the descriptor still open; a copy's
  // reference goes only when that copy is destroyed.
  if (m_descriptor == nullptr || m_descriptor->GetRefCount() != 1) {
    return 0;
  }
  _close(m_descriptor->GetValue());
  // Deletion follows the close, since Windows does not delete a file that this descriptor still
  // holds open.
  if ((m_flags & DeleteOnClose) != 0) {
    _wunlink(m_path.GetData());
  }
  m_descriptor = nullptr;
  return 0;
}

int File::Read(void* buffer, std::int32_t count, std::int32_t offset) {
  const int fd = Descriptor();
  if (offset != -1 && _lseek(fd, offset, SEEK_SET) != offset) {
    Fail("PX::File::Read", 476, "lseek");
  }
  // A negative count is refused by _read (it would be a length above 2 GiB).
  const int got = _read(fd, buffer, static_cast<unsigned int>(count));
  if (got == -1) {
    Fail("PX::File::Read", 503, "read");
  }
  return got;
}

int File::Write(const void* data, std::int32_t count, std::int32_t offset) {
  if ((m_flags & ReadWrite) == 0) {
    Fail("PX::File::Write", 598, "file is read only");
  }
  const int fd = Descriptor();
  if (offset != -1 && _lseek(fd, offset, SEEK_SET) != offset) {
    Fail("PX::File::Write", 607, "lseek");
  }
  // A full disk can make this less than count without an error, so callers compare the two.
  const int written = _write(fd, data, static_cast<unsigned int>(count));
  if (written == -1) {
    Fail("PX::File::Write", 643, "write");
  }
  return written;
}

int File::Seek(std::int32_t offset, std::int32_t whence) { return _lseek(Descriptor(), offset, whence); }

int File::GetLength() {
  struct _stat status{};
  if (_fstat(Descriptor(), &status) != 0) {
    Fail("PX::File::GetLength", 113, "fstat");
  }
  return static_cast<int>(status.st_size);
}

}  // namespace PX
