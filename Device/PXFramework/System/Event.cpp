/*
 * Keeps the platform event in a heap record beside a count of the threads inside Wait. Wait still
 * writes that count after it wakes, so the record must stay alive until Wait has returned.
 */
#include "System/Event.h"

namespace PX {

Event::Event(bool autoReset) : m_record(new Record{CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr), {0}}) {}

Event::~Event() {
  if (m_record->event != nullptr) {
    CloseHandle(m_record->event);
  }
  delete m_record;
}

bool Event::Set() { return m_record->event != nullptr && SetEvent(m_record->event) != FALSE; }

DWORD Event::Wait(std::uint32_t milliseconds) {
  if (m_record->event == nullptr) {
    return WAIT_FAILED;
  }
  ++m_record->waiters;
  const DWORD result = WaitForSingleObject(m_record->event, milliseconds);
  --m_record->waiters;
  return result;
}

RCPtr<LEvent> LEvent::Create() { return RCPtr<LEvent>(new LEvent); }

}  // namespace PX
