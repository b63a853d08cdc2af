// The thread pool's record of one queued piece of work: a worker and its
// parameter. No pool runs in this program; only the records' allocator
// exists, a locked pool built on first use and destroyed at exit.
#pragma once

#include <cstddef>

#include "ObjectBase/RefCountedObject.h"
#include "System/ThreadWorker.h"
#include "Utilities/Storage/ReuseAllocator.h"

namespace PX {

class LThreadPool {
 public:
  class LWorkerParams : public virtual LRefCountedObject {
   public:
    static void* operator new(std::size_t size) { return Pool().Allocate(size); }
    static void operator delete(void* p) { Pool().Free(p); }

    RCPtr<LThreadWorker> worker;
    RCPtr<LRefCountedObject> parameter;
  };

  // Built with a lock on first use; at exit it frees every block it made and
  // its lock. Records are gone by then: the threads that use them end when
  // their owners shut down, before the entry point returns.
  static ReuseAllocator<LWorkerParams, 1>& Pool();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LThreadPool::LWorkerParams, "class PX::LThreadPool::LWorkerParams");
