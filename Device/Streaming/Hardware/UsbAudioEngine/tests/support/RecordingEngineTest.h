// The fixture of the engine suites: the streaming engine on the transport
// machine, with a recording router and the stream configuration of key 0.
// The engine is stopped and freed, and what it queued has run, before the
// machine goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "RecordingRouter.h"
#include "StreamingEngine.h"
#include "TransportMachine.h"

// A streaming engine on `link`, passing its periods to `router`, with the
// stream configuration of key 0.
inline std::unique_ptr<StreamingEngine> MakeRecordedEngine(AdapterLink* link, RecordingRouter* router) {
  auto engine = std::make_unique<StreamingEngine>();
  engine->SetAdapterLink(link);
  engine->SetRouter(router);
  StreamConfiguration config;
  BuildStreamConfiguration(0, &config);
  engine->OnConfigurationChanged(config);
  return engine;
}

class RecordingEngineTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    MakeEngine();
  }
  // A new engine and router on the machine as it is (after a Rebuild, say).
  void MakeEngine() {
    router = std::make_unique<RecordingRouter>();
    engine = MakeRecordedEngine(&machine->link, router.get());
  }
  void BeforeMachineGoes() override {
    if (engine) engine->Stop();
    WinKernel::RunPending();
    engine.reset();
    router.reset();
  }
  // Starts the device and the stream, and lets the deferred start run.
  void StartStreaming() {
    ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    ASSERT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestDone);
    TransportMachine::AdvanceMs(1);
    ASSERT_TRUE(engine->IsStreaming());
  }

  std::unique_ptr<RecordingRouter> router;
  std::unique_ptr<StreamingEngine> engine;
};
