#include "IniFile.h"

#include "DebugApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

namespace Setstore {

namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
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

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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

// Where the file is: an open folder and the file's name in it. Every step of
// an edit (the lock, the read, the new file and its rename) is made from this
// one folder, so that a folder swapped on the way after the checks (for a
// link to another place) cannot redirect the edit.
struct Place {
  Descriptor folder;
  std::string name;
  bool followed = false;  // reached through a link
  uid_t owner = 0;        // when followed: who owns the links, and must own the file
};

bool IsPlainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Opens the folder of `path` (a link's text) from `from` (or from the root
// for an absolute path) without following any link on the way: a folder on
// the path that is a link is refused. False when a folder cannot be opened or
// the last part is no file name.
bool WalkTo(int from, const std::string& path, Place& place) {
  Descriptor folder(path.front() == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                        : openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t begin = 0;
  for (;;) {
    const std::size_t slash = path.find('/', begin);
    const std::string part = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    if (slash == std::string::npos) {
      if (folder.Get() < 0 || !IsPlainName(part)) return false;
      // Opened again for reading: its entries are listed and it is flushed.
      place.folder.Reset(openat(folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      place.name = part;
      return place.folder.Get() >= 0;
    }
    if (!part.empty() && part != ".") {
      folder.Reset(openat(folder.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (folder.Get() < 0) return false;
    begin = slash + 1;
  }
}

// The file the settings path stands for: a symbolic link there is followed
// (and a link to a link), so that the new file replaces the link's target and
// the link stays. A link is followed only where its owner could write the
// file itself: the first link is the effective user's or the settings
// folder's owner's, every later link and the file it leads to (or, for a file
// not made yet, the folder it would be made in) have that same owner, the
// file is a plain file, and its folder is not one that anyone may write to.
// The folders on a link's way are opened one by one without following links.
// False for any other link, a loop of links, or one that cannot be read: the
// file is then not written, and neither the link nor its target is touched.
// The file's owner is looked at again on its descriptor once it is open.
bool FindFile(const std::string& path, Place& place) {
  place.folder.Reset(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  place.name = NameOf(path);
  struct stat info {};
  struct stat folder {};
  if (place.folder.Get() < 0 || !IsPlainName(place.name)) return false;
  if (fstatat(place.folder.Get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISLNK(info.st_mode)) return true;
  if (fstat(place.folder.Get(), &folder) != 0) return false;
  place.followed = true;
  place.owner = info.st_uid;
  if (place.owner != geteuid() && place.owner != folder.st_uid) return false;
  for (int hop = 0; hop < 40; ++hop) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(place.folder.Get(), place.name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    Place next;
    if (!WalkTo(place.folder.Get(), target, next)) return false;
    place.folder = std::move(next.folder);
    place.name = std::move(next.name);
    const bool exists = fstatat(place.folder.Get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && S_ISLNK(info.st_mode) && info.st_uid == place.owner) continue;
    if (exists && (info.st_uid != place.owner || !S_ISREG(info.st_mode))) return false;
    if (fstat(place.folder.Get(), &folder) != 0 || !S_ISDIR(folder.st_mode) || (folder.st_mode & S_IWOTH) != 0) {
      return false;
    }
    if (!exists && folder.st_uid != place.owner) return false;
    return true;
  }
  return false;
}

// Opens the file locked against the other writers, making it when it does
// not exist (`made`); never through a link (one put there since the look is
// refused). The lock is on the file that is at the name when it is held: a
// writer that replaced the file while this one waited leaves the lock on the
// old one, so it is taken again on the new one.
bool LockForWriting(const Place& place, Descriptor& fd, struct stat& info, bool& made) {
  constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = false;
    fd.Reset(openat(place.folder.Get(), place.name.c_str(), kOpen));
    if (fd.Get() < 0 && errno == ENOENT) {
      fd.Reset(openat(place.folder.Get(), place.name.c_str(), kOpen | O_CREAT | O_EXCL, 0644));
      made = fd.Get() >= 0;
      if (fd.Get() < 0 && errno == EEXIST) continue;  // another writer made it meanwhile
    }
    if (fd.Get() < 0) return false;
    int locked;
    do {
      locked = flock(fd.Get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat atName {};
    if (locked != 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (fstatat(place.folder.Get(), place.name.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
        atName.st_dev == info.st_dev && atName.st_ino == info.st_ino) {
      return true;
    }
  }
  return false;
}

// A writer's new file is "<file>.~tmp-XXXXXX" beside the file (six letters
// and digits), locked (flock) by its writer from the moment it is made until
// it is renamed over the file. One whose lock can be taken was left by a
// writer that is gone. A name that only looks alike (a user's
// "<file>.~backup") is not one of these.
constexpr std::string_view kTemporaryMark = ".~tmp-";
constexpr std::size_t kTemporaryRandom = 6;
constexpr std::string_view kTemporaryLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryRandom || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size())) {
    if (kTemporaryLetters.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Removes the new files that writers of the file left when they were killed
// before their rename. Called under the writers' lock on the file.
void RemoveLeftovers(const Place& place) {
  const std::string prefix = place.name + std::string(kTemporaryMark);
  DIR* folder = fdopendir(openat(place.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name(entry->d_name);
    if (IsTemporaryName(name, prefix)) found.emplace_back(name);
  }
  closedir(folder);
  for (const std::string& name : found) {
    Descriptor fd(openat(place.folder.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    unlinkat(place.folder.Get(), name.c_str(), 0);
  }
}

// Makes a new file of a name of its own beside the file (never opening one
// that is there, nor a link), into `temporary`.
Descriptor MakeTemporary(const Place& place, std::string& temporary) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = place.name + std::string(kTemporaryMark);
    for (std::size_t i = 0; i < kTemporaryRandom; ++i) {
      temporary += kTemporaryLetters[entropy() % kTemporaryLetters.size()];
    }
    Descriptor fd(openat(place.folder.Get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (fd.Get() >= 0 || errno != EEXIST) return fd;
  }
  return Descriptor();
}

// Writes `bytes` as the new file in place of the file, with the permissions
// of the file that was read and, where this process may give it, its owner.
bool Replace(const Place& place, const std::string& bytes, const struct stat& old) {
  std::string temporary;
  Descriptor fd = MakeTemporary(place, temporary);
  if (fd.Get() < 0) return false;
  // Held until the file is renamed: until then no one takes it for a leftover.
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    [[maybe_unused]] const int kept = fchown(fd.Get(), old.st_uid, old.st_gid);  // else the writer's
  }
  const bool written = flock(fd.Get(), LOCK_EX) == 0 && fchmod(fd.Get(), old.st_mode & 0777) == 0 &&
                       WriteAll(fd.Get(), bytes) && fsync(fd.Get()) == 0;
  if (!written || renameat(place.folder.Get(), temporary.c_str(), place.folder.Get(), place.name.c_str()) != 0) {
    unlinkat(place.folder.Get(), temporary.c_str(), 0);
    return false;
  }
  fd.Reset();
  // The rename itself reaches the disk with the folder.
  fsync(place.folder.Get());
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
  Place place;
  Descriptor fd;
  struct stat info {};
  bool made = false;
  std::string bytes;
  if (!FindFile(m_path, place) || !LockForWriting(place, fd, info, made)) return kIoError;
  // The file that was opened, as checked on its descriptor: through a link
  // it is the link owner's (or was made here, in a folder of theirs).
  if (place.followed && !made && info.st_uid != place.owner) return kIoError;
  if (info.st_nlink > 1) {
    // The new file would take this name only, and the file's other names
    // would keep the old text: the two would part without a word.
    const std::string why = "Setstore: " + m_path + " has " + std::to_string(info.st_nlink) +
                            " names (hard links): not written, the other names would keep the old values\n";
    OutputDebugStringA(why.c_str());
    return kIoError;
  }
  if (!ReadAll(fd.Get(), bytes)) return kIoError;
  RemoveLeftovers(place);
  IniDocument document = IniDocument::Parse(bytes);
  m_document = document;
  m_identity = Identity{info.st_dev, info.st_ino, info.st_size, ModifiedNs(info)};
  const Status status = edit(document);
  if (status != kOk) return status;
  const std::string text = document.Serialize();
  if (text == bytes) return kOk;
  if (text.size() > kMaxFileBytes) return kTooLarge;
  if (!Replace(place, text, info)) return kIoError;
  m_document = std::move(document);
  // Read back on the next use: the new file's identity is only known then.
  m_identity = Identity{};
  return kOk;
}

}  // namespace Setstore
