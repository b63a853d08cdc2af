// The fixture of the transport suites: a USB transport linked to the
// transport machine's device. The transport stops streaming, gives its
// configuration back and is freed before the machine goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "TransportMachine.h"
#include "UsbTransport.h"

class LinkedTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    MakeTransport();
  }
  // A new transport linked to the machine as it is; a suite that wants more
  // of it in every test (initialised, say) does that in its override.
  virtual void MakeTransport() {
    transport = std::make_unique<UsbTransport>();
    transport->SetAdapterLink(&machine->link);
  }
  // A new machine plugged with a device of `options`, and a new transport on it.
  void RebuildWith(const VirtualTessaro::TessaroDescriptorOptions& options) {
    Rebuild(options);
    MakeTransport();
  }
  void BeforeMachineGoes() override {
    if (transport) {
      transport->StopStreaming();
      transport->ReleaseConfiguration();
    }
    transport.reset();
  }

  std::unique_ptr<UsbTransport> transport;
};
