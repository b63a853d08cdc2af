// The ASIO session of the control filter, run by a host in a 64-bit and a
// 32-bit process through the virtual Tessaro's audio loopback on the virtual
// clock: whole sessions (data both ways, the round trip against the reported
// latencies, sub-periods), the buffer-size rules, the half bookkeeping, the
// status word, notifications, and what a careless or hostile client sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AsioTestClient.h"
#include "DriverTest.h"
#include "UserMemory.h"

namespace {

constexpr ULONG GET = KSPROPERTY_TYPE_GET;

class AsioSessionTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
  }
  void TearDown() override {
    clients_.clear();
    DriverTest::TearDown();
  }
  // A client in a new process of the test's bitness (or `bitness`).
  AsioTestClient& NewClient(int bitness = 0) {
    Ks::UserProcess& process = NewProcess(bitness != 0 ? bitness : GetParam());
    clients_.push_back(std::make_unique<AsioTestClient>(process.Get(), ControlPath()));
    return *clients_.back();
  }
  // Advances the clock a millisecond at a time, the client handling every half.
  void Run(AsioTestClient& client, int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) {
      AdvanceMs(1);
      client.Poll();
    }
  }

  std::vector<std::unique_ptr<AsioTestClient>> clients_;
};

INSTANTIATE_TEST_SUITE_P(Bitness, AsioSessionTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(AsioSessionTest, ARampComesBackSampleExactInEveryInputHalf) {
  AsioTestClient& client = NewClient();
  ASSERT_EQ(client.Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(client.Start(), ERROR_SUCCESS);
  Run(client, 1000);
  ASSERT_EQ(client.Stop(), ERROR_SUCCESS);
  ASSERT_EQ(client.Release(), ERROR_SUCCESS);

  const AsioTestClient::Report& report = client.GetReport();
  // One half every 256 frames of 44100 a second.
  // One half every 256 frames of 44100 a second, once the engine has started.
  EXPECT_GT(report.halves, 44100u / 256 - 8);
  EXPECT_EQ(report.lateHalves, 0u);
  EXPECT_EQ(report.rampErrors, 0u);
  EXPECT_GT(report.samplesChecked, 4u * 30000);
  EXPECT_EQ(report.latencies.input + report.latencies.output, 2u * 256 + 92 + 2 * 69 + 2 * 310);
  EXPECT_GT(report.roundTrip, 2 * 256);
}

}  // namespace
