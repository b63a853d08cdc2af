// A driver object made directly (not through the host's factory), with the
// fake control filters behind its handles.
#pragma once

#include <gtest/gtest.h>

#include "AsioComObject.h"
#include "FakeKsSystem.h"

class DriverObjectFixture : public ::testing::Test {
 protected:
  DriverObjectFixture();
  ~DriverObjectFixture() override;

  // Opens record `device`'s handle on a fake filter at `path`.
  void OpenDevice(ULONG device, const std::string& path);

  FakeKsSystem ks;
  AsioComObject* driver = nullptr;
};
