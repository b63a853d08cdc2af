// The exports of libSetstore.so: each checks its arguments, finds the handle
// and turns into one read or edit of its file.
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "IniFile.h"
#include "SetstoreExports.h"

#define SETSTORE_EXPORT extern "C" SETSTORE_API

using Setstore::IniDocument;
using Setstore::IniFile;
using Setstore::Status;

namespace {

// More handles than a program could mean to hold: a caller that leaks them
// is told instead of running the process out of memory.
constexpr std::size_t kMaxHandles = 1024;

// The table is the one owner of an open file: erasing its entry destroys the IniFile. The two
// texts are copies, so the caller's pointers need not outlive OpenIniFile.
struct OpenFile {
  std::unique_ptr<IniFile> file;
  std::string version;
  std::string product;
};

struct Handles {
  std::mutex lock;  // guards everything below and every file's calls
  std::map<std::int32_t, OpenFile> open;
  std::int32_t next = 1;
};

Handles& TheHandles() {
  static Handles handles;
  return handles;
}

// Runs `call` with the file of `handle` under the table's lock; kInvalidArgument
// for a handle that is not open.
template <class CALL>
std::int32_t WithFile(std::int32_t handle, CALL call) {
  Handles& handles = TheHandles();
  // Held until call has returned, so CloseIniFile cannot destroy the file in the middle of it. The
  // mutex is not recursive: a callback must not call an export that takes this lock. It also makes
  // calls on every other handle wait while one edit writes to the disk.
  std::lock_guard hold(handles.lock);
  const auto it = handles.open.find(handle);
  if (it == handles.open.end()) return Setstore::kInvalidArgument;
  return call(*it->second.file);
}

// The text getters' copy: the text and its NUL when they fit in size bytes.
std::int32_t CopyOut(std::string_view text, char* buffer, std::int32_t size, std::int32_t* needed) {
  // A null buffer passes only with size 0. The size test below then returns before the copy, as
  // even an empty text needs 1 byte for its NUL.
  if (needed == nullptr || size < 0 || (buffer == nullptr && size != 0)) return Setstore::kInvalidArgument;
  // Keeps size() + 1 within 32 bits: the longest text let through has INT32_MAX - 1 bytes and
  // reports INT32_MAX.
  if (text.size() >= static_cast<std::size_t>(INT32_MAX)) return Setstore::kTooLarge;
  *needed = static_cast<std::int32_t>(text.size() + 1);
  // *needed is already set here, so the caller can allocate and call again. For "first" it is 6:
  // size 5 is refused with the buffer untouched, size 6 is filled exactly.
  if (text.size() + 1 > static_cast<std::size_t>(size)) return Setstore::kBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return Setstore::kOk;
}

// std::from_chars takes no leading '+', so one is dropped first, and it must consume the whole
// text: "+7" gives 7, while " 7", "7x" and the out-of-range "2147483648" fail. A failure may still
// have changed value, as "7x" stores 7.
bool ParseInt(std::string_view text, std::int32_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

SETSTORE_EXPORT std::int32_t OpenIniFile(const char* path, const char* version, const char* product,
                                         std::int32_t* handle) {
  if (handle == nullptr) return Setstore::kInvalidArgument;
  *handle = 0;
  if (path == nullptr || path[0] == 0) return Setstore::kInvalidArgument;
  std::unique_ptr<IniFile> file;
  // The file is opened before the table is locked, so a slow disk does not hold up calls on other
  // handles.
  if (const Status status = IniFile::Open(path, file); status != Setstore::kOk) return status;
  Handles& handles = TheHandles();
  std::lock_guard hold(handles.lock);
  if (handles.open.size() >= kMaxHandles) return Setstore::kTooLarge;
  // 0 is never a handle; after the last positive value the numbers start
  // again at 1, skipping those still open.
  while (handles.next <= 0 || handles.open.count(handles.next) != 0) {
    handles.next = handles.next <= 0 ? 1 : handles.next + 1;
  }
  *handle = handles.next++;
  handles.open.emplace(*handle, OpenFile{std::move(file), version != nullptr ? version : "",
                                         product != nullptr ? product : ""});
  return Setstore::kOk;
}

SETSTORE_EXPORT std::int32_t WriteIniFile(std::int32_t handle) {
  return WithFile(handle, [](IniFile&) { return Setstore::kOk; });
}

// Changes the table itself, so it does not go through WithFile. erase answers 0 for a handle that
// is not there, so a second close gives kInvalidArgument.
SETSTORE_EXPORT std::int32_t CloseIniFile(std::int32_t handle, std::int32_t /*flag*/) {
  Handles& handles = TheHandles();
  std::lock_guard hold(handles.lock);
  return handles.open.erase(handle) == 1 ? Setstore::kOk : Setstore::kInvalidArgument;
}

SETSTORE_EXPORT std::int32_t DoesNodeExist(std::int32_t handle, const char* key) {
  if (key == nullptr) return 0;
  // A handle that is not open comes back from WithFile as a negative status, which a caller
  // testing for non-zero would take for yes; comparing with 1 turns it into 0.
  return WithFile(handle, [key](IniFile& file) { return file.Current().Exists(key) ? 1 : 0; }) == 1 ? 1 : 0;
}

SETSTORE_EXPORT std::int32_t GetIniValueInt(std::int32_t handle, const char* key, std::int32_t defaultValue,
                                            std::int32_t* value) {
  if (key == nullptr || value == nullptr) return Setstore::kInvalidArgument;
  *value = defaultValue;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, false)) return Setstore::kInvalidArgument;
    const std::optional<std::string> text = file.Current().Value(key);
    if (!text) return Setstore::kOk;
    // ParseInt may store a number it then rejects, so it gets a variable of its own and *value
    // keeps the default set above.
    std::int32_t read = 0;
    if (!ParseInt(*text, read)) return Setstore::kBadValue;
    *value = read;
    return Setstore::kOk;
  });
}

SETSTORE_EXPORT std::int32_t SetIniValueInt(std::int32_t handle, const char* key, std::int32_t value) {
  if (key == nullptr) return Setstore::kInvalidArgument;
  // Decimal digits, with a '-' when negative: the form ParseInt reads back over the whole 32-bit
  // range.
  const std::string text = std::to_string(value);
  return WithFile(handle, [&](IniFile& file) {
    return file.Edit([&](IniDocument& document) { return document.SetValue(key, text); });
  });
}

SETSTORE_EXPORT std::int32_t GetIniValueStr(std::int32_t handle, const char* key, const char* defaultValue,
                                            char* buffer, std::int32_t size, std::int32_t* needed) {
  if (key == nullptr) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, false)) return Setstore::kInvalidArgument;
    const std::optional<std::string> text = file.Current().Value(key);
    // A missing key with a null default reads as an empty text, which needs 1 byte. The view may
    // point into text, so the copy must be made before the lambda ends.
    return CopyOut(text ? std::string_view(*text) : std::string_view(defaultValue != nullptr ? defaultValue : ""),
                   buffer, size, needed);
  });
}

SETSTORE_EXPORT std::int32_t SetIniValueStr(std::int32_t handle, const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) {
    return file.Edit([&](IniDocument& document) { return document.SetValue(key, value); });
  });
}

SETSTORE_EXPORT std::int32_t GetKeyCount(std::int32_t handle, const char* key, std::int32_t* count) {
  if (key == nullptr || count == nullptr) return Setstore::kInvalidArgument;
  *count = 0;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, true)) return Setstore::kInvalidArgument;
    *count = static_cast<std::int32_t>(file.Current().Children(key).size());
    return Setstore::kOk;
  });
}

SETSTORE_EXPORT std::int32_t GetKeyNameAt(std::int32_t handle, const char* key, std::int32_t index, char* buffer,
                                          std::int32_t size, std::int32_t* needed) {
  if (key == nullptr) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, true)) return Setstore::kInvalidArgument;
    // The list is built anew on each call, so an index holds only while no names are added or
    // removed; another process may shift them between GetKeyCount and this call.
    const std::vector<std::string> names = file.Current().Children(key);
    if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return Setstore::kNotFound;
    return CopyOut(names[static_cast<std::size_t>(index)], buffer, size, needed);
  });
}

SETSTORE_EXPORT std::int32_t GetArrayCount(std::int32_t handle, const char* key, std::int32_t* count) {
  if (key == nullptr || count == nullptr) return Setstore::kInvalidArgument;
  *count = 0;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, false)) return Setstore::kInvalidArgument;
    *count = static_cast<std::int32_t>(file.Current().ArrayCount(key));
    return Setstore::kOk;
  });
}

// Shrinking drops the items from count on, and 0 leaves no line of the array. Negative counts are
// stopped before the cast, which would turn -1 into 4294967295.
SETSTORE_EXPORT std::int32_t SetArrayCount(std::int32_t handle, const char* key, std::int32_t count) {
  if (key == nullptr || count < 0) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) {
    return file.Edit(
        [&](IniDocument& document) { return document.SetArrayCount(key, static_cast<std::uint32_t>(count)); });
  });
}

SETSTORE_EXPORT std::int32_t GetArrayItemAt(std::int32_t handle, const char* key, std::int32_t index, char* buffer,
                                            std::int32_t size, std::int32_t* needed) {
  if (key == nullptr) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) -> std::int32_t {
    if (!IniDocument::IsValidKey(key, false)) return Setstore::kInvalidArgument;
    if (index < 0) return Setstore::kNotFound;
    const std::optional<std::string> item = file.Current().ArrayItem(key, static_cast<std::uint32_t>(index));
    // A gap inside the array is an item with an empty text: with only [0] and [2] in the file,
    // index 1 answers kOk and index 3 kNotFound.
    if (!item) return Setstore::kNotFound;
    return CopyOut(*item, buffer, size, needed);
  });
}

#ifndef SETSTORE_WITHOUT_SET_ARRAY_ITEM
// An index past the end grows the array: setting item 4 of a three-item array makes it five long,
// with item 3 empty. A negative index is kInvalidArgument here, unlike the kNotFound of the other
// two item calls.
SETSTORE_EXPORT std::int32_t SetArrayItemAt(std::int32_t handle, const char* key, std::int32_t index,
                                            const char* value) {
  if (key == nullptr || value == nullptr || index < 0) return Setstore::kInvalidArgument;
  return WithFile(handle, [&](IniFile& file) {
    return file.Edit([&](IniDocument& document) {
      return document.SetArrayItem(key, static_cast<std::uint32_t>(index), value);
    });
  });
}
#endif

// The items after index move down by one, so a caller removing several should go from the highest
// index to the lowest.
SETSTORE_EXPORT std::int32_t RemoveArrayItemAt(std::int32_t handle, const char* key, std::int32_t index) {
  if (key == nullptr) return Setstore::kInvalidArgument;
  if (index < 0) return Setstore::kNotFound;
  return WithFile(handle, [&](IniFile& file) {
    return file.Edit(
        [&](IniDocument& document) { return document.RemoveArrayItem(key, static_cast<std::uint32_t>(index)); });
  });
}
