/*
 * Builds a test's driver in a fixed order: simulated devices are added and published, the fake
 * session lays its answers over them, and then the driver is created and initialised against those
 * answers. Teardown destroys the driver first, waits for its threads, and clears the hooks last,
 * because a running thread could still call them.
 */
#include "AsioDriverFixture.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "ComObjectBase.h"

void AsioDriverFixture::Start(int deviceCount) {
  AddDevices(deviceCount);
  Publish();
  kernel = std::make_unique<FakeAsioKernel>(*this);
  driver = Create();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
}

void AsioDriverFixture::StartWithTheSecondHeld(int inputs, int outputs) {
  AddDevices(2);
  Publish();
  kernel = std::make_unique<FakeAsioKernel>(*this);
  // Holds the second path open through init and createBuffers; FakeKsSystem::Open refuses a path
  // that is already open.
  KsDeviceHandle elsewhere;
  ASSERT_TRUE(elsewhere.Open(devices[1].path.c_str()));
  driver = Create();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  ASSERT_EQ(CreateBuffers(inputs, outputs, 512), ASE_OK);
}

void AsioDriverFixture::TearDown() { EndDriver(); }

void AsioDriverFixture::EndDriver() {
  // A HookGuard may have ended the driver before TearDown calls this again, so a null driver is
  // skipped.
  if (driver != nullptr) {
    Destroy(driver);
    driver = nullptr;
  }
  // Longer than a host's gate waits in a test, so that a thread held there
  // by an assertion that returned early has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ComObjectBase::ThreadCount() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "a thread of the driver still runs: its hooks are forgotten under it";
      break;
    }
    std::this_thread::yield();
  }
  host.onSwitch = nullptr;
  host.onMessage = nullptr;
  host.onRateChange = nullptr;
  if (kernel != nullptr) {
    kernel->onStartRequest = nullptr;
    kernel->onEventsSet = nullptr;
  }
}

ASIOError AsioDriverFixture::CreateBuffers(int inputs, int outputs, AsioLong frames) {
  infos.clear();
  for (int i = 0; i < inputs; ++i) {
    infos.push_back({.isInput = ASIOTrue, .channelNum = i, .buffers = {}});
  }
  // Outputs follow the inputs: with 2 inputs, output 0 is infos[2].
  for (int i = 0; i < outputs; ++i) {
    infos.push_back({.isInput = ASIOFalse, .channelNum = i, .buffers = {}});
  }
  return driver->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), frames, &host.callbacks);
}

std::vector<AsioDriverFixture::Gains> AsioDriverFixture::SentGains() {
  std::vector<Gains> gains;
  for (const SentParam& sent : Sent()) {
    // The block holds left at byte 0, right at 8 and the channel at 16; the last four bytes are
    // not read.
    if (sent.id == -242 && sent.block.size() == 24) {
      Gains g{};
      std::memcpy(&g.left, sent.block.data(), 8);
      std::memcpy(&g.right, sent.block.data() + 8, 8);
      std::memcpy(&g.channel, sent.block.data() + 16, 4);
      gains.push_back(g);
    }
  }
  return gains;
}
