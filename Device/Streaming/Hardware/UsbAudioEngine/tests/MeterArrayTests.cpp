/*
 * Checks that each allocation gives zeroed words and drops the earlier ones, and that a failed
 * allocation leaves the array empty instead of holding on to the old words.
 */
#include <gtest/gtest.h>

#include "KernelTest.h"
#include "MeterArray.h"
#include "WinKernel.h"

namespace {

using MeterArrayTest = WinKernel::KernelTest;

TEST_F(MeterArrayTest, AllocateGivesZeroedWordsAndReplacesTheOldOnes) {
  MeterArray meters;
  ASSERT_EQ(S_OK, meters.AllocateMeters(10));
  ASSERT_EQ(10u, meters.Count());
  for (ULONG i = 0; i < 10; ++i) {
    EXPECT_EQ(0u, meters.Peaks()[i]);
    // Dirties the old words, so that zeros after the next allocation cannot be leftovers.
    meters.Peaks()[i] = 0x7FFFFFFF;
  }
  ASSERT_EQ(S_OK, meters.AllocateMeters(4));
  ASSERT_EQ(4u, meters.Count());
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(0u, meters.Peaks()[i]);
  }
  ASSERT_EQ(S_OK, meters.AllocateMeters(0));
  EXPECT_EQ(0u, meters.Count());
  EXPECT_EQ(nullptr, meters.Peaks());
}

TEST_F(MeterArrayTest, FailedAllocationLeavesNoWords) {
  MeterArray meters;
  ASSERT_EQ(S_OK, meters.AllocateMeters(6));
  WinKernel::FailPoolAllocations(WinKernel::PoolTag("PcNw"));
  EXPECT_EQ(E_OUTOFMEMORY, meters.AllocateMeters(8));
  EXPECT_EQ(0u, meters.Count());
  EXPECT_EQ(nullptr, meters.Peaks());
  // The six-word block is gone too, although its replacement was never allocated.
  EXPECT_EQ(0, WinKernel::LivePoolBlocks(WinKernel::PoolTag("PcNw")));
}

}  // namespace
