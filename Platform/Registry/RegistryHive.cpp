/*
 * Keeps a registry, a tree of keys with their values, in the memory of the process, and saves it
 * to or loads it from a binary file. Callers hold numbers, not pointers: an operation on a key
 * takes the hive's lock and looks the number up in the index, where a deleted key is no longer
 * found. Tree and index must change together, so nodes enter through NewChild or Index and leave
 * through Forget or DeleteKey. File reading, parsing and writing happen outside the lock, which is
 * held just to serialise or swap the tree.
 */
#include "RegistryHive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

namespace Registry {
namespace {

// Only a to z are folded, so names that differ in the case of another letter, such as é and É, are
// different names. The child map and NamesEqual both rest on this function and must keep agreeing.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Gives the form under which a child is filed: "Software" and "SOFTWARE" both become "SOFTWARE". A
// lookup in children with an unfolded name would miss.
std::u16string Folded(std::u16string_view name) {
  std::u16string folded(name);
  for (auto& c : folded) c = Fold(c);
  return folded;
}

// System time (100 ns since 1601) of a write; the hive keeps its own, so it
// does not depend on the machine clock.
LONGLONG SystemTimeNow() {
  constexpr LONGLONG kUnixEpochAsSystemTime = 116'444'736'000'000'000LL;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Nanoseconds divided by 100 give the unit of the result: one second after the Unix epoch adds
  // 10,000,000 and yields 116,444,736,010,000,000.
  return kUnixEpochAsSystemTime + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// A node owns its children, while parent is a plain pointer back and is null at the root. Nodes
// are held by unique_ptr, so their addresses stay the same when the map changes or is moved, and
// the index can point straight at them.
struct Node {
  KeyId id = 0;
  std::u16string name;
  Node* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name
  std::vector<Value> values;                                  // creation order
  LONGLONG lastWriteTime = 0;
};

// The tree and the index of live keys; `lock` guards both.
struct Hive {
  std::mutex lock;
  std::unique_ptr<Node> root;
  std::unordered_map<KeyId, Node*> live;
  // Counted up and not reset by Fresh or Load, so a number held from before does not come to mean
  // a newer key.
  KeyId nextId = 1;

  // The caller must have checked that no child has this name in any case. The assignment into
  // children would otherwise destroy the old node while the index still pointed at it.
  Node* NewChild(Node* parent, std::u16string_view name) {
    auto node = std::make_unique<Node>();
    node->id = nextId++;
    node->name = std::u16string(name);
    node->parent = parent;
    node->lastWriteTime = SystemTimeNow();
    Node* raw = node.get();
    live[raw->id] = raw;
    parent->children[Folded(name)] = std::move(node);
    parent->lastWriteTime = raw->lastWriteTime;
    return raw;
  }

  // Takes a whole subtree out of the index but frees nothing. It must run before the nodes are
  // destroyed, as it walks them and as live would otherwise keep dangling pointers.
  void Forget(Node* node) {
    for (auto& [name, child] : node->children) Forget(child.get());
    live.erase(node->id);
  }

  // Replaces the whole tree with the default keys. Numbers given out earlier, the root's included,
  // are then answered with KeyDeleted.
  void Fresh() {
    if (root) Forget(root.get());
    root = std::make_unique<Node>();
    root->id = nextId++;
    root->name = u"Registry";
    live[root->id] = root.get();
    Node* machine = NewChild(root.get(), u"Machine");
    Node* system = NewChild(machine, u"System");
    Node* controlSet = NewChild(system, u"CurrentControlSet");
    NewChild(controlSet, u"Control");
    NewChild(controlSet, u"Services");
    NewChild(machine, u"Software");
    NewChild(NewChild(machine, u"Hardware"), u"DeviceMap");
    NewChild(NewChild(root.get(), u"User"), u".Default");
  }

  Node* Find(KeyId id) {
    const auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }
};

Hive& TheHive() {
  // Initialising a local static is thread-safe in C++, so the first use builds the hive once, with
  // its default keys in place before another thread sees it.
  static Hive* hive = [] {
    auto* h = new Hive;  // lives as long as the process: other globals may use it at exit
    h->Fresh();
    return h;
  }();
  return *hive;
}

// Splits a path into its components; false on an empty component or one too long.
bool Split(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  // "\Machine\Software\" gives "Machine" and "Software", while two separators in the middle give
  // an empty part and fail. An empty path succeeds with no parts, which makes OpenKey answer the
  // base key itself. The parts are views into the caller's text and copy nothing.
  while (!path.empty()) {
    const size_t end = path.find(u'\\');
    const std::u16string_view part = path.substr(0, end);
    if (part.empty() || part.size() > kMaxKeyNameLength) {
      return false;
    }
    parts->push_back(part);
    if (end == std::u16string_view::npos) break;
    path.remove_prefix(end + 1);
    if (path.empty()) break;  // a trailing '\' is allowed
  }
  return true;
}

// The pointer leads into the node's vector: it holds until a value is added or erased, and just
// under the lock.
Value* FindValue(Node* node, std::u16string_view name) {
  for (auto& v : node->values) {
    if (NamesEqual(v.name, name)) return &v;
  }
  return nullptr;
}

// The maxima are in bytes and cover direct children only: a longest subkey name of 8 units is
// reported as 16.
void Describe(const Node* node, KeyInfo* info) {
  info->name = node->name;
  info->lastWriteTime = node->lastWriteTime;
  info->subkeys = static_cast<ULONG>(node->children.size());
  info->values = static_cast<ULONG>(node->values.size());
  info->maxSubkeyNameBytes = 0;
  info->maxValueNameBytes = 0;
  info->maxValueDataBytes = 0;
  for (const auto& [folded, child] : node->children) {
    info->maxSubkeyNameBytes = std::max<ULONG>(info->maxSubkeyNameBytes, static_cast<ULONG>(child->name.size() * 2));
  }
  for (const auto& v : node->values) {
    info->maxValueNameBytes = std::max<ULONG>(info->maxValueNameBytes, static_cast<ULONG>(v.name.size() * 2));
    info->maxValueDataBytes = std::max<ULONG>(info->maxValueDataBytes, static_cast<ULONG>(v.data.size()));
  }
}

// The file: "TSHIVE1\n", then the root's subtree. A node: u32 name length,
// name (UTF-16 units), i64 last write, u32 value count, values {u32 name
// length, name, u32 type, u32 data size, data}, u32 child count, children.
constexpr char kMagic[8] = {'T', 'S', 'H', 'I', 'V', 'E', '1', '\n'};
// These limits are checked in Read: 1,048,576 values or children in a key and 64 MiB of data in a
// value. The depth limit bounds Read's recursion, so a deeply nested file is refused before it
// uses up the stack.
constexpr std::uint32_t kMaxCount = 1u << 20;
constexpr std::uint32_t kMaxData = 1u << 26;
constexpr int kMaxDepth = 512;

// The bytes go out in the machine's own order, and Get32 copies them back the same way, so a file
// suits machines of one byte order.
void Put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutName(std::string& out, const std::u16string& s) {
  Put32(out, static_cast<std::uint32_t>(s.size()));
  out.append(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Read takes these fields in exactly this order, so the two must change together. Folded names and
// key numbers are not written; Read and Index make them anew.
void Write(std::string& out, const Node* node) {
  PutName(out, node->name);
  out.append(reinterpret_cast<const char*>(&node->lastWriteTime), 8);
  Put32(out, static_cast<std::uint32_t>(node->values.size()));
  for (const auto& v : node->values) {
    PutName(out, v.name);
    Put32(out, v.type);
    Put32(out, static_cast<std::uint32_t>(v.data.size()));
    out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  }
  Put32(out, static_cast<std::uint32_t>(node->children.size()));
  for (const auto& [folded, child] : node->children) Write(out, child.get());
}

// Reads from untrusted bytes: every length bounded by what is left.
struct Reader {
  // Refers to the caller's string, which must outlive the reader. at starts within the string and
  // moves only after a check, so in.size() - at does not wrap below zero.
  const std::string& in;
  size_t at = 0;
  bool Get32(std::uint32_t* v) {
    if (in.size() - at < 4) return false;
    std::memcpy(v, in.data() + at, 4);
    at += 4;
    return true;
  }
  bool GetBytes(size_t n, void* out) {
    if (in.size() - at < n) return false;
    if (n == 0) return true;  // an empty value's data has no address to copy to
    std::memcpy(out, in.data() + at, n);
    at += n;
    return true;
  }
  bool GetName(std::u16string* s, size_t maxLength) {
    std::uint32_t n;
    // What is left is halved instead of doubling n, and this comes before the resize: with 7 bytes
    // left, a length of 4 units fails because 7 / 2 is 3.
    if (!Get32(&n) || n > maxLength || (in.size() - at) / 2 < n) return false;
    s->resize(n);
    return GetBytes(n * 2u, s->data());
  }
};

// Fills a node that is not yet in the tree. On false it may be half filled, and the callers
// discard it; the hive is untouched, as numbers are given out later by Index.
bool Read(Reader& r, Node* node, int depth) {
  if (depth > kMaxDepth || !r.GetName(&node->name, kMaxKeyNameLength) || !r.GetBytes(8, &node->lastWriteTime)) {
    return false;
  }
  std::uint32_t values;
  if (!r.Get32(&values) || values > kMaxCount) return false;
  // A second value of one name is refused; the names are looked up in a set,
  // so that a file with many values costs no more than reading it.
  std::set<std::u16string> names;
  for (std::uint32_t i = 0; i < values; ++i) {
    Value v;
    std::uint32_t size;
    // The size is compared with the bytes left before the buffer is resized, so a short file
    // cannot ask for a large allocation.
    if (!r.GetName(&v.name, kMaxValueNameLength) || !r.Get32(&v.type) || !r.Get32(&size) || size > kMaxData ||
        size > r.in.size() - r.at) {
      return false;
    }
    v.data.resize(size);
    // The set holds folded names, so "Path" and "PATH" count as one name and the file is refused.
    if (!r.GetBytes(size, v.data.data()) || !names.insert(Folded(v.name)).second) return false;
    node->values.push_back(std::move(v));
  }
  std::uint32_t children;
  if (!r.Get32(&children) || children > kMaxCount) return false;
  for (std::uint32_t i = 0; i < children; ++i) {
    auto child = std::make_unique<Node>();
    child->parent = node;
    // A child needs a name, since Split refuses an empty component and the key could not be opened
    // by path. The top node's name may be empty.
    if (!Read(r, child.get(), depth + 1) || child->name.empty()) return false;
    const std::u16string folded = Folded(child->name);
    if (node->children.count(folded) != 0) return false;
    node->children[folded] = std::move(child);
  }
  return true;
}

// Gives loaded nodes their numbers and enters them in the index. The caller holds the lock.
void Index(Hive& hive, Node* node) {
  node->id = hive.nextId++;
  hive.live[node->id] = node;
  for (auto& [folded, child] : node->children) Index(hive, child.get());
}

// Puts `bytes` in `file` whole: a process that loads the file meanwhile reads
// the old file or the new one, never a part, and a write that fails (a full
// disk) leaves the old file and says so.
bool ReplaceFile(const std::string& file, const std::string& bytes) {
  // A new file of this save's own (never one another save is writing, nor
  // whatever a name fixed in advance would open), on the disk before it is
  // renamed over the old one, and the rename on the disk with its folder.
  std::string temporary = file + ".XXXXXX";
  // mkostemp fills in the X's in place. The new file lies in the same folder as the old one, so
  // the rename stays within one file system and replaces the name in one step.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat old {};
  // mkostemp creates the file for its owner alone, so the old file's permission bits are carried
  // over: 0640 stays 0640, and a first save gets 0644.
  bool written = fchmod(fd, stat(file.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644) == 0;
  // write may take less than it is given: if 4096 of 10000 bytes go out, the next round starts at
  // 4096. A result of 0 counts as failure, which keeps the loop from spinning.
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    written = put > 0;
    if (written) done += static_cast<std::size_t>(put);
  }
  written = written && fsync(fd) == 0;
  // close stands first so that the descriptor is released even when an earlier step has failed.
  written = close(fd) == 0 && written;
  if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  const std::size_t slash = file.rfind('/');
  // "hive" gives ".", "/hive" gives "/", and "/var/hive" gives "/var".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file already has its name here, so a folder that cannot be opened does not change the
  // answer.
  if (folderFd >= 0) {
    fsync(folderFd);
    close(folderFd);
  }
  return true;
}

}  // namespace

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  // The sizes are compared first because std::equal reads as many units from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

KeyId Root() {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  return hive.root->id;
}

// Walks down from base one component at a time, ignoring case. key is written only when the whole
// path is found.
Status OpenKey(KeyId base, std::u16string_view path, KeyId* key) {
  std::vector<std::u16string_view> parts;
  if (!Split(path, &parts)) return Status::BadName;
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(base);
  if (node == nullptr) return Status::KeyDeleted;
  for (const auto part : parts) {
    const auto it = node->children.find(Folded(part));
    if (it == node->children.end()) return Status::NotFound;
    node = it->second.get();
  }
  *key = node->id;
  return Status::Ok;
}

Status CreateKey(KeyId base, std::u16string_view path, bool createParents, KeyId* key, bool* created) {
  std::vector<std::u16string_view> parts;
  if (!Split(path, &parts)) return Status::BadName;
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(base);
  if (node == nullptr) return Status::KeyDeleted;
  bool made = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto it = node->children.find(Folded(parts[i]));
    if (it != node->children.end()) {
      node = it->second.get();
      continue;
    }
    // i + 1 < parts.size() means that this is not the last component. For "A\B\C" where just A
    // exists, B is missing at i = 1, and 2 < 3 gives ParentMissing. Nothing has been created at
    // that point, so a refused call leaves no keys behind.
    if (!createParents && i + 1 < parts.size()) return Status::ParentMissing;
    node = hive.NewChild(node, parts[i]);
    made = true;
  }
  *key = node->id;
  // True when at least one key was made, false when the whole path was there already.
  if (created != nullptr) *created = made;
  return Status::Ok;
}

Status DeleteKey(KeyId key) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  // Only a key without subkeys goes, so a single index entry has to be removed.
  if (!node->children.empty()) return Status::HasSubkeys;
  if (node->parent == nullptr) return Status::BadName;  // the root stays
  // The index entry must go first: the erase on the parent's map destroys the node.
  hive.live.erase(node->id);
  node->parent->children.erase(Folded(node->name));
  return Status::Ok;
}

Status SetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, size_t size) {
  if (name.size() > kMaxValueNameLength) return Status::BadName;
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  // An existing value keeps its place and the spelling of its name: setting "PATH" over "Path"
  // changes the type and data but leaves "Path".
  Value* value = FindValue(node, name);
  if (value == nullptr) {
    node->values.push_back(Value{std::u16string(name), type, {}});
    value = &node->values.back();
  }
  value->type = type;
  const auto* bytes = static_cast<const UCHAR*>(data);
  // Null data stores an empty value whatever the size says.
  value->data.assign(bytes, bytes + (data != nullptr ? size : 0));
  node->lastWriteTime = SystemTimeNow();
  return Status::Ok;
}

Status QueryValue(KeyId key, std::u16string_view name, Value* value) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  // The result is copied out while the lock is held, so the caller's Value does not change with
  // later writes.
  const Value* found = FindValue(node, name);
  if (found == nullptr) return Status::NotFound;
  *value = *found;
  return Status::Ok;
}

Status DeleteValue(KeyId key, std::u16string_view name) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  const auto it =
      std::find_if(node->values.begin(), node->values.end(), [&](const Value& v) { return NamesEqual(v.name, name); });
  if (it == node->values.end()) return Status::NotFound;
  // Later values move down by one: after index 1 is deleted, the value at index 3 is at 2. A
  // caller that deletes while enumerating must allow for this.
  node->values.erase(it);
  node->lastWriteTime = SystemTimeNow();
  return Status::Ok;
}

Status EnumerateValue(KeyId key, ULONG index, Value* value) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  if (index >= node->values.size()) return Status::NoMoreEntries;
  *value = node->values[index];
  return Status::Ok;
}

Status EnumerateSubkey(KeyId key, ULONG index, KeyInfo* info) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  if (index >= node->children.size()) return Status::NoMoreEntries;
  auto it = node->children.begin();
  // The index counts in the order of folded names, not of creation, so a new subkey can shift the
  // others. A map has no random access, and each call steps from the start.
  std::advance(it, index);
  Describe(it->second.get(), info);
  return Status::Ok;
}

Status QueryKey(KeyId key, KeyInfo* info) {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return Status::KeyDeleted;
  Describe(node, info);
  return Status::Ok;
}

void Reset() {
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  hive.Fresh();
}

bool Save(const std::string& file) {
  std::string bytes(kMagic, sizeof(kMagic));
  {
    // The lock covers just the copy into bytes, so other threads are not held up by the disk.
    Hive& hive = TheHive();
    std::lock_guard lock(hive.lock);
    Write(bytes, hive.root.get());
  }
  return ReplaceFile(file, bytes);
}

bool Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(kMagic) || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return false;
  Reader reader{bytes, sizeof(kMagic)};
  auto root = std::make_unique<Node>();
  // Bytes left after the tree make the file invalid. Parsing ends before the lock is taken, so a
  // bad file leaves the hive as it was.
  if (!Read(reader, root.get(), 0) || reader.at != bytes.size()) return false;
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  // The old nodes must leave the index before the next line frees them. Numbers from before the
  // load are dead afterwards, so callers have to ask Root again.
  hive.Forget(hive.root.get());
  hive.root = std::move(root);
  Index(hive, hive.root.get());
  return true;
}

bool SaveKey(KeyId key, const std::string& file) {
  std::string bytes(kMagic, sizeof(kMagic));
  {
    Hive& hive = TheHive();
    std::lock_guard lock(hive.lock);
    const Node* node = hive.Find(key);
    // A deleted key fails before the file is touched.
    if (node == nullptr) return false;
    Write(bytes, node);
  }
  return ReplaceFile(file, bytes);
}

// Replaces what is below a key and its values, while the key keeps its own number, name and
// parent; the name of the file's top node is dropped.
bool LoadKey(KeyId key, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < sizeof(kMagic) || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) return false;
  Reader reader{bytes, sizeof(kMagic)};
  auto loaded = std::make_unique<Node>();
  if (!Read(reader, loaded.get(), 0) || reader.at != bytes.size()) return false;
  Hive& hive = TheHive();
  std::lock_guard lock(hive.lock);
  Node* node = hive.Find(key);
  if (node == nullptr) return false;
  // The children alone are forgotten, not the node, so open numbers for the key itself go on
  // working.
  for (auto& [folded, child] : node->children) hive.Forget(child.get());
  node->children = std::move(loaded->children);
  node->values = std::move(loaded->values);
  node->lastWriteTime = SystemTimeNow();
  for (auto& [folded, child] : node->children) {
    // Read set this pointer to the temporary top node, which is gone when this function returns.
    // Deeper nodes need no change, as their parents moved along at the same addresses.
    child->parent = node;
    Index(hive, child.get());
  }
  return true;
}

}  // namespace Registry
