// The kernel stand-in, all of it: include this in driver code.
#pragma once

#include "Clock.h"
#include "Dispatcher.h"
#include "IoManager.h"
#include "Irql.h"
#include "KernelContract.h"
#include "KernelMachine.h"
#include "NtStatus.h"
#include "Pool.h"
#include "Registry.h"
#include "RemoveLock.h"
#include "RtlString.h"
#include "SpinLock.h"
#include "TimerDpc.h"
#include "WinTypes.h"
#include "WorkItem.h"
