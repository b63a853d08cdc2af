// I/O work items: routines that run later at PASSIVE_LEVEL.
//
// On virtual time, queued items run in order when the clock steps, on the
// advancing thread, after the due DPCs (WinKernel::RunPending runs what is
// queued now). On real time, the stand-in's worker threads run them. A thread
// that owns a kernel mutex does not run work items while it advances the
// clock (for instance in a wait): on the platform they would run on another
// thread, and the mutex would keep them out.
//
// The routine may free its own work item. Allocation can be made to fail
// (WinKernel::FailCalls("IoAllocateWorkItem")).
#pragma once

#include "Irql.h"
#include "WinTypes.h"

struct _DEVICE_OBJECT;

enum WORK_QUEUE_TYPE {
  CriticalWorkQueue = 0,
  DelayedWorkQueue = 1,
  HyperCriticalWorkQueue = 2,
  NormalWorkQueue = 3,
  BackgroundWorkQueue = 4,
  RealTimeWorkQueue = 5,
  SuperCriticalWorkQueue = 6,
  MaximumWorkQueue = 7,
  CustomPriorityWorkQueue = 32,
};

// Runs at PASSIVE_LEVEL on a worker; may wait.
using IO_WORKITEM_ROUTINE = VOID(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);
using PIO_WORKITEM_ROUTINE = IO_WORKITEM_ROUTINE*;

struct _IO_WORKITEM;
using IO_WORKITEM = _IO_WORKITEM;
using PIO_WORKITEM = _IO_WORKITEM*;

// Up to DISPATCH_LEVEL. Null when the allocation fails.
PIO_WORKITEM IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject);
void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);

namespace WinKernel {
// Virtual time: how many work items may run nested on one advancing thread
// when a work item waits and auto-advances the clock (1: strictly one at a
// time; 2 or more lets a slow routine overlap the next, as several workers
// would). Default 1.
void SetVirtualWorkerCount(ULONG count);
long WorkItemsQueued();
// Work items queued or still running their routine: 0 once every item queued
// so far has finished.
long WorkItemsPending();
// Virtual time: while paused, queued work items stay queued (time, timers and
// DPCs go on), so that a test can act between a DPC that queues an item and
// the item's routine. Unpausing lets the next clock step run them.
void PauseWorkItems(bool paused);
}  // namespace WinKernel
