/*
 * Holds one counted reference to a driver object from construction to destruction, and answers
 * each query from that object's device 0.
 */
#include "AsioHost.h"

#include "AsioComObject.h"
#include "KsAccess.h"

AsioHost::AsioHost() : driver_(static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr))) {
  driver_->NonDelegatingAddRef();
}

// Pairs with the constructor's NonDelegatingAddRef; the object is released, not deleted here.
AsioHost::~AsioHost() { driver_->NonDelegatingRelease(); }

bool AsioHost::DeviceOpen() const { return driver_->DeviceHandle(0)->IsOpen(); }

ULONG AsioHost::InputChannels() const { return driver_->DeviceDescription(0)->inputChannels; }

bool AsioHost::BufferSize(ULONG* frames) { return KsGetDeviceBufferSize(driver_->Target(0), frames); }
