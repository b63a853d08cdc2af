// Many plug-in, streaming and unplug cycles of the virtual Tessaro with a
// control-filter handle open and its notify event registered: each cycle
// must end with the machine as it began (pool by tag, handles, references,
// locked pages, work items, DPCs, timers, IRPs, remove-lock references).
//
// TESSARO_DRIVER_CYCLES sets the count (a short run by default, so that the
// suite stays quick under the sanitizers); the run prints its cycles per second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DriverTest.h"

namespace {

int CycleCount() {
  const char* text = std::getenv("TESSARO_DRIVER_CYCLES");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 40;
}

bool SameBalance(const WinKernel::Balance& a, const WinKernel::Balance& b) {
  return a.spinLocksHeld == b.spinLocksHeld && a.removeLockReferences == b.removeLockReferences &&
         a.poolBlocks == b.poolBlocks && a.contiguousBlocks == b.contiguousBlocks &&
         a.workItemsAllocated == b.workItemsAllocated && a.workItemsQueued == b.workItemsQueued &&
         a.dpcsQueued == b.dpcsQueued && a.timersArmed == b.timersArmed && a.irpsAllocated == b.irpsAllocated &&
         a.deviceObjects == b.deviceObjects && a.registryHandles == b.registryHandles && a.objects == b.objects &&
         a.processHandles == b.processHandles && a.lockedMdls == b.lockedMdls && a.mdls == b.mdls;
}

class CycleTest : public DriverTest {};

TEST_F(CycleTest, PlugStreamAndUnplugManyTimesLeavesNothingBehind) {
  LoadDriver(&DriverEntry, u"Tessaro");
  Ks::UserProcess& app = NewProcess(32);
  const int cycles = CycleCount();
  const auto begin = std::chrono::steady_clock::now();
  WinKernel::Balance before{};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle > 0) Reattach();
    if (cycle == 1) before = WinKernel::CurrentBalance();  // the first cycle's one-time setup aside
    PlugTessaro();
    HANDLE control = app.Open(ControlPath());
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << "cycle " << cycle;
    ControlClient client(app, control);
    HANDLE notify = app.CreateEvent(true);
    ULONG64 value = reinterpret_cast<ULONG_PTR>(notify);
    ASSERT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, sizeof(value)), ERROR_SUCCESS);
    HANDLE changed = app.CreateEvent(false);
    void* eventData = nullptr;
    ASSERT_EQ(app.EnableEvent(control, KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, changed, &eventData),
              ERROR_SUCCESS);

    StartStreaming();
    AdvanceMs(10);
    ULONG streaming = 0;
    ASSERT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_STREAMING, &streaming), ERROR_SUCCESS);
    ASSERT_EQ(streaming, 1u) << "cycle " << cycle;

    UnplugTessaroSurprise();
    ASSERT_TRUE(IsSignalled(app, notify)) << "cycle " << cycle;
    StopStreaming();
    app.Close(control);
    app.Close(notify);
    app.Close(changed);
    app.Free(eventData);
    UnplugTessaro();
    if (cycle >= 1) {
      ASSERT_TRUE(SameBalance(WinKernel::CurrentBalance(), before)) << "cycle " << cycle << " left something behind";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%d plug, stream and unplug cycles: %.0f cycles/s\n", cycles, cycles / seconds);
}

}  // namespace
