#include "System/RetriggerableThreader.h"

namespace PX {

namespace {
constexpr std::uint32_t kRetriggerableStopWaitMs = 60000;
}

RetriggerableThreader::State* RetriggerableThreader::ShareWithThread(State* state) {
  state->AddRef();  // the thread's reference, dropped when its routine ends
  return state;
}

RetriggerableThreader::RetriggerableThreader(const WString& name)
    : m_state(new State), m_thread(&ThreadRoutine, ShareWithThread(m_state.Get())), m_name(name) {
  if (!m_thread.IsValid()) {
    m_state->Release();  // no thread will run to drop its reference
    return;
  }
  m_thread.SetPriorityBoost(false);
  m_thread.Resume();
}

RetriggerableThreader::~RetriggerableThreader() {
  m_state->stop = true;
  m_state->wake.Set();
  if (m_thread.IsCurrent()) {
    return;  // destroyed by its own job: the loop ends when the job returns
  }
  if (!m_thread.IsValid() || m_thread.WaitForExit(kRetriggerableStopWaitMs)) {
    m_state->parameter = nullptr;
    m_state->job = nullptr;
  }
  // Otherwise the thread still runs and keeps the state alive until it ends.
}

PXRESULT RetriggerableThreader::Trigger(const RCPtr<LThreadWorker>& job, const RCPtr<LRefCountedObject>& parameter,
                                        std::int32_t priority) {
  State& state = *m_state;
  if (state.stop) {
    return E_FAIL;
  }
  if (!m_thread.IsValid()) {
    return E_FAIL;  // no thread would ever run the job
  }
  if (state.busy) {
    if (!m_thread.IsFinished()) {
      return E_FAIL;  // one job at a time: refused, not queued
    }
    state.busy = false;
  }
  m_thread.SetPriority(priority);
  state.job = job;
  state.parameter = parameter;
  state.busy = true;
  return state.wake.Set() ? S_OK : E_FAIL;
}

DWORD RetriggerableThreader::ThreadRoutine(void* state) {
  RCPtr<State> held(static_cast<State*>(state));
  held->Release();  // the reference taken for the thread is now `held`
  Run(*held);
  return 0;
}

void RetriggerableThreader::Run(State& state) {
  while (!state.stop) {
    if (state.wake.Wait(INFINITE) != WAIT_OBJECT_0) {
      return;  // the event cannot be waited on: nothing would ever wake us
    }
    if (!state.stop && state.busy && state.job != nullptr) {
      state.result = state.job->DoWork(state.parameter);
    }
    if (state.busy) {
      state.parameter = nullptr;
      state.job = nullptr;
      state.busy = false;
    }
  }
}

}  // namespace PX
