#include "System/EventGatedThreader.h"

namespace PX {

namespace {
constexpr std::uint32_t kStopWaitMs = 60000;
}

RCPtr<LEventGatedThreader> LEventGatedThreader::Create(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                                                       const RCPtr<LRefCountedObject>& parameter,
                                                       std::int32_t priority) {
  return RCPtr<LEventGatedThreader>(new LEventGatedThreader(gate, worker, parameter, priority));
}

LEventGatedThreader::State* LEventGatedThreader::ShareWithThread(State* state) {
  state->AddRef();  // the thread's reference, dropped when its routine ends
  return state;
}

LEventGatedThreader::LEventGatedThreader(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                                         const RCPtr<LRefCountedObject>& parameter, std::int32_t priority)
    : m_state(new State), m_thread(&ThreadRoutine, ShareWithThread(m_state.Get())) {
  m_state->gate = gate;
  m_state->worker = worker;
  m_state->parameter = parameter;
  if (!m_thread.IsValid()) {
    m_state->Release();  // no thread will run to drop its reference
    return;
  }
  m_thread.SetPriority(priority);
  m_thread.SetPriorityBoost(false);
  m_thread.Resume();
}

LEventGatedThreader::~LEventGatedThreader() {
  m_state->stop = true;
  if (m_state->gate != nullptr) {
    m_state->gate->Set();
  }
  if (m_thread.IsCurrent()) {
    return;  // released from DoWork: the loop ends when DoWork returns
  }
  if (!m_thread.IsValid() || m_thread.WaitForExit(kStopWaitMs)) {
    // A thread that saw the stop before it waited left the signal set: take
    // it back, so that the caller's gate is left as the caller left it.
    if (m_thread.IsValid() && !m_state->stopTaken && m_state->gate != nullptr) {
      m_state->gate->Wait(0);
    }
    m_state->worker = nullptr;
    m_state->parameter = nullptr;
    m_state->gate = nullptr;
  }
  // Otherwise the thread still runs and keeps the state alive until it ends.
}

DWORD LEventGatedThreader::ThreadRoutine(void* state) {
  RCPtr<State> held(static_cast<State*>(state));
  held->Release();  // the reference taken for the thread is now `held`
  Run(*held);
  return 0;
}

void LEventGatedThreader::Run(State& state) {
  if (state.gate == nullptr) {
    return;
  }
  while (!state.stop) {
    if (state.gate->Wait(INFINITE) != WAIT_OBJECT_0) {
      return;  // the gate cannot be waited on: nothing would ever open it
    }
    if (state.stop) {
      state.stopTaken = true;
      return;
    }
    if (state.worker != nullptr) {
      state.worker->DoWork(state.parameter);
    }
  }
}

}  // namespace PX
