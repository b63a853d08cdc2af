#include "IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Setstore {

namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd;
};

std::string NativePath(const std::string& platformPath) {
  std::string path = platformPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

long long ModifiedNs(const struct stat& info) {
  return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// The whole of an open regular file, at most one byte past the limit (which
// tells a file that is too long). False on a read error.
bool ReadAll(int fd, std::string& bytes) {
  bytes.clear();
  char chunk[16384];
  while (bytes.size() <= kMaxFileBytes) {
    const ssize_t got = read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxFileBytes + 1) bytes.resize(kMaxFileBytes + 1);
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Opens the file at `path` locked against the other writers, making it when
// it does not exist. The lock is on the file that is at the path when it is
// held: a writer that replaced the file while this one waited leaves the
// lock on the old one, so it is taken again on the new one.
bool LockForWriting(const std::string& path, Descriptor& fd, struct stat& info) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fd.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
    if (fd.Get() < 0) return false;
    int locked;
    do {
      locked = flock(fd.Get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat atPath {};
    if (locked != 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (stat(path.c_str(), &atPath) == 0 && atPath.st_dev == info.st_dev && atPath.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// Writes `bytes` as the new file at `path`, with the old file's permissions.
bool Replace(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) return false;
  const bool written = fchmod(fd.Get(), mode & 0777) == 0 && WriteAll(fd.Get(), bytes) && fsync(fd.Get()) == 0;
  fd.Reset();
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  Descriptor folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0) fsync(folder.Get());
  return true;
}

}  // namespace

Status IniFile::Open(const std::string& platformPath, std::unique_ptr<IniFile>& file) {
  std::unique_ptr<IniFile> opened(new IniFile(NativePath(platformPath)));
  if (opened->m_path.empty()) return kInvalidArgument;
  if (const Status status = opened->Reload(); status != kOk) return status;
  file = std::move(opened);
  return kOk;
}

Status IniFile::Reload() {
  struct stat info {};
  if (stat(m_path.c_str(), &info) != 0) {
    if (errno != ENOENT) return kIoError;
    m_document = IniDocument();
    m_identity = Identity{};
    return kOk;
  }
  const Identity identity{info.st_dev, info.st_ino, info.st_size, ModifiedNs(info)};
  if (identity == m_identity) return kOk;
  Descriptor fd(open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string bytes;
  if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !ReadAll(fd.Get(), bytes)) {
    return kIoError;
  }
  m_document = IniDocument::Parse(bytes);
  m_identity = Identity{info.st_dev, info.st_ino, info.st_size, ModifiedNs(info)};
  return kOk;
}

const IniDocument& IniFile::Current() {
  Reload();
  return m_document;
}

Status IniFile::Edit(const std::function<Status(IniDocument&)>& edit) {
  Descriptor fd;
  struct stat info {};
  std::string bytes;
  if (!LockForWriting(m_path, fd, info) || !ReadAll(fd.Get(), bytes)) return kIoError;
  IniDocument document = IniDocument::Parse(bytes);
  m_document = document;
  m_identity = Identity{info.st_dev, info.st_ino, info.st_size, ModifiedNs(info)};
  const Status status = edit(document);
  if (status != kOk) return status;
  const std::string text = document.Serialize();
  if (text == bytes) return kOk;
  if (text.size() > kMaxFileBytes) return kTooLarge;
  if (!Replace(m_path, text, info.st_mode)) return kIoError;
  m_document = std::move(document);
  // Read back on the next use: the new file's identity is only known then.
  m_identity = Identity{};
  return kOk;
}

}  // namespace Setstore
