// Filters and pins: creation from a user-mode open, closing.
#include <cstring>
#include <new>

#include "KsInternal.h"
#include "NtStatus.h"

namespace Ks {
namespace {

// Turns a user-mode open into a filter or a pin, and takes either down again when it closes. An
// open names a factory to get a filter; an open on that filter carries the pin prefix, a connect
// structure and a data format in its file name. Both paths build the object, list it under
// TreeLock(), point the file's FsContext at its Common header and then ask the driver's dispatch.
// A refusal there leads to the same Destroy routine as a close, but skips the driver's Close.
constexpr size_t kPinNameChars = sizeof(KSSTRING_Pin) / sizeof(char16_t) - 1;

// Folds only a to z, so 'k' equals 'K' while accented letters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// An all-zero GUID in the range is a wildcard; one in the format gets no such treatment.
bool Matches(const GUID& range, const GUID& format) { return range == GUID{} || range == format; }

}  // namespace

// Major format, subformat and specifier must all match within one range. Null entries are skipped,
// and the first hit wins, so the order of the ranges matters.
const KSDATARANGE* MatchRange(const KSPIN_DESCRIPTOR_EX& pin, const KSDATAFORMAT& format) {
  for (ULONG i = 0; i < pin.PinDescriptor.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.PinDescriptor.DataRanges[i];
    if (range != nullptr && Matches(range->MajorFormat, format.MajorFormat) &&
        Matches(range->SubFormat, format.SubFormat) && Matches(range->Specifier, format.Specifier)) {
      return range;
    }
  }
  return nullptr;
}

namespace {

// The driver may embed the descriptor in a larger structure, so the stride comes from
// PinDescriptorSize: with 200, id 2 lies 400 bytes in. Zero means the plain size. The id must
// already be checked against PinDescriptorsCount.
const KSPIN_DESCRIPTOR_EX& PinDescriptor(const KSFILTER_DESCRIPTOR* filter, ULONG id) {
  const ULONG size = filter->PinDescriptorSize != 0 ? filter->PinDescriptorSize : sizeof(KSPIN_DESCRIPTOR_EX);
  return *reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(filter->PinDescriptors) +
                                                       size_t{id} * size);
}

// Streaming shuts down while the pin is still whole and listed. The bag is emptied outside
// TreeLock(), so item free routines do not run under it.
void DestroyPin(Pin* pin) {
  ShutDownStreaming(pin);
  FreeBag(pin->bag);
  {
    std::lock_guard lock(TreeLock());
    std::erase(pin->filter->pins, pin);
    // Gives back the place CreatePin reserved, using the Id stored in the pin.
    --pin->filter->instances[pin->shell.pub.Id];
  }
  pin->shell.common.magic = 0;
  delete pin;
  CountObject(Kind::Pin, -1);
}

// Callers clear the file's FsContext first, because it points into the memory freed here.
void DestroyFilter(Filter* filter) {
  FreeBag(filter->bag);
  {
    std::lock_guard lock(TreeLock());
    std::erase(filter->factory->filters, filter);
  }
  filter->shell.common.magic = 0;
  delete filter;
  CountObject(Kind::Filter, -1);
}

}  // namespace

NTSTATUS CreateFilter(Device* device, PIRP irp) {
  PAGED_CODE();
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // Length counts bytes, not characters: 10 bytes give a name of 5.
  std::u16string_view name(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
  if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  Factory* factory = nullptr;
  {
    std::lock_guard lock(TreeLock());
    // The newest factory with a live create item of that name.
    for (auto it = device->factories.rbegin(); it != device->factories.rend(); ++it) {
      if ((*it)->createItemLive && SameName((*it)->reference, name)) {
        factory = *it;
        break;
      }
    }
  }
  if (factory == nullptr) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  const KSFILTER_DESCRIPTOR* descriptor = factory->shell.pub.FilterDescriptor;
  auto* filter = new Filter{};
  filter->shell.common = Common{kMagic, Kind::Filter, filter};
  filter->shell.pub.Descriptor = descriptor;
  filter->shell.pub.Bag = &filter->bag;
  filter->factory = factory;
  filter->file = file;
  // One zeroed counter per pin id; CreatePin indexes this vector after checking the id against the
  // same count.
  filter->instances.assign(descriptor->PinDescriptorsCount, 0);
  KeInitializeMutex(&filter->control, 0);
  CountObject(Kind::Filter, 1);
  {
    std::lock_guard lock(TreeLock());
    factory->filters.push_back(filter);
  }
  // Set before the driver's Create runs, so the file already leads to the filter during that call.
  file->FsContext = &filter->shell.common;
  NTSTATUS status = STATUS_SUCCESS;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Create != nullptr) {
    status = descriptor->Dispatch->Create(&filter->shell.pub, irp);
  }
  // STATUS_PENDING counts as success here: the filter stays and Complete leaves the IRP open.
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    DestroyFilter(filter);  // without Close
  }
  return Complete(irp, status);
}

// The driver's Close runs first, while events, bag and FsContext are still in place. The IRP is
// not completed here.
void CloseFilter(Filter* filter, PIRP irp) {
  PAGED_CODE();
  const KSFILTER_DESCRIPTOR* descriptor = filter->shell.pub.Descriptor;
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Close != nullptr) {
    descriptor->Dispatch->Close(&filter->shell.pub, irp);
  }
  RemoveEventsOfFile(filter->events, nullptr);
  filter->file->FsContext = nullptr;
  DestroyFilter(filter);
}

// Everything the caller supplied is checked before anything is reserved or allocated, so the early
// returns need no cleanup. Once the instance is counted, only the driver's callbacks can refuse,
// and DestroyPin undoes the rest.
NTSTATUS CreatePin(Filter* filter, PIRP irp) {
  PAGED_CODE();
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  const auto* name = reinterpret_cast<const unsigned char*>(file->FileName.Buffer);
  const size_t length = file->FileName.Length;
  // Bytes taken by the pin name and the backslash after it; binary data follows, not text.
  const size_t prefix = (kPinNameChars + 1) * sizeof(char16_t);
  if (length < prefix ||
      !SameName(std::u16string_view(file->FileName.Buffer, kPinNameChars), std::u16string_view(KSSTRING_Pin)) ||
      file->FileName.Buffer[kPinNameChars] != u'\\') {
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  const bool is32 = IoIs32bitProcess(irp) != FALSE;
  const size_t connectSize = is32 ? sizeof(KSPIN_CONNECT32) : sizeof(KSPIN_CONNECT);
  if (length < prefix + connectSize + sizeof(KSDATAFORMAT)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  // Starts zeroed, so whatever the 32-bit branch does not copy stays zero.
  KSPIN_CONNECT connect{};
  if (is32) {
    KSPIN_CONNECT32 c32;
    // Copied rather than cast, since the bytes after the prefix need not be aligned for the
    // structure.
    std::memcpy(&c32, name + prefix, sizeof(c32));
    connect.Interface = c32.Interface;
    connect.Medium = c32.Medium;
    connect.PinId = c32.PinId;
    connect.Priority = c32.Priority;
  } else {
    std::memcpy(&connect, name + prefix, sizeof(connect));
  }
  KSDATAFORMAT format;
  const unsigned char* formatBytes = name + prefix + connectSize;
  const size_t formatSpace = length - prefix - connectSize;
  std::memcpy(&format, formatBytes, sizeof(format));
  // FormatSize is the caller's claim and later sets how much is copied. With 100 bytes left, 64 to
  // 100 pass, while 63 and 101 fail. The earlier length check keeps formatSpace from wrapping.
  if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > formatSpace) {
    return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  }
  const KSFILTER_DESCRIPTOR* fd = filter->shell.pub.Descriptor;
  if (connect.PinId >= fd->PinDescriptorsCount) return Complete(irp, STATUS_INVALID_PARAMETER);
  const KSPIN_DESCRIPTOR_EX& pd = PinDescriptor(fd, connect.PinId);
  const KSDATARANGE* range = MatchRange(pd, format);
  if (range == nullptr) return Complete(irp, STATUS_NO_MATCH);
  {
    std::lock_guard lock(TreeLock());
    // Test and increment share one lock hold, so two opens cannot both take the last place. With
    // InstancesPossible 1, the first sees 0 and raises it to 1; the second sees 1 and is refused.
    if (filter->instances[connect.PinId] >= pd.InstancesPossible) {
      return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    ++filter->instances[connect.PinId];
  }
  auto* pin = new Pin{};
  pin->shell.common = Common{kMagic, Kind::Pin, pin};
  pin->filter = filter;
  pin->file = file;
  // Keeps the whole format, including what follows the KSDATAFORMAT header. ConnectionFormat
  // points into this vector, so resizing it would leave that pointer dangling.
  pin->format.assign(formatBytes, formatBytes + format.FormatSize);
  KeInitializeMutex(&pin->stateChange, 0);
  CountObject(Kind::Pin, 1);
  PKSPIN ks = &pin->shell.pub;
  ks->Descriptor = &pd;
  ks->Bag = &pin->bag;
  ks->Id = connect.PinId;
  ks->Communication = pd.PinDescriptor.Communication;
  ks->ConnectionInterface = connect.Interface;
  ks->ConnectionMedium = connect.Medium;
  ks->ConnectionPriority = connect.Priority;
  ks->ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  ks->StreamHeaderSize = sizeof(KSSTREAM_HEADER);
  ks->DataFlow = pd.PinDescriptor.DataFlow;
  ks->DeviceState = KSSTATE_STOP;
  ks->ClientState = KSSTATE_STOP;
  ks->ResetState = KSRESET_END;
  InitializeStreaming(pin);
  {
    std::lock_guard lock(TreeLock());
    filter->pins.push_back(pin);
  }
  file->FsContext = &pin->shell.common;
  NTSTATUS status = STATUS_SUCCESS;
  // The null old format marks this as the first format set on the pin. Create runs only if the
  // driver accepts it.
  if (pd.Dispatch != nullptr && pd.Dispatch->SetDataFormat != nullptr) {
    status = pd.Dispatch->SetDataFormat(ks, nullptr, nullptr, range, nullptr);
  }
  if (NT_SUCCESS(status) && pd.Dispatch != nullptr && pd.Dispatch->Create != nullptr) {
    status = pd.Dispatch->Create(ks, irp);
  }
  if (!NT_SUCCESS(status)) {
    file->FsContext = nullptr;
    DestroyPin(pin);  // without Close
  }
  return Complete(irp, status);
}

// The pin is stopped and its queued requests flushed as cancelled before the driver's Close, which
// can still use the pin and its bag. DestroyPin must come last, as it frees the pin.
void ClosePin(Pin* pin, PIRP irp) {
  PAGED_CODE();
  SetPinState(pin, KSSTATE_STOP);
  FlushQueue(pin, STATUS_CANCELLED);
  const KSPIN_DESCRIPTOR_EX* pd = pin->shell.pub.Descriptor;
  if (pd->Dispatch != nullptr && pd->Dispatch->Close != nullptr) {
    pd->Dispatch->Close(&pin->shell.pub, irp);
  }
  RemoveEventsOfFile(pin->events, nullptr);
  pin->file->FsContext = nullptr;
  DestroyPin(pin);
}

}  // namespace Ks
