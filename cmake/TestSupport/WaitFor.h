// WaitFor.h: a test's wait, with a deadline, for what another thread does.
#pragma once

#include <chrono>
#include <thread>

// Looks at `done` until it holds, yielding between looks; false once `limit`
// of real time has passed without it.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}
