/*
 * Enqueue puts calls into a ring that the worker thread empties, and RunNow and Stop empty it on
 * their own threads through the same RunQueued. Whoever runs calls holds m_runLock throughout and
 * takes m_lock inside it only to remove an entry, so queueing does not wait for a running call.
 */
#include "DeferredCallWorker.h"

#include "Windows.h"

DeferredCallWorker::~DeferredCallWorker() { Stop(); }

bool DeferredCallWorker::Start() {
  if (m_thread != nullptr) {
    return true;
  }
  // Cleared before the thread exists; left true from an earlier Stop, it would end Run's loop at
  // once.
  m_stopping = false;
  m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_wake != nullptr) {
    m_thread = CreateThread(nullptr, 0, &DeferredCallWorker::Run, this, 0, nullptr);
  }
  if (m_thread == nullptr) {
    // Closes the event if only the thread could not be made.
    Stop();
    return false;
  }
  return true;
}

void DeferredCallWorker::Stop() {
  if (m_thread != nullptr) {
    m_stopping = true;
    SetEvent(m_wake);
    // A call under way may use what its caller handed over: the thread is
    // waited for however long that call takes.
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  if (m_wake != nullptr) {
    CloseHandle(m_wake);
    m_wake = nullptr;
  }
  std::lock_guard run(m_runLock);
  // With true this would return at once, since m_stopping is still set.
  RunQueued(false);
}

DWORD DeferredCallWorker::Run(LPVOID context) {
  auto& worker = *static_cast<DeferredCallWorker*>(context);
  while (!worker.m_stopping) {
    WaitForSingleObject(worker.m_wake, INFINITE);
    std::lock_guard run(worker.m_runLock);
    // Several SetEvent calls can merge into one wake-up, so each wake-up drains the whole queue.
    worker.RunQueued(true);
  }
  return 0;
}

void DeferredCallWorker::RunQueued(bool untilStopped) {
  while (!(untilStopped && m_stopping)) {
    Entry entry;
    {
      std::lock_guard hold(m_lock);
      if (m_queued == 0) {
        return;
      }
      entry = m_queue[m_first];
      m_queue[m_first] = {};
      m_first = (m_first + 1) % kCapacity;
      --m_queued;
    }
    entry.function(entry.arguments[0], entry.arguments[1], entry.arguments[2], entry.arguments[3]);
  }
}

int DeferredCallWorker::Enqueue(Function function, ULONG_PTR a, ULONG_PTR b) {
  if (m_thread == nullptr) {
    return kNotRunning;
  }
  {
    std::lock_guard hold(m_lock);
    if (m_queued < kCapacity) {
      // With m_first 14 and 3 queued, the new entry goes to slot 17 % 16 = 1.
      m_queue[(m_first + m_queued) % kCapacity] = {.function = function, .arguments = {a, b, 0, 0}};
      ++m_queued;
      SetEvent(m_wake);
      return 0;
    }
  }
  RunNow(function, a, b);
  return 0;
}

void DeferredCallWorker::RunNow(Function function, ULONG_PTR a, ULONG_PTR b) {
  std::lock_guard run(m_runLock);
  RunQueued(false);
  function(a, b, 0, 0);
}
