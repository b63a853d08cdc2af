// The multimedia class scheduler (avrt.dll): a thread joins a named task,
// such as "Pro Audio", and takes a priority within it.
//
// Programs load the library at run time (LoadLibraryA("avrt.dll") and
// GetProcAddress); the types of its calls are below. On this machine joining
// a task changes nothing in how the thread is scheduled: the task, its index
// and the priority are recorded per thread (AvrtTest) for tests to read.
//
//   DWORD index = 0;
//   HANDLE task = AvSetMmThreadCharacteristicsA("Pro Audio", &index);
//   if (task != nullptr) {
//     AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
//     ...
//     AvRevertMmThreadCharacteristics(task);
//   }
//
// Every call may be made from any thread; a task handle belongs to the
// thread that joined the task.
#pragma once

#include <string>

#include "WinTypes.h"

enum AVRT_PRIORITY {
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 2,
};

extern "C" {

// The calling thread joins the task: a handle for it, or null
// (ERROR_INVALID_PARAMETER for a null or unknown task name or a null
// TaskIndex). *TaskIndex receives the task's index, counting from 1.
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
// FALSE (ERROR_INVALID_HANDLE) for a handle that names no joined task.
BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
// The thread leaves its task; the handle is no longer valid.
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

}

using AvSetMmThreadCharacteristicsAProc = decltype(&AvSetMmThreadCharacteristicsA);
using AvSetMmThreadPriorityProc = decltype(&AvSetMmThreadPriority);
using AvRevertMmThreadCharacteristicsProc = decltype(&AvRevertMmThreadCharacteristics);

// What the scheduler records, for tests.
namespace AvrtTest {

struct ThreadTask {
  std::string task;  // empty: the thread is in no task
  int priority = AVRT_PRIORITY_NORMAL;
};
// The task of the thread with this GetCurrentThreadId.
ThreadTask TaskOf(DWORD threadId);
// Threads in a task now.
int JoinedThreads();

}  // namespace AvrtTest
