// Test support for code that runs on the kernel stand-in.
//
// KernelTest is the fixture: each test starts on virtual time (10 days after
// boot, so that 32-bit counts of 100-ns units have already wrapped) with the
// machine's defaults, and any broken kernel contract fails the test with the
// stand-in's report. At teardown, whatever is left over (spin locks held,
// remove-lock references, pool blocks by tag, work items, DPCs, timers, IRPs,
// device objects) fails the test too.
//
// A test that expects a violation collects it with a ViolationCapture:
//
//   TEST_F(MyDriverTest, ReleasingTwiceIsReported) {
//     WinKernel::ViolationCapture capture;
//     ...
//     EXPECT_TRUE(capture.Saw(WinKernel::Violation::RemoveLockUnbalanced));
//   }
//
// Reports from any thread are collected; the capture is thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "WinKernel.h"

namespace WinKernel {

class ViolationCapture {
 public:
  ViolationCapture();
  ~ViolationCapture();
  ViolationCapture(const ViolationCapture&) = delete;
  ViolationCapture& operator=(const ViolationCapture&) = delete;

  bool Saw(Violation kind) const;
  size_t Count(Violation kind) const;
  std::vector<ViolationReport> Reports() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<ViolationReport> reports_;
  ViolationHandler previous_;
};

class KernelTest : public ::testing::Test {
 public:
  static constexpr Clock::Time kStartTime = 10LL * 24 * 3600 * Clock::kSecond;

 protected:
  void SetUp() override;
  void TearDown() override;
};

// A due time `t` from now, as KeSetTimer, KeWaitForSingleObject and
// KeDelayExecutionThread take it (negative: relative, in 100-ns units).
inline LARGE_INTEGER Relative(Clock::Time t) {
  LARGE_INTEGER v;
  v.QuadPart = -t;
  return v;
}

// Installs the failing handler and the defaults; used by KernelTest, and by
// fixtures that cannot derive from it.
void BeginKernelTest(Clock::Time start = KernelTest::kStartTime);
// Runs the teardown check; each leftover fails the running test.
void EndKernelTest();

}  // namespace WinKernel
