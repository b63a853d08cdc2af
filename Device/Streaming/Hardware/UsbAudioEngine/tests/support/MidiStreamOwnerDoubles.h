// Owners of MIDI port streams for tests: they record what the port manager
// tells them. Callbacks come at DISPATCH_LEVEL with the manager's locks held,
// so they only record. And an engine for a router that needs no clock.
#pragma once

#include <vector>

#include "MidiPortManager.h"

// Records the buffers reported done, in order, and those of them reported dropped.
class RecordingMidiOutOwner final : public IMidiOutStreamOwner {
 public:
  void OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool dropped) override;
  void OnConfigurationChanged(MidiOutPortStream* stream, ULONG newKey) override;
  // Times `buffer` was reported done.
  size_t DoneCount(const UCHAR* buffer) const;

  std::vector<const UCHAR*> done;
  std::vector<const UCHAR*> dropped;
  std::vector<ULONG> newKeys;
};

// Takes messages while `accept` is set; records what it took, its
// availability signals and configuration changes.
class RecordingMidiInOwner final : public IMidiInStreamOwner {
 public:
  struct Taken {
    ULONGLONG timestamp;
    std::vector<UCHAR> bytes;
    bool complete;
  };
  LONG OnInputEvent(MidiInPortStream* stream, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                    bool complete) override;
  void OnInputAvailable(MidiInPortStream* stream) override;
  void OnConfigurationChanged(MidiInPortStream* stream, ULONG newKey) override;

  bool accept = false;
  std::vector<Taken> taken;
  ULONG available = 0;
  std::vector<ULONG> newKeys;
};

// The engine side of a MIDI router whose clock never runs: every call is
// taken and ignored.
class StillMidiEngine final : public IMidiRouterEngine {
 public:
  void SetMidiActive(LONG) override {}
  bool IsClockActive() override { return false; }
  void OnMidiConfigurationChanged(const MidiConfiguration&) override {}
};
