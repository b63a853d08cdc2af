#include <gtest/gtest.h>

#include <iostream>

#include "System/DebugOutput.h"
#include "Win32Test.h"

namespace PX {
namespace {

// Opening the console changes the process-wide channel for good: this suite
// holds only this test.
TEST(DebugConsole, OpenConsoleGivesA500LineConsoleAndRoutesBothStreamsToStandardError) {
  DebugOutput& debug = DebugOutput::Get();
  EXPECT_NE(&debug.Narrow(), &std::cerr);
  debug.OpenConsole();
  COORD size{};
  ASSERT_TRUE(Win32Test::ConsoleAllocated(&size));
  EXPECT_EQ(size.Y, 500);
  EXPECT_EQ(size.X, 80) << "the width is kept";
  EXPECT_EQ(&debug.Narrow(), &std::cerr);

  Win32Test::CaptureDebugOutput(true);
  ::testing::internal::CaptureStderr();
  debug.Narrow() << "narrow ";
  debug.Wide() << L"wide \u00e9" << std::flush;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "narrow wide \xC3\xA9");
  EXPECT_TRUE(Win32Test::TakeDebugOutput().empty());
  Win32Test::CaptureDebugOutput(false);
}

}  // namespace
}  // namespace PX
