/*
 * Keeps the allocator in a function-local static, whose initialization is thread-safe.
 */
#include "System/ThreadPool.h"

namespace PX {

ReuseAllocator<LThreadPool::LWorkerParams, 1>& LThreadPool::Pool() {
  static ReuseAllocator<LWorkerParams, 1> pool(true);
  return pool;
}

}  // namespace PX
