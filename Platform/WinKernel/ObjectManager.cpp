/*
 * Simulates reference-counted kernel objects, each with a header in front of its body, and the
 * per-process tables whose handles name them. CreateObject gives its caller the first reference,
 * InsertHandle adds another for the table entry, and ObfDereferenceObject destroys the object when
 * the count reaches zero. A lookup by handle picks the system or the current process's table,
 * takes a reference under that table's lock, then checks type and access. The current process is
 * kept per thread, while live objects and user processes sit in global lists, each under its own
 * lock. Teardown reports handles first, then processes, then objects, and empties those lists.
 */
#include "ObjectManager.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"
#include "NtStatus.h"

// Type checks compare the address of this struct, not the name, so two types with the same name
// are still different types. Only the teardown report groups by name.
struct _OBJECT_TYPE {
  WinKernel::ObjectTypeInfo info;
};

// An entry in a table stands for one reference and one handle count on `body`. Copying an entry
// takes neither, so whoever removes it from the table owes exactly one CloseEntry.
struct HandleEntry {
  PVOID body;
  ACCESS_MASK access;
};

struct _EPROCESS {
  int bitness = 64;
  std::string name;
  ULONG_PTR id = 0;
  bool system = false;
  Clock::PiMutex lock{"a process's handle table lock"};
  std::unordered_map<ULONG_PTR, HandleEntry> handles;  // guarded by lock
  // Starts at 4 so that 0, the null handle that InsertHandle returns on failure, is never issued.
  ULONG_PTR nextHandle = 4;                            // guarded by lock
};

namespace {

constexpr ULONG kObjectMagic = 0x206A624F;  // "Obj "
// Kernel handles: the high bits set, apart from the registry's handles.
constexpr ULONG_PTR kKernelHandleBits = 0xFFFFFFFFC0000000ULL;
constexpr size_t kMaximumHandles = 1 << 20;

// The 16-byte alignment also makes the header's size a multiple of 16, so the body that follows
// directly is aligned to 16 as well. `references` includes the ones held by handles; `handles`
// counts table entries alone and decides when the type's close procedure runs.
struct alignas(16) ObjectHeader {
  ULONG magic;
  POBJECT_TYPE type;
  std::atomic<LONG_PTR> references;
  std::atomic<LONG> handles;
  void (*deleteProcedure)(PVOID body);
  ObjectHeader* previous;  // list of live objects, guarded by objectLock
  ObjectHeader* next;
  bool counted;
};

Clock::PiMutex objectLock{"the object table's lock"};
ObjectHeader* liveObjects = nullptr;
long liveObjectCount = 0;

_OBJECT_TYPE eventType{{"Event", nullptr}};
_OBJECT_TYPE fileType{{"File", nullptr}};
_OBJECT_TYPE processType{{"Process", nullptr}};
POBJECT_TYPE eventTypePointer = &eventType;
POBJECT_TYPE fileTypePointer = &fileType;
POBJECT_TYPE processTypePointer = &processType;

ObjectHeader* HeaderOf(PVOID body) { return static_cast<ObjectHeader*>(body) - 1; }

// Reads the memory just in front of `body`, so a non-null argument must have a header's worth of
// readable bytes before it, even when it turns out not to be an object.
bool IsLive(PVOID body) { return body != nullptr && HeaderOf(body)->magic == kObjectMagic; }

std::mutex processLock;
std::vector<PEPROCESS> userProcesses;  // guarded by processLock
ULONG_PTR nextProcessId = 0x100;       // guarded by processLock
PEPROCESS defaultProcess = nullptr;    // guarded by processLock

// A new thread starts with null here and so runs in the default process; it does not inherit the
// process of the thread that started it.
thread_local PEPROCESS currentProcess = nullptr;

// Ids follow the order of creation: the first process gets 0x100, the next 0x104. A system process
// stays out of `userProcesses`, so teardown empties its handle table but does not delete it.
PEPROCESS NewProcess(int bitness, const char* name, bool system) {
  auto* process = new _EPROCESS;
  process->bitness = bitness;
  process->name = name;
  process->system = system;
  std::lock_guard lock(processLock);
  process->id = nextProcessId;
  nextProcessId += 4;
  if (!system) {
    userProcesses.push_back(process);
  }
  return process;
}

PEPROCESS DefaultProcess() {
  {
    std::lock_guard lock(processLock);
    if (defaultProcess != nullptr) {
      return defaultProcess;
    }
  }
  PEPROCESS process = NewProcess(64, "default", false);
  std::lock_guard lock(processLock);
  defaultProcess = process;
  return process;
}

bool IsKernelHandle(HANDLE handle) {
  return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBits) == kKernelHandleBits;
}

// The values -1 and -2 also have all the kernel handle bits set, so this test has to come before
// IsKernelHandle.
bool IsPseudoHandle(HANDLE handle) {
  const auto value = reinterpret_cast<LONG_PTR>(handle);
  return value == -1 || value == -2;
}

// Takes every handle out of the process's table; returns them for closing.
std::vector<HandleEntry> TakeHandles(PEPROCESS process) {
  std::vector<HandleEntry> entries;
  std::lock_guard lock(process->lock);
  for (auto& [value, entry] : process->handles) {
    entries.push_back(entry);
  }
  process->handles.clear();
  return entries;
}

// fetch_sub returns the old count, so 1 means this was the last handle. The close procedure runs
// before the handle's reference is dropped, which keeps the body valid during the call even if
// that reference is the last one.
void CloseEntry(const HandleEntry& entry) {
  ObjectHeader* header = HeaderOf(entry.body);
  if (header->handles.fetch_sub(1) == 1 && header->type->info.closeLastHandle != nullptr) {
    header->type->info.closeLastHandle(entry.body);
  }
  ObfDereferenceObject(entry.body);
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &eventTypePointer;
POBJECT_TYPE* IoFileObjectType = &fileTypePointer;
POBJECT_TYPE* PsProcessType = &processTypePointer;

LONG_PTR ObfReferenceObject(PVOID Object) {
  if (!IsLive(Object)) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "ObReferenceObject of something not an object");
    return 0;
  }
  return HeaderOf(Object)->references.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "ObDereferenceObject");
  if (!IsLive(Object)) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "ObDereferenceObject of something not an object");
    return 0;
  }
  ObjectHeader* header = HeaderOf(Object);
  const LONG_PTR left = header->references.fetch_sub(1) - 1;
  if (left > 0) {
    return left;
  }
  if (left < 0) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter,
                               std::string("ObDereferenceObject of a ") + header->type->info.name +
                                   " object with no reference left");
    return 0;
  }
  // Runs without objectLock and while the header still passes IsLive. The procedure must not take
  // and drop a reference on the same body: the count would go from 0 to 1 and back to 0, and
  // deletion would start a second time.
  if (header->deleteProcedure != nullptr) {
    header->deleteProcedure(Object);
  }
  {
    std::lock_guard lock(objectLock);
    // Teardown clears `counted` on objects it has already unlinked. For those the list and the
    // count must stay untouched, and only the memory is released.
    if (header->counted) {
      if (header->previous != nullptr) {
        header->previous->next = header->next;
      } else {
        liveObjects = header->next;
      }
      if (header->next != nullptr) {
        header->next->previous = header->previous;
      }
      --liveObjectCount;
    }
  }
  header->magic = 0;
  header->~ObjectHeader();
  std::free(header);
  return 0;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE) {
  if (!IsLive(Object)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (ObjectType != nullptr && HeaderOf(Object)->type != ObjectType) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  ObfReferenceObject(Object);
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (!WinKernel::RequireIrql(APC_LEVEL, "ObReferenceObjectByHandle")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (Object == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "ObReferenceObjectByHandle without an Object");
    return STATUS_INVALID_PARAMETER;
  }
  *Object = nullptr;
  // `*Object` is already null at this point, so every failure from here on leaves the caller with
  // a null pointer.
  if (IsPseudoHandle(Handle)) {
    // The current process or thread: never an object of the types drivers ask for here.
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  PEPROCESS table;
  // A handle with the kernel bits is looked up in the system process whatever process is current,
  // and user-mode callers are refused before any lookup.
  if (IsKernelHandle(Handle)) {
    if (AccessMode != KernelMode) {
      return STATUS_INVALID_HANDLE;
    }
    table = WinKernel::SystemProcess();
  } else {
    table = PsGetCurrentProcess();
  }
  PVOID body = nullptr;
  ACCESS_MASK granted = 0;
  const NTSTATUS status = WinKernel::ReferenceHandle(table, Handle, &body, &granted);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // ReferenceHandle has already taken a reference, so each failure after it must drop that
  // reference again.
  if (ObjectType != nullptr && HeaderOf(body)->type != ObjectType) {
    ObfDereferenceObject(body);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // Every requested bit must have been granted: with granted 1 and desired 3, 1 & 3 is 1, not 3,
  // and access is denied. Kernel-mode callers skip this check.
  if (AccessMode != KernelMode && (granted & DesiredAccess) != DesiredAccess) {
    ObfDereferenceObject(body);
    return STATUS_ACCESS_DENIED;
  }
  if (HandleInformation != nullptr) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  *Object = body;
  return STATUS_SUCCESS;
}

PEPROCESS PsGetCurrentProcess() { return currentProcess != nullptr ? currentProcess : DefaultProcess(); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(PsGetCurrentProcess()->id); }

namespace WinKernel {

// Objects point at their type for as long as they live, so the type must outlive all of them;
// nothing here deletes one.
POBJECT_TYPE CreateObjectType(const ObjectTypeInfo& info) { return new _OBJECT_TYPE{info}; }

const char* ObjectTypeName(POBJECT_TYPE type) { return type != nullptr ? type->info.name : "(none)"; }

void SetObjectTypeCloseProcedure(POBJECT_TYPE type, void (*closeLastHandle)(PVOID body)) {
  type->info.closeLastHandle = closeLastHandle;
}

PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, void (*deleteProcedure)(PVOID body)) {
  if (ShouldFail("ObCreateObject")) {
    return nullptr;
  }
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects. With a
  // 64-byte header and a 24-byte body, 64 + 24 + 15 = 103 is masked down to 96.
  void* memory = std::aligned_alloc(16, (sizeof(ObjectHeader) + bodySize + 15) & ~size_t{15});
  if (memory == nullptr) {
    return nullptr;
  }
  auto* header = new (memory) ObjectHeader{};
  header->magic = kObjectMagic;
  header->type = type;
  header->references = 1;
  header->handles = 0;
  header->deleteProcedure = deleteProcedure;
  header->counted = true;
  PVOID body = header + 1;
  std::memset(body, 0, bodySize);
  // The object joins the list only once its header and zeroed body are complete, because teardown
  // reads the type and count of whatever it finds there.
  std::lock_guard lock(objectLock);
  header->next = liveObjects;
  if (liveObjects != nullptr) {
    liveObjects->previous = header;
  }
  liveObjects = header;
  ++liveObjectCount;
  return body;
}

POBJECT_TYPE ObjectTypeOf(PVOID body) { return IsLive(body) ? HeaderOf(body)->type : nullptr; }

LONG_PTR ObjectReferences(PVOID body) { return IsLive(body) ? HeaderOf(body)->references.load() : 0; }

// Drops a reference only if another remains. False means the count was 1 or less and was left
// alone, so the caller still holds its reference and must release it itself. True is also returned
// for something that is not an object, after the report.
bool DereferenceUnlessLast(PVOID body) {
  if (!IsLive(body)) {
    ReportViolation(Violation::BadParameter, "ObDereferenceObject of something not an object");
    return true;
  }
  std::atomic<LONG_PTR>& references = HeaderOf(body)->references;
  LONG_PTR n = references.load();
  while (n > 1) {
    // On failure the exchange reloads `n`, so the loop tests the current count again before it
    // retries.
    if (references.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

LONG ObjectHandles(PVOID body) { return IsLive(body) ? HeaderOf(body)->handles.load() : 0; }

PKEVENT CreateEventObject(EVENT_TYPE type, BOOLEAN state) {
  auto* event = static_cast<PKEVENT>(CreateObject(*ExEventObjectType, sizeof(KEVENT), nullptr));
  if (event != nullptr) {
    KeInitializeEvent(event, type, state);
  }
  return event;
}

PEPROCESS CreateUserProcess(int bitness, const char* name) {
  return NewProcess(bitness == 32 ? 32 : 64, name, false);
}

void TerminateUserProcess(PEPROCESS process, bool reportLeaks) {
  if (process == nullptr || process->system) {
    return;
  }
  // The close and delete procedures that CloseEntry may run see the dying process as the current
  // one.
  CurrentProcessScope scope(process);
  const std::vector<HandleEntry> entries = TakeHandles(process);
  if (reportLeaks && !entries.empty()) {
    ReportViolation(Violation::HandleLeak, std::to_string(entries.size()) + " handle(s) left open in process '" +
                                               process->name + "'");
  }
  // The entries were taken out of the table beforehand, so these procedures run without the table
  // lock.
  for (const auto& entry : entries) {
    CloseEntry(entry);
  }
  {
    std::lock_guard lock(processLock);
    std::erase(userProcesses, process);
    if (defaultProcess == process) {
      defaultProcess = nullptr;
    }
  }
  if (currentProcess == process) {
    currentProcess = nullptr;
  }
  delete process;
}

PEPROCESS SystemProcess() {
  static PEPROCESS system = NewProcess(64, "System", true);
  return system;
}

int ProcessBitness(PEPROCESS process) { return process != nullptr ? process->bitness : 64; }

bool Is32BitProcess(PEPROCESS process) { return ProcessBitness(process) == 32; }

long ProcessHandleCount(PEPROCESS process) {
  std::lock_guard lock(process->lock);
  return static_cast<long>(process->handles.size());
}

PEPROCESS ScopedProcess() { return currentProcess; }

// Scopes nest: each remembers the process before it and restores it on exit. A null process
// selects the default one.
CurrentProcessScope::CurrentProcessScope(PEPROCESS process) : previous_(currentProcess) { currentProcess = process; }

CurrentProcessScope::~CurrentProcessScope() { currentProcess = previous_; }

// The handle takes its own reference, so the caller keeps the one it had and must still drop it.
// Returns null for a body that is not live, a planned fault or a full table.
HANDLE InsertHandle(PEPROCESS process, PVOID body, ACCESS_MASK access) {
  RequireIrql(PASSIVE_LEVEL, "ObInsertObject");
  if (!IsLive(body) || ShouldFail("ObInsertObject")) {
    return nullptr;
  }
  ULONG_PTR value;
  {
    std::lock_guard lock(process->lock);
    if (process->handles.size() >= kMaximumHandles) {
      return nullptr;
    }
    // Values run from 4 to 2^28 in steps of 4 and then start over, skipping those still open. That
    // is 2^26 values for at most 2^20 entries, so a free one is always found.
    do {
      value = process->nextHandle;
      process->nextHandle = process->nextHandle >= (ULONG_PTR{1} << 28) ? 4 : process->nextHandle + 4;
      // The counter stays below the kernel bits, so the OR loses nothing: 4 becomes
      // 0xFFFFFFFFC0000004. It comes before the `contains` test because the table is keyed by the
      // final value.
      if (process->system) {
        value |= kKernelHandleBits;
      }
    } while (process->handles.contains(value));
    process->handles.emplace(value, HandleEntry{body, access});
  }
  ObfReferenceObject(body);
  HeaderOf(body)->handles.fetch_add(1);
  return reinterpret_cast<HANDLE>(value);
}

NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle) {
  RequireIrql(PASSIVE_LEVEL, "NtClose");
  HandleEntry entry;
  {
    std::lock_guard lock(process->lock);
    const auto it = process->handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->handles.end()) {
      return STATUS_INVALID_HANDLE;
    }
    entry = it->second;
    process->handles.erase(it);
  }
  // The entry is erased under the lock, so of two threads closing the same handle only one gets
  // here; the close procedure then runs with the lock released.
  CloseEntry(entry);
  return STATUS_SUCCESS;
}

NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, PVOID* body, ACCESS_MASK* granted) {
  std::lock_guard lock(process->lock);
  const auto it = process->handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (it == process->handles.end()) {
    return STATUS_INVALID_HANDLE;
  }
  // Taken while the table lock is held: a close on another thread cannot remove the entry and drop
  // its reference in between.
  ObfReferenceObject(it->second.body);
  *body = it->second.body;
  if (granted != nullptr) {
    *granted = it->second.access;
  }
  return STATUS_SUCCESS;
}

ULONG_PTR FromCurrentProcess(ULONG_PTR value) {
  return Is32BitProcess(PsGetCurrentProcess()) ? FromUser32(value) : value;
}

void AddObjectBalance(Balance& balance) {
  {
    std::lock_guard lock(objectLock);
    balance.objects += liveObjectCount;
  }
  std::vector<PEPROCESS> processes;
  {
    std::lock_guard lock(processLock);
    processes = userProcesses;
  }
  // SystemProcess may create its process on first use, which takes processLock, so this must stay
  // outside the block above.
  processes.push_back(SystemProcess());
  for (PEPROCESS p : processes) {
    balance.processHandles += ProcessHandleCount(p);
  }
}

int ReportObjectLeftovers() {
  int reports = 0;
  // Processes a test left behind, and handles left in the ones that persist.
  std::vector<PEPROCESS> processes;
  {
    std::lock_guard lock(processLock);
    processes = userProcesses;
  }
  processes.push_back(SystemProcess());
  for (PEPROCESS p : processes) {
    // The entries are dropped without CloseEntry: no close procedure runs and their references
    // stay counted. An event kept alive by one open handle is therefore reported twice, here as a
    // handle and below as an object with 1 reference.
    const std::vector<HandleEntry> entries = TakeHandles(p);
    if (!entries.empty()) {
      std::map<std::string, int> byType;
      for (const auto& e : entries) {
        ++byType[HeaderOf(e.body)->type->info.name];
      }
      std::string text;
      for (const auto& [name, n] : byType) {
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + name;
      }
      ReportViolation(Violation::HandleLeak, "handle(s) left open in process '" + p->name + "' at teardown: " + text);
      ++reports;
    }
  }
  {
    std::lock_guard lock(processLock);
    processes = userProcesses;
    userProcesses.clear();
    defaultProcess = nullptr;
  }
  for (PEPROCESS p : processes) {
    // The default process is made on demand and no test is expected to end it, so it is deleted
    // without a report.
    if (p->name != "default") {
      ReportViolation(Violation::ObjectReferenceLeak, "process '" + p->name + "' not terminated at teardown");
      ++reports;
    }
    delete p;
  }
  // Maps a type name to its number of objects and the sum of their references. Two events with 1
  // and 3 references give one report: 2 Event object(s) with 4 reference(s).
  std::map<std::string, std::pair<int, LONG_PTR>> leftovers;
  {
    std::lock_guard lock(objectLock);
    for (ObjectHeader* h = liveObjects; h != nullptr;) {
      ObjectHeader* next = h->next;
      auto& entry = leftovers[h->type->info.name];
      ++entry.first;
      entry.second += h->references.load();
      // The memory is not freed, since someone may still hold a reference. With the flag cleared,
      // a late final release frees the object without lowering the new count, which restarts at 0.
      h->counted = false;
      h->previous = h->next = nullptr;
      h = next;
    }
    liveObjects = nullptr;
    liveObjectCount = 0;
  }
  for (const auto& [name, counts] : leftovers) {
    ReportViolation(Violation::ObjectReferenceLeak, std::to_string(counts.first) + " " + name + " object(s) with " +
                                                        std::to_string(counts.second) +
                                                        " reference(s) left at teardown");
    ++reports;
  }
  return reports;
}

}  // namespace WinKernel
