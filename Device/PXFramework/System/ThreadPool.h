// The thread pool's record of one queued piece of work: a worker and its
// parameter. No pool runs in this program; only the records' allocator
// exists, a locked pool that lives for the whole process.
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

  // Built with a lock on first use and never destroyed, so that a record
  // released late at exit still finds it.
  static ReuseAllocator<LWorkerParams, 1>& Pool();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LThreadPool::LWorkerParams, "class PX::LThreadPool::LWorkerParams");
