#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ModelFixture.h"
#include "RootModule.h"

namespace ModelTest {
namespace {

// A root module over a communication interface with no library bound, whose
// callback records what it hands on.
class RootModuleTest : public ::testing::Test {
 protected:
  void Make(bool offline) {
    link = PX::LDeviceCommunicationInterface::Create();
    root = PX::LRootModule::Create(offline);
    cache = PX::RCPtr<PX::LParamCache>(new PX::LParamCache(11));
    ASSERT_EQ(root->Initialize(&OnChanges, this, cache, link, 0), 0);
  }
  void TearDown() override {
    if (root) root->StopReceiving();
    root = nullptr;
    link = nullptr;
  }
  static void OnChanges(void* context, const PX::IArray<PX::ParamValue>& values) {
    auto* self = static_cast<RootModuleTest*>(context);
    for (std::uint32_t i = 0; i < values.GetCount(); ++i) self->calls.push_back(values.GetAt(i));
  }
  // A received list of (id, value) entries; a null value makes an entry of
  // two records, which does not read.
  static PX::ParamValues Received(const std::vector<std::pair<std::int32_t, const PX::Variant*>>& entries) {
    std::vector<PX::Variant> packed(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].second != nullptr) {
        PX::PackParamValue(entries[i].first, PX::Variant(), *entries[i].second, packed[i]);
      } else {
        const PX::Variant two[2] = {Int32(1), Int32(2)};
        packed[i].SetPackedList(two, 2);
      }
    }
    PX::ParamValues list;
    list.SetPackedList(packed.data(), static_cast<std::uint32_t>(packed.size()));
    return list;
  }

  PX::RCPtr<PX::LDeviceCommunicationInterface> link;
  PX::RCPtr<PX::LRootModule> root;
  PX::RCPtr<PX::LParamCache> cache;
  std::vector<PX::ParamValue> calls;
};

TEST_F(RootModuleTest, AppliesWhatTheDeviceReports) {
  Make(false);
  const PX::Variant v512 = Int32(512), empty, yes = Bool(true), one = Int32(1), late = Int32(3);
  root->Receive(Received({{2, &v512}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].descriptor.id, 2);
  EXPECT_EQ(calls[0].value, v512);
  root->Receive(Received({{2, &v512}, {4, &empty}}));
  EXPECT_EQ(calls.size(), 1u) << "an unchanged and an empty value announce nothing";

  calls.clear();
  root->Receive(Received({{-2, &yes}, {12, &one}, {0, nullptr}, {6, &late}}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].descriptor.id, -2);
  EXPECT_EQ(calls[1].descriptor.id, 12) << "an id no module owns goes on uncached";
  EXPECT_EQ(calls[2].descriptor.id, -1) << "an entry that does not read";
  EXPECT_EQ(calls[2].value.GetType(), PX::Variant::kEmpty);
  EXPECT_EQ(calls[3].descriptor.id, 6) << "the entries after it still count";
  PX::Variant value;
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(6), value), 0);
  EXPECT_EQ(value, late);
}

// The root takes value lists only: a report of any other kind is refused
// and changes neither the model nor what it announces.
TEST_F(RootModuleTest, RefusesReportsThatAreNoValueList) {
  Make(false);
  PX::Variant before;
  ASSERT_EQ(root->GetParamValue(PX::ParamDescriptor(6), before), 0);
  const PX::Variant device = Int32(1), data = Int32(7);
  PX::DeviceCommunicationReceiver& receiver = *root;
  for (const std::int32_t code : {0, 6, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(receiver.ReceiveReport(device, code, data), E_FAIL);
    EXPECT_EQ(receiver.ReceiveReport(PX::Variant(), code, PX::Variant()), E_FAIL);
  }
  EXPECT_TRUE(calls.empty());
  PX::Variant after;
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(6), after), 0);
  EXPECT_EQ(after, before);
}

TEST_F(RootModuleTest, WritesAreStoredAndAnnouncedBeforeTheyAreSent) {
  Make(false);
  PX::Variant value;
  ASSERT_EQ(root->GetParamValue(PX::ParamDescriptor(6), value), 0);
  const PX::Variant before = value;
  // No library: the send fails, after the announcement; the refused value
  // does not stay, the model comes back to what it had from the device.
  EXPECT_EQ(root->SetParamValue(PX::ParamDescriptor(6), Int32(1)), E_FAIL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value, Int32(1));
  EXPECT_EQ(calls[1].value, before);
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(6), value), 0);
  EXPECT_EQ(value, before);
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(11), value), E_FAIL);
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(3), value), 0);
  EXPECT_EQ(value.GetArrayCount(), 3u) << "the cached range list";
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(-9), value), 0);
  EXPECT_STREQ(value.GetString(), "Corvane DJ");
}

TEST_F(RootModuleTest, OfflineWritesAreConfirmedLocally) {
  Make(true);
  EXPECT_EQ(root->SetParamValue(PX::ParamDescriptor(6), Int32(1)), 0);
  EXPECT_EQ(root->SetParamValue(PX::ParamDescriptor(6), Int32(1)), 0);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(root->SetParamValue(PX::ParamDescriptor(11), Int32(1)), -1);
  PX::Variant value = Int32(5);
  EXPECT_EQ(root->GetParamValue(PX::ParamDescriptor(11), value), 0);
  EXPECT_EQ(value.GetType(), PX::Variant::kEmpty);
}

TEST_F(RootModuleTest, TheLoopBackComesBackBeforeTheWriteReturns) {
  Make(false);
  std::int64_t token = 7;
  PX::Variant value;
  value.SetValue(PX::Variant::kInt64, &token, sizeof(token));
  EXPECT_EQ(root->SetParamValue(PX::ParamDescriptor(-4), value), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].descriptor.id, -4);
  PX::Variant first, second;
  calls[0].value.GetArrayItem(0, first);
  calls[0].value.GetArrayItem(1, second);
  EXPECT_EQ(first.GetInt64(), 7);
  EXPECT_TRUE(second.GetBool());
}

// The loop-back from another thread than the root module's writer: the
// communication interface must not call into the root module (its lock)
// while holding its state lock, which the writer takes inside the root
// module's lock. Run under ThreadSanitizer, an inverted order is reported.
TEST_F(RootModuleTest, LoopBackAndWritesOnTwoThreadsTakeTheLocksInOneOrder) {
  Make(false);
  std::atomic<bool> go{false};
  std::thread loopBack([&] {
    while (!go) std::this_thread::yield();
    PX::Variant token;
    std::int64_t t = 1;
    token.SetValue(PX::Variant::kInt64, &t, sizeof(t));
    for (int i = 0; i < 200; ++i) link->SetParamValue(PX::ParamDescriptor(-4), token);
  });
  go = true;
  for (int i = 0; i < 200; ++i) root->SetParamValue(PX::ParamDescriptor(2), Int32(64 + 32 * (i % 2)));
  loopBack.join();
  EXPECT_GE(calls.size(), 200u);
}

}  // namespace
}  // namespace ModelTest

namespace ModelTest {
namespace {

// The loop-back reaches the receiver whatever the delivery switch says: a
// root module that is gone must have left the interface.
TEST(RootModuleLifetime, AGoneRootModuleIsNoLongerTheLoopBacksReceiver) {
  auto link = PX::LDeviceCommunicationInterface::Create();
  {
    PX::RCPtr<PX::LRootModule> root = PX::LRootModule::Create(true);
    root->Initialize(nullptr, nullptr, PX::RCPtr<PX::LParamCache>(new PX::LParamCache(11)), link, 0);
    EXPECT_TRUE(link->LoopBack(1));
  }
  EXPECT_FALSE(link->LoopBack(1));
  EXPECT_EQ(link->SetParamValue(PX::ParamDescriptor(-4), Int32(1)), E_FAIL);
}

}  // namespace
}  // namespace ModelTest
