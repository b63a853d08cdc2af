// Pins of the test minidriver from simulated user processes: data
// intersection, creation, state changes, and render and capture frames
// through the stream pointers and clones.
#include <cstring>

#include "KsTest.h"
#include "TestMinidriver.h"

namespace {

using namespace TestMinidriver;
using Ks::UserProcess;

// Minimum and maximum are equal for both bit depth and sample rate, so each range describes
// exactly one format, and two ranges built here differ only in their rate.
KSDATARANGE_AUDIO AudioRange(ULONG rate) {
  KSDATARANGE_AUDIO r{};
  // FormatSize covers the whole audio range, not just the common header, because a reader of a
  // list of ranges steps and checks bounds by it.
  r.DataRange = {sizeof(r), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  r.MaximumChannels = 2;
  r.MinimumBitsPerSample = r.MaximumBitsPerSample = 16;
  r.MinimumSampleFrequency = r.MaximumSampleFrequency = rate;
  return r;
}

// The one format NewPin offers for any pin, and the base the tests alter field by field to make a
// single thing wrong.
KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat = {sizeof(f), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // The derived fields must agree: 2 channels of 16 bits make a 4-byte block, and 48000 blocks a
  // second make 192000 bytes. The 4 in DataFormat above is that same block size.
  f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return f;
}

// The test parameter is the bitness of the simulated process, so each test runs once with native
// structure layouts and once with the 32-bit ones.
class KsPinTest : public Ks::KsTest, public ::testing::WithParamInterface<int> {
 protected:
  // The order matters. Reset comes before the driver loads, so the log a test compares in full
  // starts at "Add", and the filter can be opened only once PlugIn has brought up the device.
  void SetUp() override {
    KsTest::SetUp();
    Reset();
    // The default clock is the fixture's own object, which lets a test check after closing a pin
    // that no reference to it is left.
    Ks::SetDefaultReferenceClock(&clock_);
    LoadDriver(&DriverEntry);
    pdo_ = PlugIn();
    app_ = &NewProcess(GetParam());
    filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO));
    ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
  }

  PDEVICE_OBJECT pdo_ = nullptr;

  // Returns null on any failure, with the Win32 error in `error` when the caller passes one. Pin 0
  // is the render pin and pin 1 the capture pin.
  HANDLE NewPin(ULONG id, DWORD* error = nullptr) {
    const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
    HANDLE pin = nullptr;
    const DWORD e = app_->CreatePin(filter_, id, &format.DataFormat, &pin);
    if (error != nullptr) *error = e;
    return e == ERROR_SUCCESS ? pin : nullptr;
  }

  // One stream header for `data` in this process's layout; the request is
  // overlapped on `overlapped`.
  DWORD Stream(HANDLE pin, ULONG code, void* data, ULONG extent, ULONG used, OVERLAPPED* overlapped,
               void** header = nullptr) {
    const bool is32 = app_->Bitness() == 32;
    const ULONG size = is32 ? sizeof(KSSTREAM_HEADER32) : sizeof(KSSTREAM_HEADER);
    // The header is not freed here: an overlapped request can still be pending when this returns,
    // and a capture request writes its results back into it.
    void* h = app_->Allocate(size);
    if (is32) {
      auto* h32 = static_cast<KSSTREAM_HEADER32*>(h);
      *h32 = {size, 0, {0, 1, 1}, 0, extent, used, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data)), 0};
    } else {
      *static_cast<KSSTREAM_HEADER*>(h) = {size, 0, {0, 1, 1}, 0, extent, used, data, 0, 0};
    }
    if (header != nullptr) *header = h;
    // The header travels as the output buffer, with no input buffer, for writes as well as reads.
    // A null `overlapped` makes the request synchronous.
    return app_->IoControl(pin, code, nullptr, 0, h, size, nullptr, overlapped);
  }

  // Each request gets its own event, so that Done can tell which of two outstanding requests has
  // completed.
  OVERLAPPED* NewOverlapped() {
    auto* o = app_->New<OVERLAPPED>();
    o->hEvent = app_->CreateEvent(true);
    return o;
  }

  // Polls with a zero timeout, so it never blocks. The wait runs inside the process because the
  // event handle belongs to it. It tells only that the request completed, not whether it
  // succeeded.
  bool Done(OVERLAPPED* o) {
    return app_->Run([&] { return WaitForSingleObject(o->hEvent, 0) == WAIT_OBJECT_0; });
  }

  Ks::MachineReferenceClock clock_;
  UserProcess* app_ = nullptr;
  // Null means no filter is open; the removal test uses that to decide when to plug in a new
  // device.
  HANDLE filter_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Bitness, KsPinTest, ::testing::Values(64, 32));

TEST_P(KsPinTest, DataIntersectionAsksTheHandlerForEachMatchingRange) {
  // KSP_PIN's pin id, then a KSMULTIPLE_ITEM of two ranges, each starting on
  // an 8-byte boundary (the 84-byte first range is followed by 4 bytes).
  const ULONG itemsSize = sizeof(KSMULTIPLE_ITEM) + 88 + sizeof(KSDATARANGE_AUDIO);
  const ULONG extraSize = 8 + itemsSize;
  auto* extra = static_cast<unsigned char*>(app_->Allocate(extraSize));
  // Offsets into `extra`: the pin id and its reserved field take bytes 0 to 7, the item header 8
  // to 15, the first range starts at 16 and the second at 104.
  auto* items = reinterpret_cast<KSMULTIPLE_ITEM*>(extra + 8);
  *items = {itemsSize, 2};
  auto* first = reinterpret_cast<KSDATARANGE_AUDIO*>(extra + 16);
  *first = AudioRange(44100);  // the handler's NO_MATCH: the next range is tried
  *reinterpret_cast<KSDATARANGE_AUDIO*>(extra + 16 + 88) = AudioRange(48000);
  auto* format = app_->New<KSDATAFORMAT_WAVEFORMATEX>();
  ULONG returned = 0;
  // With no output buffer the call is a size query: it reports the bytes needed through
  // ERROR_MORE_DATA, and the next call passes a buffer of that size.
  EXPECT_EQ(app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, nullptr, 0,
                           &returned, extra, extraSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(returned, sizeof(KSDATAFORMAT_WAVEFORMATEX));
  EXPECT_EQ(app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, format,
                           sizeof(*format), &returned, extra, extraSize),
            ERROR_SUCCESS);
  // The 48000 rate can only have come from the second range, so a refusal of the first did not end
  // the search.
  EXPECT_EQ(format->WaveFormatEx.nSamplesPerSec, 48000u);
  // Only the unmatched range: no match.
  items->Count = 1;
  // Size still spans both ranges while Count says one, so the matching range is present in the
  // buffer but must not be looked at.
  EXPECT_EQ(app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, format,
                           sizeof(*format), &returned, extra, extraSize),
            ERROR_NO_MATCH);
  // A range that claims more than the request holds.
  first->DataRange.FormatSize = 4096;
  // Count is still 1, so the oversized range is the only one examined. The bad size must give its
  // own error rather than count as another range without a match.
  EXPECT_EQ(app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, format,
                           sizeof(*format), &returned, extra, extraSize),
            ERROR_INVALID_USER_BUFFER);
  auto* count = app_->New<ULONG>();
  EXPECT_EQ(app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET, count, 4),
            ERROR_SUCCESS);
  EXPECT_EQ(*count, 2u);
}

TEST_P(KsPinTest, CreationChecksTheFormatSetsItThenCreatesWithinTheInstanceLimit) {
  // Stays open until the end of the test, so that the next request for pin 0 meets the instance
  // limit.
  HANDLE render = NewPin(0);
  ASSERT_NE(render, nullptr);
  DWORD error = 0;
  EXPECT_EQ(NewPin(0, &error), nullptr);
  EXPECT_EQ(error, ERROR_GEN_FAILURE);  // one instance
  EXPECT_EQ(NewPin(7, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  KSDATAFORMAT_WAVEFORMATEX midi = PcmFormat();
  midi.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  HANDLE pin = nullptr;
  // Uses pin 1 because pin 0 is already at its limit, which would hide the format check behind
  // another error.
  EXPECT_EQ(app_->CreatePin(filter_, 1, &midi.DataFormat, &pin), ERROR_NO_MATCH);
  // A create request whose format claims more than the request holds.
  const KSDATAFORMAT_WAVEFORMATEX pcm = PcmFormat();
  // The request is laid out as the pin name, a backslash, the connect structure and then the
  // format. The prefix counts the name and the backslash in bytes, two for each character.
  const size_t prefix = (std::char_traits<char16_t>::length(KSSTRING_Pin) + 1) * sizeof(char16_t);
  const size_t connectSize = app_->Bitness() == 32 ? sizeof(KSPIN_CONNECT32) : sizeof(KSPIN_CONNECT);
  // The vector starts zeroed, and the separator below depends on it: only the low byte of the
  // UTF-16 backslash is written, the high byte being zero already.
  std::vector<unsigned char> name(prefix + connectSize + sizeof(KSDATAFORMAT));
  std::memcpy(name.data(), KSSTRING_Pin, prefix - 2);
  name[prefix - 2] = '\\';
  KSPIN_CONNECT connect{};
  connect.PinId = 1;
  // For a 32-bit process this copies only the start of the native structure. That works because
  // PinId comes before the handle whose width differs, and everything after it is zero.
  std::memcpy(name.data() + prefix, &connect, connectSize);
  // Only the common header is copied, yet its FormatSize counts the WAVEFORMATEX too, so the
  // request ends before the format it announces.
  std::memcpy(name.data() + prefix + connectSize, &pcm, sizeof(KSDATAFORMAT));
  const NTSTATUS status = app_->Run([&] {
    return WinKernel::UserOpenRelatedFile(&pin, GENERIC_READ, filter_, name.data(), static_cast<ULONG>(name.size()),
                                          false);
  });
  EXPECT_EQ(status, STATUS_INVALID_BUFFER_SIZE);
  app_->Close(render);
  // The whole log is compared, so it also proves that the refused creations never reached the
  // minidriver: pin 0's format and creation appear once, and pin 1 not at all.
  const std::vector<std::string> expected = {"Add", "Start", "PostStart", "FilterCreate", "SetDataFormat 0 first",
                                             "PinCreate 0", "PinClose 0"};
  EXPECT_EQ(Log(), expected);
}

TEST_P(KsPinTest, ANewDataFormatIsMatchedThenGivenToThePinWithTheOldOne) {
  HANDLE pin = NewPin(0);
  auto* format = app_->New<KSDATAFORMAT_WAVEFORMATEX>();
  *format = PcmFormat();
  // The intersection handler turns down a range at this rate, but a pin accepts it as a format.
  format->WaveFormatEx.nSamplesPerSec = 44100;
  EXPECT_EQ(app_->Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, format,
                           sizeof(*format)),
            ERROR_SUCCESS);
  format->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
  EXPECT_EQ(app_->Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, format,
                           sizeof(*format)),
            ERROR_NO_MATCH);
  // The subformat is made valid again so that the size is the only thing wrong with the next
  // request.
  format->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format->DataFormat.FormatSize = sizeof(*format) + 1;  // more than was sent
  EXPECT_EQ(app_->Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, format,
                           sizeof(*format)),
            ERROR_INVALID_USER_BUFFER);
  // The pin has the format it took.
  EXPECT_EQ(app_->Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET, format,
                           sizeof(*format)),
            ERROR_SUCCESS);
  EXPECT_EQ(format->WaveFormatEx.nSamplesPerSec, 44100u);
  app_->Close(pin);
  const std::vector<std::string> expected = {"SetDataFormat 0 first", "PinCreate 0", "SetDataFormat 0 again",
                                             "PinClose 0"};
  std::vector<std::string> formats;
  // Keeps the lines that start with either prefix, since rfind from position 0 can match only
  // there. The two refused formats must have left no "again" line.
  for (const auto& line : Log()) {
    if (line.rfind("SetDataFormat", 0) == 0 || line.rfind("Pin", 0) == 0) formats.push_back(line);
  }
  EXPECT_EQ(formats, expected);
}

TEST_P(KsPinTest, StatesStepOneAtATimeAndAFailedStepStopsThere) {
  HANDLE pin = NewPin(1);
  EXPECT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  EXPECT_EQ(app_->SetState(pin, KSSTATE_STOP), ERROR_SUCCESS);
  // The failure is tied to the state being entered, so the step to ACQUIRE still succeeds and the
  // one to PAUSE fails.
  FailStateChange(KSSTATE_PAUSE);
  EXPECT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_GEN_FAILURE);
  auto* state = app_->New<KSSTATE>();
  EXPECT_EQ(app_->Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, state,
                           sizeof(*state)),
            ERROR_SUCCESS);
  // A failed step is not rolled back: the pin stays in the last state it reached, not in the STOP
  // it started from.
  EXPECT_EQ(*state, KSSTATE_ACQUIRE);
  FailStateChange(std::nullopt);
  app_->Close(pin);  // steps down from ACQUIRE before the close
  std::vector<std::string> states;
  for (const auto& line : Log()) {
    if (line.rfind("State", 0) == 0 || line.rfind("PinClose", 0) == 0) states.push_back(line);
  }
  // With STOP 0, ACQUIRE 1, PAUSE 2 and RUN 3, the first six lines are the way up and down. The
  // second "1->2" is the attempt that fails, logged all the same, and the last "1->0" comes from
  // the close.
  const std::vector<std::string> expected = {"State 1 0->1", "State 1 1->2", "State 1 2->3", "State 1 3->2",
                                             "State 1 2->1", "State 1 1->0", "State 1 0->1", "State 1 1->2",
                                             "State 1 1->0", "PinClose 1"};
  EXPECT_EQ(states, expected);
}

TEST_P(KsPinTest, RenderFramesCompleteWhenTheirClonesAreDeleted) {
  HANDLE pin = NewPin(0);
  ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  auto* data = static_cast<unsigned char*>(app_->Allocate(256));
  // Each byte holds its own index, so a rendered byte shows which part of the buffer it came from.
  for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i);
  OVERLAPPED* first = NewOverlapped();
  OVERLAPPED* second = NewOverlapped();
  // Only 100 of the 128 bytes are used. The stream must skip bytes 100 to 127, so the 28 bytes of
  // the second write follow directly: 100 + 28 = 128 rendered, and position 100 holds the value
  // 128.
  EXPECT_EQ(Stream(pin, IOCTL_KS_WRITE_STREAM, data, 128, 100, first), ERROR_IO_PENDING);
  EXPECT_EQ(Stream(pin, IOCTL_KS_WRITE_STREAM, data + 128, 128, 28, second), ERROR_IO_PENDING);
  ASSERT_EQ(Rendered().size(), 128u);  // taken at once, held by clones
  EXPECT_EQ(Rendered()[99], 99);
  EXPECT_EQ(Rendered()[100], 128);
  EXPECT_FALSE(Done(first));
  // Consuming one frame deletes the oldest clone, which completes the first write and leaves the
  // second pending.
  EXPECT_EQ(ConsumeRender(1), 1);
  EXPECT_TRUE(Done(first));
  EXPECT_FALSE(Done(second));
  DWORD bytes = 0;
  app_->Run([&] { EXPECT_TRUE(GetOverlappedResult(pin, first, &bytes, TRUE)); });
  // Closing stops the pin: its clones go, the frame is completed.
  app_->Close(pin);
  EXPECT_TRUE(Done(second));
}

// CancelIoEx takes a write's cancel routine just as the hardware finishes its
// frame (on another processor, here inside the routine's first step) and a
// new write arrives: the finished write completes only once its cancel
// routine has looked, as it went (its data was played), and the routine
// cancels nothing else, wherever the new write's request was allocated.
TEST_P(KsPinTest, AWriteFinishedAsItsCancelRoutineStartsIsCompletedByThatRoutineAlone) {
  HANDLE pin = NewPin(0);
  ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  auto* data = static_cast<unsigned char*>(app_->Allocate(128));
  OVERLAPPED* first = NewOverlapped();
  OVERLAPPED* second = NewOverlapped();
  ASSERT_EQ(Stream(pin, IOCTL_KS_WRITE_STREAM, data, 64, 64, first), ERROR_IO_PENDING);
  bool hooked = false;
  bool firstDoneInside = false;
  DWORD secondIssued = ERROR_SUCCESS;
  // The hook runs while CancelIoEx is still inside the cancel routine, so the race is played out
  // in a fixed order on one thread. Results are kept in locals and checked after the call.
  WinKernel::SetCancelSpinLockReleasedHook([&] {
    hooked = true;
    EXPECT_EQ(ConsumeRender(1), 1);
    firstDoneInside = Done(first);
    secondIssued = Stream(pin, IOCTL_KS_WRITE_STREAM, data + 64, 64, 64, second);
  });
  app_->Run([&] { EXPECT_TRUE(CancelIoEx(pin, first)); });
  // Without this check the test could pass without the race ever having been set up.
  ASSERT_TRUE(hooked);
  EXPECT_FALSE(firstDoneInside) << "the write completed while its cancel routine was under way";
  EXPECT_EQ(secondIssued, static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(Done(first));
  DWORD bytes = 0;
  // Success here means the write ended as played, not as cancelled, although CancelIoEx had picked
  // it.
  app_->Run([&] { EXPECT_TRUE(GetOverlappedResult(pin, first, &bytes, TRUE)) << GetLastError(); });
  EXPECT_FALSE(Done(second)) << "the first write's cancel routine cancelled the second";
  // The second write still has a frame to consume, which confirms it was queued normally and left
  // alone.
  EXPECT_EQ(ConsumeRender(1), 1);
  ASSERT_TRUE(Done(second));
  app_->Run([&] { EXPECT_TRUE(GetOverlappedResult(pin, second, &bytes, TRUE)) << GetLastError(); });
  app_->Close(pin);
}

TEST_P(KsPinTest, CaptureFramesAreFilledAndStamped) {
  HANDLE pin = NewPin(1);
  ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  auto* data = static_cast<unsigned char*>(app_->Allocate(64));
  OVERLAPPED* o = NewOverlapped();
  void* header = nullptr;
  const DWORD error = Stream(pin, IOCTL_KS_READ_STREAM, data, 64, 0, o, &header);
  // The read may complete within the call or just after it; both are accepted, as the event is
  // checked next.
  EXPECT_TRUE(error == ERROR_SUCCESS || error == ERROR_IO_PENDING) << error;
  EXPECT_TRUE(Done(o));
  // Captured bytes count upwards, and the cast keeps the comparison right at the wrap from 255 to
  // 0.
  EXPECT_EQ(data[1], static_cast<unsigned char>(data[0] + 1));
  const bool is32 = app_->Bitness() == 32;
  const ULONG used = is32 ? static_cast<KSSTREAM_HEADER32*>(header)->DataUsed : static_cast<KSSTREAM_HEADER*>(header)->DataUsed;
  const ULONG options =
      is32 ? static_cast<KSSTREAM_HEADER32*>(header)->OptionsFlags : static_cast<KSSTREAM_HEADER*>(header)->OptionsFlags;
  const LONGLONG time = is32 ? static_cast<KSSTREAM_HEADER32*>(header)->PresentationTime.Time
                             : static_cast<KSSTREAM_HEADER*>(header)->PresentationTime.Time;
  EXPECT_EQ(used, 64u);
  EXPECT_TRUE(options & KSSTREAM_HEADER_OPTIONSF_TIMEVALID);
  // Exact equality relies on the simulated clock not advancing between the stamp and this check.
  EXPECT_EQ(time, Clock::Now());
  app_->Close(pin);
  EXPECT_EQ(clock_.References(), 0u);
}

TEST_P(KsPinTest, MalformedStreamRequestsAreRefused) {
  HANDLE render = NewPin(0);
  auto* data = static_cast<unsigned char*>(app_->Allocate(64));
  EXPECT_EQ(Stream(render, IOCTL_KS_WRITE_STREAM, data, 64, 64, nullptr), ERROR_BAD_COMMAND);  // stopped
  // PAUSE is enough for the pin to take stream requests, so the refusals below are due to the
  // requests and not to the state.
  ASSERT_EQ(app_->SetState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
  EXPECT_EQ(Stream(render, IOCTL_KS_WRITE_STREAM, data, 32, 64, nullptr), ERROR_INVALID_PARAMETER);  // used > extent
  EXPECT_EQ(Stream(render, IOCTL_KS_READ_STREAM, data, 64, 0, nullptr), ERROR_INVALID_FUNCTION);  // wrong direction
  // In the 32-bit run Stream keeps only the low half of the pointer, 0xFFFFF000, which must be
  // refused in the same way.
  EXPECT_EQ(Stream(render, IOCTL_KS_WRITE_STREAM, reinterpret_cast<void*>(0x0FFFFFFFFFFFF000ULL), 64, 64, nullptr),
            ERROR_NOACCESS);
  // One byte more than a native header is not a whole number of headers in either layout.
  auto* header = app_->Allocate(sizeof(KSSTREAM_HEADER) + 1);
  EXPECT_EQ(app_->IoControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, header, sizeof(KSSTREAM_HEADER) + 1),
            ERROR_INVALID_USER_BUFFER);
  app_->Close(render);
}

// A device that left by surprise is removed once the last file open on it
// is closed, as the platform removes it: a REMOVE sent while a filter or a
// pin is open waits (STATUS_PENDING) and goes by itself, from a worker, once
// the last one closes; before, the device and its filter are kept whole.
TEST_P(KsPinTest, ARemovalAfterASurpriseRemovalWaitsForTheLastOpenFile) {
  const struct {
    const char* name;
    bool withPin;
  } rows[] = {{"a filter open", false}, {"a filter and its pin open, the filter closed first", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first row uses the device from SetUp; the second needs a new one, as the first was
    // removed and unplugged.
    if (filter_ == nullptr) {
      pdo_ = PlugIn(u"ROOT\\KSTEST\\0001");
      filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO));
      ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
    }
    HANDLE pin = row.withPin ? NewPin(1) : nullptr;
    EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_PENDING);
    EXPECT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE), STATUS_PENDING) << "asked again, still held";
    // Lets queued work run before the check, so a removal wrongly handed to a worker would show up
    // here.
    WinKernel::RunPending();
    EXPECT_TRUE(WinKernel::RemovalHeld(pdo_));
    EXPECT_NE(pdo_->AttachedDevice, nullptr);
    EXPECT_NE(Log().back(), "Remove");
    auto* value = app_->New<ULONG>();
    EXPECT_EQ(app_->Property(filter_, TEST_PROPSETID, VALUE, KSPROPERTY_TYPE_GET, value, sizeof(*value)),
              static_cast<DWORD>(ERROR_SUCCESS))
        << "the filter of a device whose removal waits still answers";
    app_->Close(filter_);
    filter_ = nullptr;
    if (pin != nullptr) {
      // The pin alone must keep the device, even though the filter's own handle is already closed.
      WinKernel::RunPending();
      EXPECT_TRUE(WinKernel::RemovalHeld(pdo_)) << "removed under an open pin";
      app_->Close(pin);
    }
    // The last close only makes the removal possible; it is carried out when the pending work
    // runs.
    WinKernel::RunPending();
    EXPECT_FALSE(WinKernel::RemovalHeld(pdo_));
    EXPECT_EQ(pdo_->AttachedDevice, nullptr) << "the device was not removed";
    EXPECT_EQ(Log().back(), "Remove");
    Unplug(pdo_);  // the bus's device goes
  }
}

}  // namespace
