// Hooks for tests of programs on the application framework. Not for the code
// under test.
#pragma once

#include <string>

namespace MfcTest {

// While on, AfxOleInit fails.
void FailOleInit(bool fail);

// The file the user's registry keys are saved to, as AfxWinInit chose it
// (empty before).
std::string UserHiveFile();

}  // namespace MfcTest
