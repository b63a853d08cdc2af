// Reference counting, interface lookup and aggregation for the objects that
// this in-process server hands to its hosts.
//
// A derived class inherits its COM interfaces and ComObjectBase; the
// interfaces' QueryInterface, AddRef and Release forward to the controlling
// IUnknown (GetControllingUnknown), which is the aggregating object's
// IUnknown when the object was created inside another one, else the object's
// own non-delegating IUnknown. The derived class overrides
// NonDelegatingQueryInterface to hand out its interfaces through
// GetInterface and passes every other id on to this base.
//
//   class Thing : public IThing, public ComObjectBase {
//     HRESULT QueryInterface(REFIID iid, void** out) override {
//       return GetControllingUnknown()->QueryInterface(iid, out);
//     }
//     ...
//     HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
//       if (iid == IID_IThing) return GetInterface(static_cast<IThing*>(this), out);
//       return ComObjectBase::NonDelegatingQueryInterface(iid, out);
//     }
//   };
//
// Every live object counts in ComObjectBase::ObjectCount, and every thread of
// one in ComObjectBase::ThreadCount, so that the server can tell its host
// when it may be unloaded. The reference count starts at 0:
// the creator adds the first reference. Any thread may call these operations.
#pragma once

#include <atomic>

#include "Unknwn.h"

class ComObjectBase {
 public:
  explicit ComObjectBase(IUnknown* outer);
  virtual ~ComObjectBase();

  ComObjectBase(const ComObjectBase&) = delete;
  ComObjectBase& operator=(const ComObjectBase&) = delete;

  // IID_IUnknown gives the non-delegating IUnknown; every other id
  // E_NOINTERFACE with *out null.
  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** out);
  // The new count, at least 1.
  virtual ULONG NonDelegatingAddRef();
  // Deletes the object when the count reaches 0 and returns 0; otherwise the
  // new count, at least 1.
  virtual ULONG NonDelegatingRelease();

  IUnknown* GetNonDelegatingUnknown() { return &m_nonDelegatingUnknown; }
  IUnknown* GetControllingUnknown() const { return m_controllingUnknown; }

  // Live objects in this process.
  static LONG ObjectCount();
  // Threads of the server's objects, which may run on after their object is
  // gone (one still inside a host's call that the object gave up waiting
  // for): counted from before each is created until its last step, so that
  // the library is not unloaded under them.
  static void ThreadStarting();
  // A thread's last act on the library's code: nothing of the library's
  // runs on the thread after it but the return from its frames.
  static void ThreadEnded();
  static LONG ThreadCount();
  // A point at which a test may act on a thread that has just counted
  // itself out (as a host that unloads the library then would); null for
  // none.
  using ThreadEndedTestHook = void (*)();
  static void SetThreadEndedTestHook(ThreadEndedTestHook hook);

 protected:
  // *out = unknown with one reference added through it.
  static HRESULT GetInterface(IUnknown* unknown, void** out);

 private:
  // The object's own IUnknown, whose slots are the non-delegating operations.
  class NonDelegatingUnknown final : public IUnknown {
   public:
    explicit NonDelegatingUnknown(ComObjectBase& owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** out) override { return m_owner.NonDelegatingQueryInterface(iid, out); }
    ULONG AddRef() override { return m_owner.NonDelegatingAddRef(); }
    ULONG Release() override { return m_owner.NonDelegatingRelease(); }

   private:
    ComObjectBase& m_owner;
  };

  NonDelegatingUnknown m_nonDelegatingUnknown{*this};
  IUnknown* const m_controllingUnknown;
  std::atomic<LONG> m_referenceCount{0};
};
