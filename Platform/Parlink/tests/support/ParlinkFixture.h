// A machine with the device service, the installer's registry values for
// its clients, and a client that reaches it through the built library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MemoryDevice.h"
#include "ParamValues.h"
#include "ParlinkClient.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"

namespace ParlinkTest {

// The built library and the probe program.
std::string LibraryPath();
std::string ProbePath();

// A fresh abstract socket address, unique in this machine.
std::string UniqueAddress();

// Writes SoftwarePath and DeviceInterfaceLib as the installer would, for the
// built library.
void InstallLibrary();

// One callback, as received.
struct Received {
  std::string device;
  std::vector<std::pair<std::int32_t, PX::Variant>> values;  // empty for a list that did not read
  std::vector<std::uint8_t> bytes;                            // the list as it came
};

// Records the callbacks of one connection, in order.
class Recorder {
 public:
  static void OnValues(void* context, const PX::Variant* device, const PX::Variant* values);

  // Waits (real time, bounded) until at least count callbacks have come.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Received> Take();
  std::size_t Count();

 private:
  std::mutex m_lock;
  std::condition_variable m_arrived;
  std::vector<Received> m_received;
};

// A flag that threads wait for, with a deadline.
class TestSignal {
 public:
  void Set();
  // False when it was not set within the limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

// A bare connection to the address from this process, or -1.
int ConnectBare(const std::string& address);

// Waits (ten seconds at most) until the server serves count clients.
bool WaitForClientCount(Parlink::ParlinkSocketServer& server, std::size_t count);

// The value of id in a callback's values, or null.
const PX::Variant* ValueOf(const Received& received, std::int32_t id);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the socket server (the service is up from SetUp).
  void StartServer(Parlink::ParlinkServerLimits limits = {});
  void StopServer();
  // Loads and binds the built library.
  std::unique_ptr<Client> Bind();
  // Binds and connects the device for the recorder, whose first notice (the
  // device's presence) is taken.
  std::unique_ptr<Client> BindAndConnect(Recorder& recorder);

  PX::Variant DeviceId() const;

  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::MemoryDevice> memory;
  std::string deviceId;
  std::string address;
  std::unique_ptr<Parlink::ParlinkSocketServer> server;
};

}  // namespace ParlinkTest
