// MidiPortManager and the client MIDI port streams. Every function here runs
// at PASSIVE_LEVEL or DISPATCH_LEVEL; see the header for the locks.
#include "MidiPortManager.h"
#include "KernelLocks.h"
#include "UsbTransportPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr ULONG kTagSysEx = MAKEFOURCC('B', 'x', 'S', 'w');

std::atomic<MidiInPortStream::PushTestHook> pushTestHook{nullptr};

// Objects come from the nonpaged pool because they are used with spin locks held. Without memory
// the result is null and no constructor runs, so each caller checks it before use.
template <typename T>
T* PoolNew() {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kTagObject);
  return memory != nullptr ? new (memory) T() : nullptr;
}

// The pointer must not be null and must come from PoolNew with the same type: the destructor runs
// first, then the block is freed under the tag it was allocated with.
template <typename T>
void PoolDelete(T* object) {
  object->~T();
  ExFreePoolWithTag(object, kTagObject);
}

}  // namespace

// ---------------------------------------------------------------------------
// MidiSysExBuffer.

MidiSysExBuffer::Chunk* MidiSysExBuffer::NewChunk() {
  Chunk* chunk = PoolNew<Chunk>();
  if (chunk == nullptr) return nullptr;
  // The bytes are a second allocation with a tag of their own. If it fails, the chunk header is
  // given back, so a caller gets either a complete chunk or null.
  chunk->data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, kChunkBytes, kTagSysEx));
  if (chunk->data == nullptr) {
    PoolDelete(chunk);
    return nullptr;
  }
  chunk->next = nullptr;
  return chunk;
}

// The data block goes first because its address is read from the chunk.
void MidiSysExBuffer::FreeChunk(Chunk* chunk) {
  ExFreePoolWithTag(chunk->data, kTagSysEx);
  PoolDelete(chunk);
}

// Append and Read follow readChunk_ and writeChunk_ without a null check, so a buffer without even
// its first chunk is not handed out.
MidiSysExBuffer* MidiSysExBuffer::Create() {
  MidiSysExBuffer* buffer = PoolNew<MidiSysExBuffer>();
  if (buffer == nullptr) return nullptr;
  for (ULONG i = 0; i < kInitialChunks; ++i) {
    Chunk* chunk = NewChunk();
    if (chunk == nullptr) {
      if (i == 0) {
        PoolDelete(buffer);
        return nullptr;
      }
      break;  // fewer chunks to begin with; more are asked for as needed
    }
    if (buffer->last_ != nullptr) buffer->last_->next = chunk; else buffer->first_ = chunk;
    buffer->last_ = chunk;
  }
  buffer->readChunk_ = buffer->writeChunk_ = buffer->first_;
  return buffer;
}

void MidiSysExBuffer::Destroy(MidiSysExBuffer* buffer) {
  for (Chunk* chunk = buffer->first_; chunk != nullptr;) {
    Chunk* next = chunk->next;
    FreeChunk(chunk);
    chunk = next;
  }
  PoolDelete(buffer);
}

// Returns false when a further chunk cannot be allocated. The bytes stored up to then stay and are
// counted in held_, which is why Push measures Held() instead of relying on length.
bool MidiSysExBuffer::Append(const UCHAR* bytes, ULONG length) {
  for (ULONG i = 0; i < length; ++i) {
    // An F7 is stored even beyond the bound, so that a shortened message still ends. With held_ at
    // kMaxBytes, the bytes 01 02 F7 add just the F7.
    if (held_ >= kMaxBytes && bytes[i] != 0xF7) continue;  // bounded: the excess is dropped
    if (writeOffset_ == kChunkBytes) {
      // The next chunk may already be there, from Create or recycled by Read. When there is none,
      // the write chunk is also last_, so linking the new chunk at last_ puts it directly behind.
      if (writeChunk_->next == nullptr) {
        Chunk* chunk = NewChunk();
        if (chunk == nullptr) return false;
        last_->next = chunk;
        last_ = chunk;
      }
      writeChunk_ = writeChunk_->next;
      writeOffset_ = 0;
    }
    writeChunk_->data[writeOffset_++] = bytes[i];
    ++held_;
    // Follows the last byte stored, so bytes arriving after an F7 open the buffer again.
    closed_ = bytes[i] == 0xF7;
  }
  return true;
}

// Copies at most size bytes and returns how many, across as many chunks as needed. It does not
// stop at an F7 by itself.
ULONG MidiSysExBuffer::Read(UCHAR* out, ULONG size) {
  ULONG n = 0;
  while (n < size && !ReadOut()) {
    if (readOffset_ == kChunkBytes) {
      // The read chunk is done: it goes to the end of the list for reuse.
      Chunk* done = readChunk_;
      // Relies on a following chunk: this point is reached only while ReadOut() is false, that is,
      // with bytes still to read beyond the finished chunk.
      readChunk_ = done->next;
      readOffset_ = 0;
      first_ = readChunk_;
      // The link is cut before the chunk is appended behind last_; with its old next kept, the
      // list would become a ring and Destroy would not find its end.
      done->next = nullptr;
      last_->next = done;
      last_ = done;
      continue;
    }
    // The chunk being written is valid up to writeOffset_ only; a chunk the writer has left is
    // full.
    const ULONG end = readChunk_ == writeChunk_ ? writeOffset_ : kChunkBytes;
    const ULONG take = std::min(size - n, end - readOffset_);
    std::memcpy(out + n, readChunk_->data + readOffset_, take);
    readOffset_ += take;
    n += take;
  }
  held_ -= n;
  // A call that copied nothing leaves readEnded_ as it was, since there is no last byte to judge
  // by.
  if (n != 0) readEnded_ = out[n - 1] == 0xF7;
  return n;
}

// ---------------------------------------------------------------------------
// MidiInEventRing.

void MidiInEventRing::Initialize() {
  // Null sysex pointers matter here: TakeNew clears a slot before its first use, and ClearEntry
  // would otherwise try to destroy whatever the memory held. Nothing is freed, so this is for a
  // ring without entries.
  std::memset(entries, 0, sizeof(entries));
  read = write = 0;
  sysexBytes = 0;
  dropped = 0;
  KeInitializeSpinLock(&lock);
}

// Keeps sysexBytes equal to the unread system-exclusive bytes of the ring; Held() has to be read
// before the buffer is destroyed.
void MidiInEventRing::ClearEntry(Entry* entry) {
  if (entry->sysex != nullptr) {
    sysexBytes -= entry->sysex->Held();
    MidiSysExBuffer::Destroy(entry->sysex);
  }
  *entry = {};
}

void MidiInEventRing::DropOldest() {
  if (Empty()) return;
  ClearEntry(&entries[read]);
  // The mask wraps the index from kEntries - 1 to 0, which requires kEntries to be a power of two.
  read = (read + 1) & (kEntries - 1);
}

// For losses the reader must learn of. Entries that were read, or cleared with the whole ring, go
// through DropOldest and are not counted in dropped.
void MidiInEventRing::DropOldestUnread() {
  if (Empty()) return;
  DropOldest();
  ++dropped;
}

// The ring must not be empty and its oldest entry must be a system-exclusive one. The bytes read
// leave sysexBytes here, in step with the buffer's own count.
ULONG MidiInEventRing::ReadSysEx(UCHAR* out, ULONG size) {
  const ULONG n = entries[read].sysex->Read(out, size);
  sysexBytes -= n;
  return n;
}

MidiInEventRing::Entry* MidiInEventRing::TakeNew() {
  // One slot always stays unused, so that a full ring can be told from an empty one; at most
  // kEntries - 1 entries are held.
  const ULONG next = (write + 1) & (kEntries - 1);
  if (next == read) DropOldestUnread();  // full: the oldest entry goes
  Entry* entry = &entries[write];
  ClearEntry(entry);
  write = next;
  return entry;
}

// The caller holds the ring lock and passes at least one byte. Incomplete data extends the newest
// entry while that message is open: F0 01 02, then 03 04 F7, make one entry of six bytes. A
// complete 90 3C 40 after it takes a new slot and is stored inline. Returns the number of entries
// afterwards.
ULONG MidiInEventRing::Push(ULONGLONG timestamp, const UCHAR* bytes, ULONG length, bool complete) {
  Entry* newest = Empty() ? nullptr : &entries[(write - 1) & (kEntries - 1)];
  Entry* entry = nullptr;
  if (complete) {
    if (newest != nullptr && newest->sysex != nullptr && newest->sysex->ReadOut()) {
      // Every byte of that system-exclusive entry has been read (it is the
      // oldest): its slot takes the message, which is then what the reader
      // finds next. Leaving it would hide what follows behind an entry with
      // nothing to read.
      ClearEntry(newest);
      entry = newest;
    }
  } else if (newest != nullptr && newest->sysex != nullptr && !newest->sysex->Closed() &&
             (bytes[0] != 0xF0 || newest->sysex->ReadOut())) {
    // An F0 arriving while the open message still has unread bytes does not get here: it takes a
    // new entry, so two messages never run together in one.
    entry = newest;  // the message goes on
  }
  if (entry == nullptr) entry = TakeNew();
  // A continued message takes the time stamp of its latest piece.
  entry->timestamp = timestamp;
  if (complete && length <= 3 && entry->sysex == nullptr) {
    entry->length = static_cast<UCHAR>(length);
    std::memcpy(entry->bytes, bytes, length);
  } else {
    // Bounded over the ring: older entries make room for this message.
    while (sysexBytes + length > kMaxSysExBytes && &entries[read] != entry) DropOldestUnread();
    if (entry->sysex == nullptr) entry->sysex = MidiSysExBuffer::Create();
    // Without memory the data concerned is not stored.
    if (entry->sysex != nullptr) {
      // Append may store less than length, so the growth is measured. With one byte of room below
      // kMaxBytes, 01 02 F7 stores 01 and F7, and sysexBytes grows by 2, not 3.
      const ULONG before = entry->sysex->Held();
      entry->sysex->Append(bytes, length);
      sysexBytes += entry->sysex->Held() - before;
    }
  }
  return Count();
}

void MidiInEventRing::Clear() {
  while (!Empty()) DropOldest();
}

// ---------------------------------------------------------------------------
// Streams.

bool MidiPortStream::IsRunning() {
  // Takes the stream's lock_, so it must not be called with that lock held; ChangeRunning, which
  // holds it, reads running_ directly.
  QueuedLock hold(&lock_);
  return running_ != 0;
}

// Makes sure a free record exists but leaves it on the free list, where AddPendingWrite takes it.
// records_ counts free and pending records together, so kMaxRecords bounds both.
bool MidiOutPortStream::ReserveRecord() {
  {
    QueuedLock hold(&recordLock_);
    if (free_ != nullptr) return true;
    if (records_ >= kMaxRecords) return false;
    ++records_;  // counted now, so that two writers cannot both pass the bound
  }
  Record* record = PoolNew<Record>();
  QueuedLock hold(&recordLock_);
  if (record == nullptr) {
    // Gives back the place counted before the allocation; otherwise each failure would lower the
    // bound for good.
    --records_;
    return false;
  }
  record->next = free_;
  free_ = record;
  return true;
}

HRESULT MidiOutPortStream::Write(LONGLONG timestamp, const UCHAR* buffer, ULONG length) {
  if (buffer == nullptr && length != 0) return E_INVALIDARG;
  lastTimestamp_ = timestamp;
  lastBuffer_ = buffer;
  lastLength_ = length;
  // A record for this write is there before anything is queued: a write that
  // cannot be accounted for is refused rather than reported done early.
  if (!ReserveRecord()) {
    QueuedLock hold(&recordLock_);
    // ReserveRecord only says that it failed; the count tells a stream at its bound, worth
    // retrying once buffers are done, from a lack of memory.
    return records_ >= kMaxRecords ? MIDI_E_QUEUE_FULL : E_OUTOFMEMORY;
  }
  // An output stream starts with its first write. ChangeRunning checks the state again under its
  // locks, so two writers arriving here together count the stream once.
  if (!IsRunning()) manager_->ChangeRunning(this, true, false, manager_->IsVirtual(false, port_));
  return manager_->router_->Write(Key(), port_, timestamp, buffer, length, this);
}

// Success includes the positive results of Write, such as 1 for a buffer still referenced.
NTSTATUS MidiOutPortStream::ClientStatus(HRESULT written) {
  if (SUCCEEDED(written)) return STATUS_SUCCESS;
  return written == MIDI_E_QUEUE_FULL || written == E_OUTOFMEMORY ? STATUS_INSUFFICIENT_RESOURCES
                                                                   : STATUS_UNSUCCESSFUL;
}

// Needs the ring lock. A system-exclusive entry that is read out but not yet ended makes the ring
// non-empty without being readable.
bool MidiInPortStream::Readable() {
  if (ring_.Empty()) return false;
  const MidiInEventRing::Entry& e = ring_.entries[ring_.read];
  return e.sysex == nullptr || !e.sysex->ReadOut();
}

bool MidiInPortStream::HasPendingEvent() {
  QueuedLock hold(&ring_.lock);
  return Readable();
}

ULONG MidiInPortStream::EventsDropped() {
  QueuedLock hold(&ring_.lock);
  return ring_.dropped;
}

// Returns the bytes copied, 0 when there is nothing to read, or E_INVALIDARG with the entry kept.
// A short message is delivered whole or not at all. A system-exclusive one comes in pieces: F0 01
// 02 03 F7 read with size 2 gives 2, 2 and 1 bytes, and the F7 releases the entry.
HRESULT MidiInPortStream::ReadEvent(ULONGLONG* timestamp, UCHAR* buffer, ULONG size, bool* isShort, ULONG* dropped) {
  *timestamp = 0;
  *isShort = false;
  QueuedLock hold(&ring_.lock);
  // A running total that reading does not reset; a caller finds new losses by comparing two
  // values.
  if (dropped != nullptr) *dropped = ring_.dropped;
  if (ring_.Empty()) return 0;
  MidiInEventRing::Entry& e = ring_.entries[ring_.read];
  *timestamp = e.timestamp;
  if (e.sysex == nullptr) {
    if (buffer == nullptr || size < e.length) return E_INVALIDARG;
    std::memcpy(buffer, e.bytes, e.length);
    const HRESULT n = e.length;
    e = {};
    ring_.read = (ring_.read + 1) & (MidiInEventRing::kEntries - 1);
    *isShort = true;
    return n;
  }
  if (buffer == nullptr) return E_INVALIDARG;
  const ULONG n = ring_.ReadSysEx(buffer, size);
  const bool ended = n != 0 && buffer[n - 1] == 0xF7;
  const bool another = ((ring_.read + 1) & (MidiInEventRing::kEntries - 1)) != ring_.write;
  // A read-out message without its F7 stays while it is the newest entry, because Push may still
  // extend it. Once another entry follows, it can no longer grow and would block the reader, so it
  // goes.
  if (ended || (e.sysex->ReadOut() && another)) ring_.DropOldest();
  return static_cast<HRESULT>(n);
}

// The release store pairs with the acquire load in OnUsbMidiEvent, which calls the hook without
// the ring lock, just before the push. Null removes the hook.
void MidiInPortStream::SetPushTestHook(PushTestHook hook) { pushTestHook.store(hook, std::memory_order_release); }

void MidiInPortStream::OnUsbMidiEvent(ULONGLONG timestamp, const UCHAR* event) {
  const ULONG n = UsbMidiEventLength(event);
  if (n == 0) return;
  __atomic_add_fetch(&received_, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&deliveries_, 1, __ATOMIC_ACQ_REL);
  const UCHAR cin = event[0] & 0x0F;
  // These code index numbers carry pieces of system-exclusive messages; 5 is also used for
  // single-byte system common messages, so its byte decides. 05 F7 00 00 is the end of a message,
  // while 09 90 3C 40 is complete in itself.
  const bool complete = !(cin == 0x4 || cin == 0x6 || cin == 0x7 || (cin == 0x5 && event[1] == 0xF7));
  // Deliveries come one at a time (listLock_), and readers only take from
  // the ring: a ring seen empty here is still empty at the push below.
  bool empty;
  {
    QueuedLock hold(&ring_.lock);
    empty = ring_.Empty();
  }
  bool taken = false;
  // The owner is offered the event directly only when the ring is empty, or it would overtake
  // older events. A message begun in the ring keeps it non-empty even when read out, so its next
  // piece follows it there.
  if (empty && owner_ != nullptr) taken = owner_->OnInputEvent(this, timestamp, event + 1, n, complete) == 0;
  bool becameReadable = false;
  if (!taken) {
    if (PushTestHook hook = pushTestHook.load(std::memory_order_acquire); hook != nullptr) hook(this);
    ULONG lost = 0;
    {
      // Whether the ring was readable is judged in the same hold as the
      // push: a reader that emptied it since any earlier look has parked
      // and waits for this notice.
      QueuedLock hold(&ring_.lock);
      const bool before = Readable();
      const ULONG droppedBefore = ring_.dropped;
      ring_.Push(timestamp, event + 1, n, complete);
      lost = ring_.dropped - droppedBefore;
      becameReadable = !before && Readable();
    }
    if (lost != 0 && manager_ != nullptr) __atomic_add_fetch(&manager_->inputDropped_, lost, __ATOMIC_RELAXED);
  }
  // Sent only when the ring turns from unreadable to readable, and after its lock is released, so
  // the owner can take that lock again from the callback.
  if (becameReadable && owner_ != nullptr) owner_->OnInputAvailable(this);
  __atomic_sub_fetch(&deliveries_, 1, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------
// MidiPortManager.

MidiPortManager::MidiPortManager(MidiRouter* router, IMidiRouterEngine* engine) : router_(router), engine_(engine) {
  KeInitializeSpinLock(&listLock_);
  KeInitializeSpinLock(&runLock_);
  KeInitializeSpinLock(&configLock_);
  MidiConfiguration copy{};
  router_->GetConfiguration(&copy);
  {
    QueuedLock hold(&configLock_);
    config_ = copy;
  }
  // Attached last, when the locks and the configuration are ready for calls from the router.
  router_->AttachPortManager(this);
}

MidiPortManager::~MidiPortManager() { router_->AttachPortManager(nullptr); }

MidiConfiguration MidiPortManager::Configuration() const {
  QueuedLock hold(&configLock_);
  return config_;
}

// A negative identifier marks a virtual port; a port out of range counts as not virtual. Takes
// configLock_, which callers may nest inside listLock_ but must not already hold.
bool MidiPortManager::IsVirtual(bool input, ULONG port) const {
  QueuedLock hold(&configLock_);
  const MidiPortGroup& group = input ? config_.deviceToHost : config_.hostToDevice;
  return port < group.count && group.identifiers[port] < 0;
}

// The record is stored before the owners are told, so one that asks for the configuration sees the
// new one. The callbacks run with listLock_ held and must not create or destroy streams.
void MidiPortManager::OnConfigurationChanged(const MidiConfiguration& record) {
  {
    QueuedLock hold(&configLock_);
    config_ = record;
  }
  QueuedLock hold(&listLock_);
  for (MidiOutPortStream* s = outputStreams_; s != nullptr; s = s->next_) {
    if (s->IsRunning() && s->key_ != record.key && s->owner_ != nullptr) {
      s->owner_->OnConfigurationChanged(s, record.key);
    }
  }
  for (MidiInPortStream* s = inputStreams_; s != nullptr; s = s->next_) {
    if (s->IsRunning() && s->key_ != record.key && s->owner_ != nullptr) {
      s->owner_->OnConfigurationChanged(s, record.key);
    }
  }
}

// Returns -1 when no stream runs or the key is not the current one, otherwise 0, even if no stream
// listens on the port. listLock_ is held throughout, so no stream can be unlinked and freed during
// its delivery.
LONG MidiPortManager::DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) {
  // No stream of either direction: MIDI input alone must not keep the clock.
  ULONG current;
  {
    QueuedLock hold(&configLock_);
    current = config_.key;
  }
  if (!AnyStreamRunning() || key != current) return -1;
  QueuedLock hold(&listLock_);
  for (MidiInPortStream* s = inputStreams_; s != nullptr; s = s->next_) {
    // A stream of another configuration gets no event; its owner is told of the change again
    // instead.
    if (s->key_ != key) {
      if (s->owner_ != nullptr) s->owner_->OnConfigurationChanged(s, key);
    } else if (s->port_ == port && s->IsRunning()) {
      s->OnUsbMidiEvent(static_cast<ULONGLONG>(timestamp), event);
    }
  }
  return 0;
}

bool MidiPortManager::AnyStreamRunning() {
  QueuedLock hold(&runLock_);
  return runningInputs_ + runningOutputs_ != 0;
}

bool MidiPortManager::AnyVirtualStreamRunning() {
  QueuedLock hold(&runLock_);
  return runningVirtualInputs_ + runningVirtualOutputs_ != 0;
}

// The counts of open streams are guarded by listLock_, those of running streams by runLock_.
bool MidiPortManager::AnyVirtualStreamOpen() {
  QueuedLock hold(&listLock_);
  return openVirtualInputs_ + openVirtualOutputs_ != 0;
}

// Needs listLock_. The writer is compared as an address and never dereferenced, so the pointer of
// a destroyed stream, still carried by its queued short messages, does no harm here.
MidiOutPortStream* MidiPortManager::FindOutput(PVOID writer) const {
  for (MidiOutPortStream* s = outputStreams_; s != nullptr; s = s->next_) {
    if (s == writer) return s;
  }
  return nullptr;
}

// The state lies inside the stream, so the pointer is valid only until the stream is destroyed.
MidiWriterState* MidiPortManager::GetWriterState(PVOID writer) {
  QueuedLock hold(&listLock_);
  MidiOutPortStream* s = FindOutput(writer);
  return s != nullptr ? &s->writerState_ : nullptr;
}

void MidiPortManager::AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer) {
  // A buffer with a single reference needs no record: OnBufferPacked finds none and reports it
  // done at once.
  if (count <= 1) return;
  QueuedLock hold(&listLock_);
  MidiOutPortStream* s = FindOutput(writer);
  if (s == nullptr) return;
  QueuedLock records(&s->recordLock_);
  // Write reserved the record before it queued anything.
  MidiOutPortStream::Record* record = s->free_;
  if (record == nullptr) return;
  s->free_ = record->next;
  record->buffer = buffer;
  record->remaining = count;
  record->dropped = false;
  record->next = s->pending_;
  s->pending_ = record;
}

// Called once per reference to the buffer; the owner hears of it once, at the last. With count 3
// and the second part dropped, remaining goes 2, 1, 0 and the owner is told dropped = true.
// listLock_ is still held during that callback.
void MidiPortManager::OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) {
  QueuedLock hold(&listLock_);
  MidiOutPortStream* s = FindOutput(writer);
  if (s == nullptr || s->owner_ == nullptr) return;
  bool done = true;
  {
    QueuedLock records(&s->recordLock_);
    MidiOutPortStream::Record** link = &s->pending_;
    while (*link != nullptr && (*link)->buffer != buffer) link = &(*link)->next;
    if (MidiOutPortStream::Record* record = *link; record != nullptr) {
      done = __atomic_sub_fetch(&record->remaining, 1, __ATOMIC_ACQ_REL) == 0;
      record->dropped = record->dropped || dropped;
      dropped = record->dropped;
      if (done) {
        *link = record->next;
        record->next = s->free_;
        s->free_ = record;
      }
    }
  }
  if (done) s->owner_->OnOutputDone(s, buffer, dropped);
}

MidiOutPortStream* MidiPortManager::CreateOutputStream(IMidiOutStreamOwner* owner, ULONG port) {
  ULONG key;
  {
    QueuedLock hold(&configLock_);
    if (port >= config_.hostToDevice.count) return nullptr;
    // Read in the same hold as the port check, so that port and key belong to one configuration.
    key = config_.key;
  }
  MidiOutPortStream* s = PoolNew<MidiOutPortStream>();
  if (s == nullptr) return nullptr;
  KeInitializeSpinLock(&s->lock_);
  KeInitializeSpinLock(&s->recordLock_);
  s->key_ = key;
  s->port_ = port;
  s->manager_ = this;
  s->owner_ = owner;
  s->marker_ = MidiPortStream::kMarker;
  QueuedLock hold(&listLock_);
  s->next_ = outputStreams_;
  // Linked only when its fields are set, since other threads can find the stream from here on.
  outputStreams_ = s;
  if (IsVirtual(false, port)) ++openVirtualOutputs_;
  return s;
}

MidiInPortStream* MidiPortManager::CreateInputStream(IMidiInStreamOwner* owner, ULONG port) {
  ULONG key;
  {
    QueuedLock hold(&configLock_);
    if (port >= config_.deviceToHost.count) return nullptr;
    key = config_.key;
  }
  MidiInPortStream* s = PoolNew<MidiInPortStream>();
  if (s == nullptr) return nullptr;
  KeInitializeSpinLock(&s->lock_);
  // The ring must be ready before the stream is listed. Unlike an output stream, this one gets
  // nothing until SetInputStreamState starts it.
  s->ring_.Initialize();
  s->key_ = key;
  s->port_ = port;
  s->manager_ = this;
  s->owner_ = owner;
  s->marker_ = MidiPortStream::kMarker;
  QueuedLock hold(&listLock_);
  s->next_ = inputStreams_;
  inputStreams_ = s;
  if (IsVirtual(true, port)) ++openVirtualInputs_;
  return s;
}

// The stream's flag and the counts change in one hold, runLock_ before the stream's lock, so they
// cannot disagree; asking for the present state changes nothing.
void MidiPortManager::ChangeRunning(MidiPortStream* stream, bool run, bool input, bool isVirtual) {
  bool transition = false;
  {
    QueuedLock hold(&runLock_);
    QueuedLock streamHold(&stream->lock_);
    if ((stream->running_ != 0) == run) return;
    stream->running_ = run ? 1 : 0;
    const LONG before = runningInputs_ + runningOutputs_;
    const LONG delta = run ? 1 : -1;
    (input ? runningInputs_ : runningOutputs_) += delta;
    if (isVirtual) (input ? runningVirtualInputs_ : runningVirtualOutputs_) += delta;
    const LONG after = runningInputs_ + runningOutputs_;
    // True only when the first stream starts or the last one stops, over both directions: 0 to 1
    // and 1 to 0, but not 1 to 2.
    transition = (before == 0) != (after == 0);
  }
  // Outside the locks: at PASSIVE_LEVEL the engine starts the clock at once.
  if (transition && engine_ != nullptr) engine_->SetMidiActive(0);
}

// Returns 1 when the stream was already stopped and 0 when this call stopped it;
// SetInputStreamState returns 1 for a change and 0 for none.
LONG MidiPortManager::StopOutputStream(MidiOutPortStream* stream) {
  if (!stream->IsRunning()) return 1;
  ChangeRunning(stream, false, false, IsVirtual(false, stream->port_));
  return 0;
}

LONG MidiPortManager::SetInputStreamState(MidiInPortStream* stream, bool run) {
  if (stream->IsRunning() == run) return 0;
  ChangeRunning(stream, run, true, IsVirtual(true, stream->port_));
  return 1;
}

void MidiPortManager::DestroyOutputStream(MidiOutPortStream* stream) {
  StopOutputStream(stream);
  // Its system-exclusive and unfinished messages go, telling the owner about
  // their buffers while it is still listed; its short messages stay queued.
  router_->RemoveWriter(stream);
  {
    QueuedLock hold(&listLock_);
    for (MidiOutPortStream** link = &outputStreams_; *link != nullptr; link = &(*link)->next_) {
      if (*link == stream) {
        *link = stream->next_;
        break;
      }
    }
    if (IsVirtual(false, stream->port_)) --openVirtualOutputs_;
  }
  // No longer listed, the stream cannot be found by FindOutput, so its records are freed without
  // recordLock_.
  for (MidiOutPortStream::Record* list : {stream->pending_, stream->free_}) {
    while (list != nullptr) {
      MidiOutPortStream::Record* next = list->next;
      PoolDelete(list);
      list = next;
    }
  }
  stream->marker_ = 0;
  PoolDelete(stream);
}

void MidiPortManager::DestroyInputStream(MidiInPortStream* stream) {
  // Stopped first, so that later deliveries pass it over; taking listLock_ next waits for one in
  // progress.
  SetInputStreamState(stream, false);
  {
    QueuedLock hold(&listLock_);
    for (MidiInPortStream** link = &inputStreams_; *link != nullptr; link = &(*link)->next_) {
      if (*link == stream) {
        *link = stream->next_;
        break;
      }
    }
    if (IsVirtual(true, stream->port_)) --openVirtualInputs_;
    stream->owner_ = nullptr;
  }
  // What its reader never read is lost with it, and counted so.
  ULONG unread;
  {
    QueuedLock hold(&stream->ring_.lock);
    // Counts entries, not bytes: a partly read system-exclusive message is one. Clear does not
    // touch dropped, so nothing is counted twice.
    unread = stream->ring_.Count();
    stream->ring_.Clear();
  }
  if (unread != 0) __atomic_add_fetch(&inputDropped_, unread, __ATOMIC_RELAXED);
  stream->marker_ = 0;
  PoolDelete(stream);
}
