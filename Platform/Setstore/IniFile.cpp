#include "IniFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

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

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path stands for: a symbolic link at the path is followed (and
// a link to a link), so that the new file replaces the link's target and the
// link stays. A link is followed only where its owner could write the file
// itself: the first link is the effective user's or the settings folder's
// owner's, every later link and the file it leads to (or, for a file not made
// yet, the folder it would be made in) have that same owner, the file is a
// plain file, and its folder is not one that anyone may write to. False for
// any other link, a loop of links, or one that cannot be read: the file is
// then not written, and neither the link nor its target is touched.
bool FollowLinks(std::string path, std::string& file) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
    file = std::move(path);
    return true;
  }
  struct stat folder {};
  if (stat(FolderOf(path).c_str(), &folder) != 0) return false;
  const uid_t owner = info.st_uid;
  if (owner != geteuid() && owner != folder.st_uid) return false;
  for (int hop = 0; hop < 40; ++hop) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    path = target.front() == '/' ? std::move(target) : FolderOf(path) + "/" + target;
    const bool exists = lstat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && S_ISLNK(info.st_mode) && info.st_uid == owner) continue;
    if (exists && (info.st_uid != owner || !S_ISREG(info.st_mode))) return false;
    if (stat(FolderOf(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || (folder.st_mode & S_IWOTH) != 0) {
      return false;
    }
    if (!exists && folder.st_uid != owner) return false;
    file = std::move(path);
    return true;
  }
  return false;
}

// A writer's new file is "<file>.~tmp-XXXXXX" beside the file (mkostemp's
// six letters and digits), locked (flock) by its writer from the moment it is
// made until it is renamed over the file. One whose lock can be taken was left
// by a writer that is gone. A name that only looks alike (a user's
// "<file>.~backup") is not one of these.
constexpr std::string_view kTemporaryMark = ".~tmp-";
constexpr std::size_t kTemporaryRandom = 6;  // mkostemp's XXXXXX

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryRandom || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes the new files that writers of `file` left when they were killed
// before their rename. Called under the writers' lock on the file.
void RemoveLeftovers(const std::string& file) {
  const std::string prefix = NameOf(file) + std::string(kTemporaryMark);
  Descriptor folderFd(open(FolderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.Get() < 0) return;
  DIR* folder = fdopendir(dup(folderFd.Get()));
  if (folder == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name(entry->d_name);
    if (IsTemporaryName(name, prefix)) found.emplace_back(name);
  }
  closedir(folder);
  for (const std::string& name : found) {
    Descriptor fd(openat(folderFd.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    unlinkat(folderFd.Get(), name.c_str(), 0);
  }
}

// Writes `bytes` as the new file at `path`, with the old file's permissions
// and, where this process may give it, its owner.
bool Replace(const std::string& path, const std::string& bytes, const struct stat& old) {
  std::string temporary = path + std::string(kTemporaryMark) + std::string(kTemporaryRandom, 'X');
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) return false;
  // Held until the file is renamed: until then no one takes it for a leftover.
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    [[maybe_unused]] const int kept = fchown(fd.Get(), old.st_uid, old.st_gid);  // else the writer's
  }
  const bool written = flock(fd.Get(), LOCK_EX) == 0 && fchmod(fd.Get(), old.st_mode & 0777) == 0 &&
                       WriteAll(fd.Get(), bytes) && fsync(fd.Get()) == 0;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  fd.Reset();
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
  std::string file;
  if (!FollowLinks(m_path, file) || !LockForWriting(file, fd, info) || !ReadAll(fd.Get(), bytes)) return kIoError;
  RemoveLeftovers(file);
  IniDocument document = IniDocument::Parse(bytes);
  m_document = document;
  m_identity = Identity{info.st_dev, info.st_ino, info.st_size, ModifiedNs(info)};
  const Status status = edit(document);
  if (status != kOk) return status;
  const std::string text = document.Serialize();
  if (text == bytes) return kOk;
  if (text.size() > kMaxFileBytes) return kTooLarge;
  if (!Replace(file, text, info)) return kIoError;
  m_document = std::move(document);
  // Read back on the next use: the new file's identity is only known then.
  m_identity = Identity{};
  return kOk;
}

}  // namespace Setstore
