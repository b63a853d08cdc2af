// Pool tags of the USB transport and the engine, and the allocation helpers
// they use. Non-paged pool: callable at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include "WinKernel.h"

// Tags read as text in the order written ("Pipe" appears as "Pipe").
constexpr ULONG kTagPipe = MAKEFOURCC('P', 'i', 'p', 'e');         // pipe records
constexpr ULONG kTagUrb = MAKEFOURCC('U', 'r', 'b', ' ');          // URBs
constexpr ULONG kTagTransfer = MAKEFOURCC('T', 'r', 'O', 'b');     // transfer objects
constexpr ULONG kTagData = MAKEFOURCC('D', 'a', 't', 'a');         // IN transfer buffers
constexpr ULONG kTagInterface = MAKEFOURCC('I', 'n', 'f', 'o');    // interface information
constexpr ULONG kTagDescriptor = MAKEFOURCC('P', 'U', 'S', 'B');   // descriptor buffers
constexpr ULONG kTagWorkItem = MAKEFOURCC('Q', 'u', 'e', 'u');     // engine work items
constexpr ULONG kTagObject = MAKEFOURCC('P', 'c', 'N', 'w');       // objects, contexts, tables

inline void* PoolAllocate(SIZE_T size, ULONG tag) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, tag); }
inline void PoolFree(void* block, ULONG tag) { ExFreePoolWithTag(block, tag); }
