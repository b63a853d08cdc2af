// Control filters behind KsDeviceHandle, scripted by a test: paths that open
// (exclusively, as the filters do), the requests they receive, and their
// answers per property item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KsDeviceHandle.h"
#include "WinTypes.h"

struct FakeKsRequest {
  std::string path;
  ULONG code = 0;
  std::vector<BYTE> request;
  std::vector<BYTE> data;  // the value as sent
  ULONG dataSize = 0;
};

// Answers one request: may fill data (dataSize bytes); returns its success.
using FakeKsAnswer = std::function<bool(const FakeKsRequest& request, BYTE* data)>;

class FakeKsSystem {
 public:
  // Installs itself as the handles' system calls (unless `install` is
  // false: the machine's own then serve); the destructor removes it.
  explicit FakeKsSystem(bool install = true);
  ~FakeKsSystem();

  void AddFilter(const std::string& path);
  void RemoveFilter(const std::string& path);
  // Answer for requests with this item id and flags (1 GET, 2 SET) in any
  // set; unanswered requests fail.
  void Answer(ULONG id, ULONG flags, FakeKsAnswer answer);

  std::vector<FakeKsRequest> Requests() const;
  int OpenHandles() const;
  int Opens() const;
  // Waits (real time, bounded) until `count` opens have succeeded in all.
  bool WaitForOpens(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Closes() const;

 private:
  static HANDLE Open(const char* path);
  static BOOL IoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned);
  static void Close(HANDLE handle);

  mutable std::mutex m_lock;
  std::condition_variable m_opened;
  std::set<std::string> m_filters;
  std::map<ULONG_PTR, std::string> m_open;  // handle value -> path
  std::map<std::pair<ULONG, ULONG>, FakeKsAnswer> m_answers;
  std::vector<FakeKsRequest> m_requests;
  bool m_installed;
  ULONG_PTR m_nextHandle = 0x100;
  int m_opens = 0;
  int m_closes = 0;
};

// The u32 at offset `at` of a byte block (little-endian).
ULONG ReadU32(const std::vector<BYTE>& bytes, std::size_t at);
ULONG64 ReadU64(const std::vector<BYTE>& bytes, std::size_t at);
