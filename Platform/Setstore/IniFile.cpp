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

// Says in the debug output why the file at `path` is not written.
bool Refuse(const std::string& path, const std::string& why) {
  const std::string text = "Setstore: " + path + ": not written, " + why + "\n";
  OutputDebugStringA(text.c_str());
  return false;
}

// The parts of a path (or of a link's text) in reverse order, the first on
// top, for the walk to take one by one.
void PushParts(const std::string& path, std::vector<std::string>& parts) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const std::string part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// The file the settings path stands for, found by opening its folders one by
// one from the root (or from the working folder) without following any link
// past its check, so that a name swapped for a link after the check cannot
// redirect the walk. A link on the way is followed only where its owner could
// have written what it leads to:
//   - any link (a folder's or the file's) is followed only when its owner is
//     the effective user or the owner of the folder holding it;
//   - a folder's link of root's or of the effective user's leads anywhere
//     (the writer could go there itself: "/home -> var/home");
//   - a folder's link of another user, and every link of the file itself
//     (and the links it leads to), bind the walk to its owner: every later
//     link of those has that same owner, the file is a plain file of that
//     owner (or, when it is not made yet, the folder it would be made in is
//     theirs), and its folder is not one that anyone may write to.
// Every refusal (a link of another owner, a loop of links, one that cannot be
// read) is said in the debug output; the file is then not written, and
// neither the links nor what they lead to are touched. The final folder is
// opened for reaching names only, so one that may be entered but not read
// is written too. The file's owner is looked at again on its descriptor once
// it is open.
bool FindFile(const std::string& path, Place& place) {
  std::vector<std::string> parts;
  PushParts(path, parts);
  if (parts.empty() || !IsPlainName(parts.front())) return false;
  const int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  place.folder.Reset(open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  place.followed = false;
  int links = 0;
  while (!parts.empty()) {
    if (place.folder.Get() < 0) return false;
    const std::string part = std::move(parts.back());
    parts.pop_back();
    const bool last = parts.empty();
    struct stat info {};
    if (!last || part == "..") {
      Descriptor next(openat(place.folder.Get(), part.c_str(), kFolder));
      if (next.Get() >= 0) {
        place.folder = std::move(next);
        continue;
      }
      // Not opened: a link is looked at below; anything else fails the walk.
      if ((errno != ELOOP && errno != ENOTDIR) ||
          fstatat(place.folder.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
        return false;
      }
    } else if (const bool exists = fstatat(place.folder.Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
               !exists || !S_ISLNK(info.st_mode)) {
      // The file, or the name it will be made under.
      if (!exists && errno != ENOENT) return false;
      place.name = part;
      if (!IsPlainName(part)) return false;
      if (!exists && errno != ENOENT) return false;
      if (!place.followed) return true;
      struct stat folder {};
      if (exists && (info.st_uid != place.owner || !S_ISREG(info.st_mode))) {
        return Refuse(path, "the file a link leads to is not a plain file of the link's owner");
      }
      if (fstat(place.folder.Get(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
      if ((folder.st_mode & S_IWOTH) != 0) {
        return Refuse(path, "a link leads into a folder anyone may write to");
      }
      if (!exists && folder.st_uid != place.owner) {
        return Refuse(path, "a link leads to a folder its owner does not own");
      }
      return true;
    }
    // `part` is a link in the folder reached so far.
    struct stat holder {};
    if (fstat(place.folder.Get(), &holder) != 0) return false;
    const std::string where = " (link \"" + part + "\")";
    if (info.st_uid != geteuid() && info.st_uid != holder.st_uid) {
      return Refuse(path, "a link on the way is neither the writer's nor its folder's owner's" + where);
    }
    const bool binds = last || (info.st_uid != geteuid() && info.st_uid != 0);
    if (place.followed && binds && info.st_uid != place.owner) {
      return Refuse(path, "links on the way have different owners" + where);
    }
    if (binds) {
      place.followed = true;
      place.owner = info.st_uid;
    }
    if (++links > 40) return Refuse(path, "too many links on the way (a loop?)" + where);
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(place.folder.Get(), part.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
      return Refuse(path, "a link on the way cannot be read" + where);
    }
    target.resize(static_cast<std::size_t>(length));
    PushParts(target, parts);
    if (parts.empty()) return false;
    if (target.front() == '/') place.folder.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
  // The rename itself reaches the disk with the folder (where it may be
  // opened for that: the walk opened it for reaching names only).
  if (const Descriptor folder(openat(place.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.Get() >= 0) {
    fsync(folder.Get());
  }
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
