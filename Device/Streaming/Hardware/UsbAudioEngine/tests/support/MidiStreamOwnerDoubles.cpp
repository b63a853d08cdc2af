/*
 * Appends what each MIDI callback reports to vectors and a counter that a test reads afterwards,
 * without any locking of its own. Output buffers are recorded by address only, while the bytes of
 * accepted input are copied.
 */
#include "MidiStreamOwnerDoubles.h"

#include <algorithm>

void RecordingMidiOutOwner::OnOutputDone(MidiOutPortStream*, const UCHAR* buffer, bool dropped) {
  done.push_back(buffer);
  if (dropped) this->dropped.push_back(buffer);
}

void RecordingMidiOutOwner::OnConfigurationChanged(MidiOutPortStream*, ULONG newKey) { newKeys.push_back(newKey); }

size_t RecordingMidiOutOwner::DoneCount(const UCHAR* buffer) const {
  return static_cast<size_t>(std::count(done.begin(), done.end(), buffer));
}

LONG RecordingMidiInOwner::OnInputEvent(MidiInPortStream*, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                                        bool complete) {
  // A refused message leaves nothing in `taken`; the nonzero answer is the refusal.
  if (!accept) return 1;
  taken.push_back({timestamp, std::vector<UCHAR>(bytes, bytes + length), complete});
  return 0;
}

void RecordingMidiInOwner::OnInputAvailable(MidiInPortStream*) { ++available; }

void RecordingMidiInOwner::OnConfigurationChanged(MidiInPortStream*, ULONG newKey) { newKeys.push_back(newKey); }
