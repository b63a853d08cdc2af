// A gate that a callback of the driver waits at until the test opens it, so
// that the test can act while the driver's thread is held inside the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

struct Gate {
  // Waits until the gate opens; false once 10 seconds of real time passed
  // without that.
  bool Wait() {
    std::unique_lock hold(lock);
    reached = true;
    changed.notify_all();
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return open; });
  }
  // Waits, up to 10 seconds, until a thread waits at the gate.
  bool WaitReached() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return reached; });
  }
  void Open() {
    std::lock_guard hold(lock);
    open = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};
