#include "Handles.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "Win32Internal.h"

namespace Win32Internal {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> objects;  // guarded by mutex
  ULONG_PTR next = 0x104;                                                // guarded by mutex
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // outlives every static destructor
  return *table;
}

thread_local DWORD lastError = ERROR_SUCCESS;

// Virtual time moves without touching any waitable object; this hook wakes
// the waiters after each instant so that they see their deadlines.
bool WakeWaitersOnStep(void*) {
  NotifyWaiters();
  return false;
}

void RegisterStepHookOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Clock::AddStepHook(&WakeWaitersOnStep, nullptr); });
}

}  // namespace

std::mutex& WaitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::condition_variable& WaitChanged() {
  static auto* changed = new std::condition_variable;
  return *changed;
}

void NotifyWaiters() {
  { std::lock_guard lock(WaitLock()); }
  WaitChanged().notify_all();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const ULONG_PTR value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

Clock::Time DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == 0xFFFFFFFF) {
    return Clock::kNever;
  }
  return Clock::Now() + static_cast<Clock::Time>(milliseconds) * Clock::kMillisecond;
}

bool WaitUntilImpl(std::unique_lock<std::mutex>& lock, Clock::Time deadline, bool (*satisfied)(void*),
                   void* context) {
  RegisterStepHookOnce();
  std::condition_variable& changed = WaitChanged();
  for (;;) {
    if (satisfied(context)) {
      return true;
    }
    if (deadline != Clock::kNever && Clock::Now() >= deadline) {
      return false;
    }
    if (Clock::CurrentMode() == Clock::Mode::Real) {
      if (deadline == Clock::kNever) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, Clock::RealTimePoint(deadline));
      }
      continue;
    }
    if (Clock::AutoAdvance()) {
      lock.unlock();
      const bool progressed = Clock::AdvanceTowards(deadline);
      lock.lock();
      if (progressed) {
        continue;
      }
    }
    // Virtual time: the step hook wakes us when time moves; the bound covers
    // a switch of mode while we sleep.
    changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::string ToUtf8(const WCHAR* text) {
  std::string out;
  if (text == nullptr) {
    return out;
  }
  for (const WCHAR* p = text; *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string ToUtf16(const char* text) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    char32_t c = *p;
    int extra = 0;
    if (c >= 0xF5) {
      out += u'\xFFFD';
      ++p;
      continue;
    }
    if (c >= 0xF0) {
      c &= 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      extra = 2;
    } else if (c >= 0xC2 && c < 0xE0) {
      c &= 0x1F;
      extra = 1;
    } else if (c >= 0x80) {
      out += u'\xFFFD';
      ++p;
      continue;
    }
    ++p;
    bool ok = true;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += u'\xFFFD';
    } else if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace Win32Internal

BOOL CloseHandle(HANDLE hObject) {
  auto& table = Win32Internal::Table();
  std::shared_ptr<Win32Internal::KernelObject> object;  // released outside the lock
  {
    std::lock_guard lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(hObject));
    if (it == table.objects.end()) {
      Win32Internal::lastError = ERROR_INVALID_HANDLE;
      return FALSE;
    }
    object = std::move(it->second);
    table.objects.erase(it);
  }
  return TRUE;
}

DWORD GetLastError() { return Win32Internal::lastError; }

void SetLastError(DWORD dwErrCode) { Win32Internal::lastError = dwErrCode; }
