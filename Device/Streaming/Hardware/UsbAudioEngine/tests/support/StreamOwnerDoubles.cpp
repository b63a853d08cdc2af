/*
 * Records each stream callback before running the test's hook, if set, so a hook already sees its
 * own call recorded.
 */
#include "StreamOwnerDoubles.h"

#include <algorithm>

void RecordingStreamOwner::OnPeriod(AudioStream* stream) {
  ++periods;
  if (onPeriod) onPeriod(stream);
}

void RecordingStreamOwner::OnFormatChanged(AudioStream* stream, ULONG newKey) {
  formatChanges.push_back(newKey);
  if (onFormatChanged) onFormatChanged(stream, newKey);
}

void RecordingStreamOwner::OnStatus(AudioStream*, ULONG flags) { statuses.push_back(flags); }

int RecordingStreamOwner::StatusCount(ULONG flag) const {
  // Any shared bit counts: statuses 1, 3 and 4 with flag 2 give 1.
  return static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [flag](ULONG f) { return (f & flag) != 0; }));
}
