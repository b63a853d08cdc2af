// The device service as the driver meets it in a process of its own: the
// service's own client library (libParlink.so) installed where the driver
// looks for it, and a running service with one in-memory device per
// simulated device, each keyed as that device's registry key says. The
// library is installed at its own path, or loaded by the test and put at
// the path of the machine's test library: the driver works its library's
// path out once a process, so a suite whose other tests use the test
// library reaches the service's this way.
//
//   RunningService running(*this);   // a SimulatedMachine
//   AddDevices(2);
//   ASSERT_TRUE(running.Start());
//   running.memory[1]->SetAttached(false);   // the service reports it absent
//
// A device's next call of an operation may be held at the service (its
// thread waits there, and every request with it) until the test lets it go:
//
//   running.memory[1]->HoldNext(HeldDevice::Operation::Connect);
//   ASSERT_TRUE(running.memory[1]->WaitHeld());
//   ...
//   running.memory[1]->LetGo();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MemoryDevice.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "SimulatedDevices.h"

class HeldDevice : public Parlink::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  std::int32_t GetInfo(PX::DeviceInfo& info) override;
  std::int32_t Connect() override;

  // The next call of the operation (Info or Connect) waits until LetGo, for
  // at most a minute.
  void HoldNext(Operation operation);
  // Waits, up to `bound`, until a call is held.
  bool WaitHeld(std::chrono::milliseconds bound = std::chrono::seconds(10));
  void LetGo();

 private:
  void Pass(Operation operation);

  std::mutex m_holdLock;
  std::condition_variable m_holdChanged;
  bool m_armed = false;
  Operation m_held = Operation::Connect;
  bool m_holding = false;
  bool m_letGo = false;
};

class RunningService {
 public:
  enum class Library { AtItsOwnPath, InPlaceOfTheTestLibrary };
  // Writes the library's path into the registry (at its own path), or loads
  // it (in place of the test library, published by Start).
  explicit RunningService(SimulatedMachine& machine, Library library = Library::AtItsOwnPath);
  // Stops the service.
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Publishes the machine's devices and starts the service with them; false
  // when a device or the socket could not be set up.
  bool Start();
  // A device's value as the service holds it.
  PX::Variant ValueOf(std::size_t device, std::int32_t id);
  // The service tells every client that the device is present (-2 true),
  // whatever the client holds: the client library hands it to every open
  // connection of the device, one still waiting for its answer among them.
  void SendPresent(std::size_t device);

  Parlink::ParlinkService service;
  std::vector<std::shared_ptr<HeldDevice>> memory;
  std::unique_ptr<Parlink::ParlinkSocketServer> server;

 private:
  SimulatedMachine& m_machine;
  void* m_library = nullptr;  // loaded in place of the test library
};
