/*
 * Wraps a suspended CreateThread handle and its id in a heap record. The operations test IsValid
 * first, so after a failed creation they return false instead of passing a null handle to the
 * system.
 */
#include "System/Thread.h"

namespace PX {

Thread::Thread(LPTHREAD_START_ROUTINE routine, void* parameter) : m_record(new Record{nullptr, 0}) {
  m_record->thread = CreateThread(nullptr, 0, routine, parameter, CREATE_SUSPENDED, &m_record->threadId);
  if (m_record->thread == nullptr) {
    (void)GetLastError();  // not reported: the null handle tells the rest
    m_record->threadId = 0;
  }
}

Thread::~Thread() {
  if (m_record->thread != nullptr) {
    CloseHandle(m_record->thread);
  }
  delete m_record;
}

bool Thread::Resume() { return IsValid() && ResumeThread(m_record->thread) != static_cast<DWORD>(-1); }

// A zero timeout polls: a thread that is running or still suspended gives false at once.
bool Thread::IsFinished() { return IsValid() && WaitForSingleObject(m_record->thread, 0) == WAIT_OBJECT_0; }

bool Thread::WaitForExit(std::uint32_t milliseconds) {
  return IsValid() && WaitForSingleObject(m_record->thread, milliseconds) == WAIT_OBJECT_0;
}

bool Thread::SetPriority(std::int32_t priority) {
  return IsValid() && SetThreadPriority(m_record->thread, priority) != FALSE;
}

bool Thread::SetPriorityBoost(bool enable) {
  // The system's flag disables the boost, so the argument is inverted: enable false passes TRUE.
  return IsValid() && SetThreadPriorityBoost(m_record->thread, enable ? FALSE : TRUE) != FALSE;
}

bool Thread::IsCurrent() const { return IsValid() && GetCurrentThreadId() == m_record->threadId; }

}  // namespace PX
