/*
 * Routes broken-contract reports either into a failure of the running test or, while a
 * ViolationCapture lives, into its locked list. BeginKernelTest and EndKernelTest bracket each
 * test, and KernelTest only forwards its SetUp and TearDown to them.
 */
#include "KernelTest.h"

namespace WinKernel {
namespace {

void FailTheTest(const ViolationReport& report) {
  ADD_FAILURE() << "kernel contract broken: " << ViolationName(report.kind) << ": " << report.text;
}

}  // namespace

ViolationCapture::ViolationCapture() {
  previous_ = SetViolationHandler([this](const ViolationReport& report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
  });
}

// Puts back the handler that was active before, so captures nest as long as they are destroyed in
// reverse order of creation.
ViolationCapture::~ViolationCapture() { SetViolationHandler(std::move(previous_)); }

bool ViolationCapture::Saw(Violation kind) const { return Count(kind) > 0; }

size_t ViolationCapture::Count(Violation kind) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : reports_) {
    n += r.kind == kind ? 1 : 0;
  }
  return n;
}

std::vector<ViolationReport> ViolationCapture::Reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

void ViolationCapture::Clear() {
  std::lock_guard lock(mutex_);
  reports_.clear();
}

void BeginKernelTest(Clock::Time start) {
  SetViolationHandler(&FailTheTest);
  UseVirtualTime(start);
  ResetMachine();
}

void EndKernelTest() {
  // Reinstalled before CheckTeardown so that leftovers fail the test whatever handler the test
  // left behind.
  SetViolationHandler(&FailTheTest);
  if (Clock::CurrentMode() == Clock::Mode::Real) {
    UseVirtualTime(KernelTest::kStartTime);  // stops the DPC and worker threads first
  }
  CheckTeardown();
  UseVirtualTime(KernelTest::kStartTime);
  ResetMachine();
}

void KernelTest::SetUp() { BeginKernelTest(); }

void KernelTest::TearDown() { EndKernelTest(); }

}  // namespace WinKernel
