// Hooks for tests: failures to inject and what the stand-in records. Not for
// the code under test.
#pragma once

namespace Win32Test {

// The next `count` CreateThread calls fail with ERROR_NOT_ENOUGH_MEMORY.
void FailThreadCreations(int count);

}  // namespace Win32Test
