/*
 * Replaces the open, control and close calls with ones served from paths and answers that a test
 * supplies. Installing puts static functions in a process-wide table, and they reach the object
 * through g_system. A path must be added before it can be opened, and a request finds its answer
 * by property id and flags. One mutex guards the filters, handles, answers, log and counters.
 */
#include "FakeKsSystem.h"

#include <cstring>

#include <gtest/gtest.h>

#include "Handles.h"

namespace {
FakeKsSystem* g_system = nullptr;

}  // namespace

// The caller ensures that four bytes exist from at; memcpy lets the offset be unaligned.
ULONG ReadU32(const std::vector<BYTE>& bytes, std::size_t at) {
  ULONG value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

ULONG64 ReadU64(const std::vector<BYTE>& bytes, std::size_t at) {
  ULONG64 value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

FakeKsSystem::FakeKsSystem(bool install) : m_installed(install) {
  if (!install) {
    return;
  }
  static const KsSystemCalls calls = {
      .open = &FakeKsSystem::Open,
      .ioControl = &FakeKsSystem::IoControl,
      .close = &FakeKsSystem::Close,
  };
  g_system = this;
  SetKsSystemCalls(&calls);
}

FakeKsSystem::~FakeKsSystem() {
  EXPECT_EQ(OpenHandles(), 0) << "a control filter was left open";
  if (m_installed) {
    SetKsSystemCalls(nullptr);
    g_system = nullptr;
  }
}

void FakeKsSystem::AddFilter(const std::string& path) {
  std::lock_guard hold(m_lock);
  m_filters.insert(path);
}

// Handles already open on the path keep working; only later opens fail.
void FakeKsSystem::RemoveFilter(const std::string& path) {
  std::lock_guard hold(m_lock);
  m_filters.erase(path);
}

void FakeKsSystem::Answer(ULONG id, ULONG flags, FakeKsAnswer answer) {
  std::lock_guard hold(m_lock);
  m_answers[{id, flags}] = std::move(answer);
}

std::vector<FakeKsRequest> FakeKsSystem::Requests() const {
  std::lock_guard hold(m_lock);
  return m_requests;
}

int FakeKsSystem::OpenHandles() const {
  std::lock_guard hold(m_lock);
  return static_cast<int>(m_open.size());
}

int FakeKsSystem::Opens() const {
  std::lock_guard hold(m_lock);
  return m_opens;
}

bool FakeKsSystem::WaitForOpens(int count, std::chrono::milliseconds limit) {
  std::unique_lock hold(m_lock);
  return m_opened.wait_for(hold, limit, [&] { return m_opens >= count; });
}

int FakeKsSystem::Closes() const {
  std::lock_guard hold(m_lock);
  return m_closes;
}

HANDLE FakeKsSystem::Open(const char* path) {
  FakeKsSystem& self = *g_system;
  std::lock_guard hold(self.m_lock);
  if (self.m_filters.count(path) == 0) {
    return INVALID_HANDLE_VALUE;
  }
  for (const auto& [handle, openPath] : self.m_open) {
    if (openPath == path) {
      return INVALID_HANDLE_VALUE;  // opened without sharing elsewhere
    }
  }
  // A new value for each open keeps a request on a closed handle from passing as one on a later
  // handle.
  const ULONG_PTR handle = self.m_nextHandle;
  self.m_nextHandle += 4;
  self.m_open[handle] = path;
  ++self.m_opens;
  self.m_opened.notify_all();
  return reinterpret_cast<HANDLE>(handle);
}

BOOL FakeKsSystem::IoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned) {
  FakeKsSystem& self = *g_system;
  FakeKsRequest request;
  FakeKsAnswer answer;
  {
    std::lock_guard hold(self.m_lock);
    const auto open = self.m_open.find(reinterpret_cast<ULONG_PTR>(handle));
    EXPECT_NE(open, self.m_open.end()) << "a request on a handle that is not open";
    if (open == self.m_open.end()) {
      return FALSE;
    }
    request.path = open->second;
    request.code = code;
    request.request.assign(static_cast<BYTE*>(in), static_cast<BYTE*>(in) + inSize);
    request.data.assign(static_cast<BYTE*>(out), static_cast<BYTE*>(out) + outSize);
    request.dataSize = outSize;
    self.m_requests.push_back(request);
    // The header is a 16-byte set, the id at 16 and the flags at 20. A shorter request is logged
    // but finds no answer, so it fails.
    if (inSize >= 24) {
      const auto found = self.m_answers.find({ReadU32(request.request, 16), ReadU32(request.request, 20)});
      if (found != self.m_answers.end()) {
        // The copy lets the answer run after the lock is released: it may block or use this
        // object, and replacing it meanwhile does not disturb the call.
        answer = found->second;
      }
    }
  }
  *returned = 0;
  // A missing answer fails like a refusing one, with 0 bytes returned.
  if (!answer || !answer(request, static_cast<BYTE*>(out))) {
    return FALSE;
  }
  *returned = outSize;
  return TRUE;
}

void FakeKsSystem::Close(HANDLE handle) {
  FakeKsSystem& self = *g_system;
  std::lock_guard hold(self.m_lock);
  // Erasing the entry also makes the path free to be opened again.
  const auto erased = self.m_open.erase(reinterpret_cast<ULONG_PTR>(handle));
  EXPECT_EQ(erased, 1u) << "a handle closed twice or never opened";
  ++self.m_closes;
}
