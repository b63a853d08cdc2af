/*
 * Exercises the scheduler both through the loaded library and by direct calls, reading its records
 * back through AvrtTest. The table outlives each test, so the checks for zero joined threads also
 * depend on earlier tests having reverted their tasks.
 */
#include <gtest/gtest.h>

#include "LibLoaderApi.h"
#include "ProcessThreadsApi.h"
#include "avrt.h"

namespace {

TEST(Avrt, IsFoundByItsBareNameInTheSystemFolder) {
  HMODULE library = LoadLibraryA("avrt.dll");
  ASSERT_NE(library, nullptr);
  auto join = reinterpret_cast<AvSetMmThreadCharacteristicsAProc>(GetProcAddress(library, "AvSetMmThreadCharacteristicsA"));
  auto raise = reinterpret_cast<AvSetMmThreadPriorityProc>(GetProcAddress(library, "AvSetMmThreadPriority"));
  auto leave = reinterpret_cast<AvRevertMmThreadCharacteristicsProc>(GetProcAddress(library, "AvRevertMmThreadCharacteristics"));
  ASSERT_NE(join, nullptr);
  ASSERT_NE(raise, nullptr);
  ASSERT_NE(leave, nullptr);
  // Equal addresses mean both routes reach one table; a second copy of the library would keep a
  // scheduler of its own.
  EXPECT_EQ(join, &AvSetMmThreadCharacteristicsA) << "the loaded library is the one linked here";
  EXPECT_TRUE(FreeLibrary(library));
}

TEST(Avrt, AThreadJoinsAKnownTaskTakesAPriorityAndLeaves) {
  DWORD index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsA("Pro Audio", &index);
  ASSERT_NE(task, nullptr);
  EXPECT_GT(index, 0u);
  EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH));
  const AvrtTest::ThreadTask joined = AvrtTest::TaskOf(GetCurrentThreadId());
  EXPECT_EQ(joined.task, "Pro Audio");
  EXPECT_EQ(joined.priority, AVRT_PRIORITY_HIGH);

  EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
  EXPECT_EQ(AvrtTest::TaskOf(GetCurrentThreadId()).task, "");
  // The first revert erased the record, so this lookup and the priority call after it find nothing
  // and return FALSE.
  EXPECT_FALSE(AvRevertMmThreadCharacteristics(task)) << "the handle is gone";
  EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_NORMAL));
  EXPECT_EQ(AvrtTest::JoinedThreads(), 0);
}

TEST(Avrt, UnknownTasksAndMissingArgumentsAreRefused) {
  DWORD index = 0;
  // Starts with a known name but is refused, as the whole string has to match.
  EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio Plus", &index), nullptr);
  EXPECT_EQ(AvSetMmThreadCharacteristicsA(nullptr, &index), nullptr);
  EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio", nullptr), nullptr);
  // Each refusal returns before a record is made, so the table stays empty.
  EXPECT_EQ(AvrtTest::JoinedThreads(), 0);
}

}  // namespace
