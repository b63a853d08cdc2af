// The body that a threader runs on its thread.
//
//   class LRefresh : public PX::LThreadWorker {
//     int DoWork(const PX::RCPtr<PX::LRefCountedObject>& parameter) override { ...; return 0; }
//   };
#pragma once

#include "ObjectBase/RefCountedObject.h"

namespace PX {

class LThreadWorker : public virtual LRefCountedObject {
 public:
  // Runs on the threader's thread; the worker and `parameter` stay referenced
  // until it returns.
  virtual int DoWork(const RCPtr<LRefCountedObject>& parameter) = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LThreadWorker, "class PX::LThreadWorker");
