#include "System/ThreadPool.h"

namespace PX {

ReuseAllocator<LThreadPool::LWorkerParams, 1>& LThreadPool::Pool() {
  static auto* pool = new ReuseAllocator<LWorkerParams, 1>(true);
  return *pool;
}

}  // namespace PX
