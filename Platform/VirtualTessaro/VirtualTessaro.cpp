// The virtual Tessaro: control requests, descriptors and the fault knobs.
// Streaming (isochronous, feedback, MIDI) is in VirtualTessaroStreaming.cpp.

#include "VirtualTessaro.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace VirtualTessaro {

namespace {

// UAC2 request codes and control selectors.
constexpr UCHAR kRequestCur = 0x01;
constexpr UCHAR kRequestRange = 0x02;
constexpr UCHAR kClockFrequencyControl = 0x01;
constexpr UCHAR kClockValidControl = 0x02;
constexpr UCHAR kSelectorControl = 0x01;

// The direction is bit 7 and the type bits 5 and 6: 0xA1 is an IN request of type 1, class.
constexpr bool IsIn(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return (s.bmRequestType & 0x80) != 0; }
constexpr UCHAR TypeOf(const USB_DEFAULT_PIPE_SETUP_PACKET& s) { return (s.bmRequestType >> 5) & 0x3; }

// The wanted value is an int so that the wildcard -1 stays distinct from every 8-bit or 16-bit
// field value, 0xFFFF included.
bool FieldMatches(int wanted, int value) { return wanted == -1 || wanted == value; }

// Copies `answer` cut to the request's wLength.
ULONG Answer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const std::vector<UCHAR>& answer, UCHAR* data) {
  // A host often asks for 9 bytes of the configuration first to learn its total length; it gets
  // those 9 and no error. An empty answer or a wLength of 0 copies nothing.
  const ULONG n = std::min<ULONG>(setup.wLength, static_cast<ULONG>(answer.size()));
  if (n != 0) std::memcpy(data, answer.data(), n);
  return n;
}

}  // namespace

// The string indexes must match those written by BuildDeviceDescriptor. The descriptors are built
// once here; later replacements change the stored bytes and leave options_ alone.
Device::Device(const TessaroDescriptorOptions& options)
    : options_(options),
      deviceDescriptor_(BuildDeviceDescriptor(options)),
      configurationDescriptor_(BuildConfigurationDescriptor(options)) {
  strings_.emplace_back(0, BuildLanguageList());
  strings_.emplace_back(1, BuildStringDescriptor(ManufacturerName()));
  strings_.emplace_back(2, BuildStringDescriptor(ProductName(options.productId)));
}

Device::~Device() = default;

// Makes each sample tell where it belongs: the low 24 bits of the frame number sit above the
// channel byte, so frame 1, channel 2 is 0x00000102. The frame part wraps after 16777216 frames,
// about 380 s at 44100 Hz.
LONG Device::CaptureSample(ULONGLONG frame, ULONG channel) {
  return static_cast<LONG>((static_cast<ULONG>(frame & 0xFFFFFF) << 8) | (channel & 0xFF));
}

std::vector<UCHAR> Device::DeviceDescriptor() const {
  std::lock_guard<std::mutex> guard(lock_);
  return deviceDescriptor_;
}

std::vector<UCHAR> Device::ConfigurationDescriptor() const {
  std::lock_guard<std::mutex> guard(lock_);
  return configurationDescriptor_;
}

void Device::ReplaceDeviceDescriptor(std::vector<UCHAR> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  deviceDescriptor_ = std::move(bytes);
}

// The new bytes also decide which interfaces SET_INTERFACE accepts, since InterfaceExists walks
// this vector.
void Device::ReplaceConfigurationDescriptor(std::vector<UCHAR> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  configurationDescriptor_ = std::move(bytes);
}

// Overwrites in place, so that an index occurs once; an unknown index is added and can then be
// requested.
void Device::ReplaceString(UCHAR index, std::vector<UCHAR> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& [i, s] : strings_) {
    if (i == index) {
      s = std::move(bytes);
      return;
    }
  }
  strings_.emplace_back(index, std::move(bytes));
}

// There is one slot, so a second call replaces the first, even for another type. GetDescriptor
// counts the times down; 0 turns the corruption off.
void Device::CorruptDescriptorType(UCHAR type, ULONG times) {
  std::lock_guard<std::mutex> guard(lock_);
  corruptType_ = type;
  corruptTimes_ = times;
}

// Removing the old entry first keeps at most one limit per type. Passing no value just removes it.
void Device::TruncateDescriptor(UCHAR type, std::optional<ULONG> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(truncations_, [type](const auto& t) { return t.first == type; });
  if (bytes) truncations_.emplace_back(type, *bytes);
}

// Rules are tried in the order they were added, so an earlier broad rule hides a later narrow one.
void Device::AddControlRule(const ControlRule& rule) {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back(rule);
}

void Device::ClearControlRules() {
  std::lock_guard<std::mutex> guard(lock_);
  rules_.clear();
}

// The three fields must match exactly and form the key: a second call with the same key replaces
// the answer. ClassRequest looks here only after its own clock and selector handling.
void Device::SetClassAnswer(UCHAR bRequest, USHORT wValue, USHORT wIndex, std::vector<UCHAR> answer) {
  std::lock_guard<std::mutex> guard(lock_);
  for (ClassAnswer& a : classAnswers_) {
    if (a.bRequest == bRequest && a.wValue == wValue && a.wIndex == wIndex) {
      a.answer = std::move(answer);
      return;
    }
  }
  classAnswers_.push_back({bRequest, wValue, wIndex, std::move(answer)});
}

// The current rate is kept even if it is not in the new list. With an empty list, each attempt to
// set a rate is stalled.
void Device::SetAcceptedRates(std::vector<ULONG> rates) {
  std::lock_guard<std::mutex> guard(lock_);
  acceptedRates_ = std::move(rates);
}

// Restarts the packet count together with the remaining times, so that nothing is carried over
// from the previous fault.
void Device::SetCaptureFault(const PacketFault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  captureFault_ = fault;
  captureFaultsLeft_ = fault.times;
  capturePacketCount_ = 0;
}

void Device::SetPlaybackFault(const PacketFault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  playbackFault_ = fault;
  playbackFaultsLeft_ = fault.times;
  playbackPacketCount_ = 0;
}

void Device::SetFeedbackFault(const FeedbackFault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  feedbackFault_ = fault;
  feedbackFaultsLeft_ = fault.times;
}

void Device::SetFeedbackTracksFifo(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  feedbackTracksFifo_ = on;
}

void Device::FailMidiReads(ULONG times, USBD_STATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  midiReadFailures_ = times;
  midiReadFailure_ = status;
}

void Device::SetMidiReadTail(ULONG bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  midiReadTail_ = bytes;
}

// The address stays listed here until CLEAR_FEATURE for that endpoint or a bus reset removes it.
void Device::HaltEndpoint(UCHAR endpointAddress) {
  std::lock_guard<std::mutex> guard(lock_);
  haltNext_.push_back(endpointAddress);
}

// Copies the host pointer under the lock and calls through the copy after releasing it. The mutex
// is not recursive, so a host calling back into a locking method from within Unplug would
// otherwise deadlock.
void Device::Unplug() {
  IUsbDeviceHost* host;
  {
    std::lock_guard<std::mutex> guard(lock_);
    host = host_;
  }
  // Outside the lock: the host completes every pending request now.
  if (host != nullptr) host->Unplug();
}

void Device::SetAudioLoopback(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  audioLoopback_ = on;
  // Samples are kept while either the loopback or a recorder wants them. SetPlaybackRecorder
  // computes the same flag, so a further consumer has to be added in both places.
  keepSamples_ = audioLoopback_ || static_cast<bool>(recorder_);
  if (!on) loopbackSamples_.Clear();
}

void Device::SetMidiLoopback(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  midiLoopback_ = on;
}

void Device::SetPlaybackFifo(ULONG startFrames, ULONG capacityFrames) {
  std::lock_guard<std::mutex> guard(lock_);
  fifoStartFrames_ = startFrames;
  // Capacity is raised to the start level if needed, since a smaller FIFO could not fill up to it:
  // 512 and 256 give a capacity of 512.
  fifoCapacityFrames_ = std::max(capacityFrames, startFrames);
}

void Device::SetPlaybackRecorder(std::function<void(const LONG* samples, ULONG frames)> recorder) {
  std::lock_guard<std::mutex> guard(lock_);
  recorder_ = std::move(recorder);
  keepSamples_ = audioLoopback_ || static_cast<bool>(recorder_);
}

void Device::SetMidiOutRecorder(std::function<void(const std::array<UCHAR, 4>& packet)> recorder) {
  std::lock_guard<std::mutex> guard(lock_);
  midiOutRecorder_ = std::move(recorder);
}

void Device::SetControlObserver(std::function<void(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)> observer) {
  std::lock_guard<std::mutex> guard(lock_);
  controlObserver_ = std::move(observer);
}

Stats Device::GetStats() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stats_;
}

std::vector<ControlRecord> Device::ControlLog() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

void Device::ClearControlLog() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

std::vector<std::array<UCHAR, 4>> Device::MidiOut() const {
  std::lock_guard<std::mutex> guard(lock_);
  return midiOut_;
}

// Packets are flattened into bytes, 4 each, in order. The host is told outside the lock, as in
// Unplug, and only if something was added; without a host the bytes just stay queued.
void Device::InjectMidiIn(const std::vector<std::array<UCHAR, 4>>& packets) {
  IUsbDeviceHost* host;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : packets) midiIn_.insert(midiIn_.end(), p.begin(), p.end());
    host = host_;
  }
  if (host != nullptr && !packets.empty()) host->EndpointReady(kMidiInEndpoint);
}

void Device::Attach(IUsbDeviceHost* host) {
  std::lock_guard<std::mutex> guard(lock_);
  host_ = host;
}

// Needs no lock: options_ is set by the constructor, and no method here writes to it.
bool Device::IsHighSpeed() const { return options_.highSpeed; }

// Back to the unconfigured state with all alternates 0 and no halts waiting. Control rules and the
// log are not touched here, so a rule set before the reset also covers the enumeration after it.
void Device::BusReset() {
  std::lock_guard<std::mutex> guard(lock_);
  stats_.configuration = 0;
  stats_.alternateSetting.fill(0);
  ++stats_.busResets;
  haltNext_.clear();
  ResetPlayback();
}

// A transfer passes the observer, then the rules, then the standard or class handler, and ends in
// the log whatever its status.
USBD_STATUS Device::ControlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) {
  std::function<void(const USB_DEFAULT_PIPE_SETUP_PACKET&)> observer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    observer = controlObserver_;
  }
  // Called on a copy and without the lock, so the observer may use the device's own methods. A
  // rule it adds already applies to this transfer.
  if (observer) observer(setup);
  std::lock_guard<std::mutex> guard(lock_);
  *transferred = 0;
  USBD_STATUS status;
  // A matching rule replaces the handler altogether: no state changes and no bytes are returned,
  // so a stalled SET_INTERFACE leaves the old alternate selected.
  if (const std::optional<ControlRule> rule = MatchRule(setup)) {
    switch (rule->action) {
      case ControlRule::Action::Stall:
        status = USBD_STATUS_STALL_PID;
        break;
      case ControlRule::Action::NeverAnswer:
        status = USBD_STATUS_PENDING;
        break;
      case ControlRule::Action::Fail:
      default:
        status = rule->status;
        break;
    }
  } else {
    switch (TypeOf(setup)) {
      case BMREQUEST_STANDARD:
        status = StandardRequest(setup, data, transferred);
        break;
      case BMREQUEST_CLASS:
        status = ClassRequest(setup, data, transferred);
        break;
      default:
        status = USBD_STATUS_STALL_PID;  // no vendor requests (a vendor reset is refused)
        break;
    }
  }
  // For IN the log holds the bytes returned, for OUT the bytes the host sent, also when the
  // request was refused.
  Record(setup, data, IsIn(setup) ? *transferred : setup.wLength, status);
  return status;
}

// Returns the first match and uses up one of its times. With times 2 the rule answers twice and is
// erased at the second match; with 0 it stays for good. The caller must hold the lock.
std::optional<ControlRule> Device::MatchRule(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (FieldMatches(it->bmRequestType, setup.bmRequestType) && FieldMatches(it->bRequest, setup.bRequest) &&
        FieldMatches(it->wValue, setup.wValue) && FieldMatches(it->wIndex, setup.wIndex)) {
      // A copy is needed because erase destroys the element before the return.
      const ControlRule rule = *it;
      if (it->times != 0 && --it->times == 0) rules_.erase(it);
      return rule;
    }
  }
  return std::nullopt;
}

// Runs with the lock held, so CurrentTime and CurrentFrame must not call back into a locking
// method. Without a host both stamps are 0.
void Device::Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const UCHAR* data, ULONG length,
                    USBD_STATUS status) {
  ControlRecord r;
  r.time = host_ ? host_->CurrentTime() : 0;
  r.frame = host_ ? host_->CurrentFrame() : 0;
  r.setup = setup;
  if (data != nullptr && length != 0) r.data.assign(data, data + length);
  r.status = status;
  log_.push_back(std::move(r));
}

USBD_STATUS Device::GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) {
  // The high byte of wValue is the type, the low byte the index: 0x0302 asks for string 2.
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
  const UCHAR index = static_cast<UCHAR>(setup.wValue);
  const std::vector<UCHAR>* source = nullptr;
  // Declared outside the switch because source may point at it until Answer has copied the bytes.
  std::vector<UCHAR> qualifier;
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      source = &deviceDescriptor_;
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (index == 0) source = &configurationDescriptor_;
      break;
    case USB_STRING_DESCRIPTOR_TYPE:
      for (const auto& [i, s] : strings_) {
        if (i == index) source = &s;
      }
      break;
    case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE:
      // A full-speed device has no other speed to describe and stalls this request, as USB 2.0
      // demands.
      if (options_.highSpeed) {
        qualifier = BuildDeviceQualifier(options_);
        source = &qualifier;
      }
      break;
    default:
      break;
  }
  if (source == nullptr) return USBD_STATUS_STALL_PID;
  ULONG n = Answer(setup, *source, data);
  // The limit applies after the cut to wLength, so it can shorten the answer but not lengthen it.
  for (const auto& [t, bytes] : truncations_) {
    if (t == type) n = std::min(n, bytes);
  }
  // Comes last and needs the type byte to be in the answer. An answer cut below 2 bytes is left
  // alone and does not use up one of the times.
  if (corruptTimes_ != 0 && corruptType_ == type && n >= 2) {
    --corruptTimes_;
    // Flipping one bit ensures a different value: type 0x02 becomes 0x42.
    data[1] = static_cast<UCHAR>(type ^ 0x40);
  }
  *transferred = n;
  return USBD_STATUS_SUCCESS;
}

bool Device::InterfaceExists(UCHAR number, UCHAR alternate) const {
  const std::vector<UCHAR>& c = configurationDescriptor_;
  // Steps from descriptor to descriptor by the length byte. The bytes may have been replaced by a
  // caller, so the walk ends at a length below 2, which might not advance, and at a descriptor
  // reaching past the end.
  for (size_t p = 0; p + 2 <= c.size() && c[p] >= 2 && p + c[p] <= c.size(); p += c[p]) {
    // The length check comes before the reads of bytes 2 and 3, which a shorter descriptor need
    // not have.
    if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && c[p] >= 4 && c[p + 2] == number && c[p + 3] == alternate) {
      return true;
    }
  }
  return false;
}

USBD_STATUS Device::StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) {
  switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR:
      if (!IsIn(setup)) return USBD_STATUS_STALL_PID;
      return GetDescriptor(setup, data, transferred);
    case USB_REQUEST_SET_ADDRESS:
      return USBD_STATUS_SUCCESS;
    case USB_REQUEST_SET_CONFIGURATION: {
      const UCHAR value = static_cast<UCHAR>(setup.wValue);
      // Value 1 is the one configuration and 0 unconfigures the device; both put all alternates
      // back to 0 and restart playback.
      if (value > 1) return USBD_STATUS_STALL_PID;
      stats_.configuration = value;
      stats_.alternateSetting.fill(0);
      ResetPlayback();
      return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_CONFIGURATION:
      if (setup.wLength >= 1) {
        data[0] = stats_.configuration;
        *transferred = 1;
      }
      return USBD_STATUS_SUCCESS;
    case USB_REQUEST_SET_INTERFACE: {
      const UCHAR number = static_cast<UCHAR>(setup.wIndex);
      const UCHAR alternate = static_cast<UCHAR>(setup.wValue);
      // Refused while unconfigured and for a pair not in the descriptor: with the default
      // controller, interface 1 takes alternates 0 and 1 and stalls 2.
      if (stats_.configuration == 0 || !InterfaceExists(number, alternate)) return USBD_STATUS_STALL_PID;
      // A replaced descriptor can name an interface beyond the array; such a request succeeds but
      // is not remembered.
      if (number < stats_.alternateSetting.size()) stats_.alternateSetting[number] = alternate;
      // Selecting the alternate that is already active resets playback as well. The display has no
      // playback interface, hence the check of the kind.
      if (number == kPlaybackInterface && options_.kind == TessaroKind::Controller) ResetPlayback();
      return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_INTERFACE: {
      const UCHAR number = static_cast<UCHAR>(setup.wIndex);
      if (stats_.configuration == 0 || number >= stats_.alternateSetting.size()) return USBD_STATUS_STALL_PID;
      if (setup.wLength >= 1) {
        data[0] = stats_.alternateSetting[number];
        *transferred = 1;
      }
      return USBD_STATUS_SUCCESS;
    }
    case USB_REQUEST_GET_STATUS:
      if (setup.wLength >= 2) {
        data[0] = data[1] = 0;
        *transferred = 2;
      }
      return USBD_STATUS_SUCCESS;
    case USB_REQUEST_CLEAR_FEATURE:
      // Removes every entry for the endpoint, so one clear undoes repeated HaltEndpoint calls.
      // Other features are accepted without effect.
      if ((setup.bmRequestType & 0x1F) == BMREQUEST_TO_ENDPOINT && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
        std::erase(haltNext_, static_cast<UCHAR>(setup.wIndex));
      }
      return USBD_STATUS_SUCCESS;
    case USB_REQUEST_SET_FEATURE:
      return USBD_STATUS_SUCCESS;
    default:
      return USBD_STATUS_STALL_PID;
  }
}

// The high byte of wIndex is the entity and the high byte of wValue the control, so wIndex 0x2900
// with wValue 0x0100 addresses the frequency of the default clock. The low bytes are not checked
// for the clock and the selector, but they count for the answers set by SetClassAnswer.
USBD_STATUS Device::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) {
  const UCHAR entity = static_cast<UCHAR>(setup.wIndex >> 8);
  const UCHAR control = static_cast<UCHAR>(setup.wValue >> 8);
  const bool toInterface = (setup.bmRequestType & 0x1F) == BMREQUEST_TO_INTERFACE;
  const bool controller = options_.kind == TessaroKind::Controller;

  if (controller && toInterface && entity == options_.clockId && entity != 0) {
    if (setup.bRequest == kRequestCur && control == kClockFrequencyControl) {
      if (IsIn(setup)) {
        if (setup.wLength < 4) return USBD_STATUS_STALL_PID;
        UsbWriteLe32(data, stats_.sampleRate);
        *transferred = 4;
        return USBD_STATUS_SUCCESS;
      }
      // Only a programmable clock takes a rate, and only one it supports.
      if (setup.wLength != 4 || (options_.clockAttributes & 0x3) != 0x3) return USBD_STATUS_STALL_PID;
      const ULONG rate = UsbReadLe32(data);
      // A refused rate leaves the current one in force.
      if (std::find(acceptedRates_.begin(), acceptedRates_.end(), rate) == acceptedRates_.end()) {
        return USBD_STATUS_STALL_PID;
      }
      // Stored before ApplyRate, which gets no argument.
      stats_.sampleRate = rate;
      ApplyRate();
      return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == kRequestCur && control == kClockValidControl && IsIn(setup)) {
      if (setup.wLength < 1) return USBD_STATUS_STALL_PID;
      data[0] = 1;
      *transferred = 1;
      return USBD_STATUS_SUCCESS;
    }
    if (setup.bRequest == kRequestRange && control == kClockFrequencyControl && IsIn(setup)) {
      // wNumSubRanges, then {min, max, resolution} per rate.
      std::vector<UCHAR> range(2 + 12 * acceptedRates_.size());
      // Each rate is a range of its own with equal ends and resolution 0. Two rates make 2 + 24 =
      // 26 bytes, and a host asking for 2 bytes gets just the count.
      UsbWriteLe16(range.data(), static_cast<USHORT>(acceptedRates_.size()));
      for (size_t i = 0; i < acceptedRates_.size(); ++i) {
        UsbWriteLe32(&range[2 + 12 * i], acceptedRates_[i]);
        UsbWriteLe32(&range[6 + 12 * i], acceptedRates_[i]);
        UsbWriteLe32(&range[10 + 12 * i], 0);
      }
      *transferred = Answer(setup, range, data);
      return USBD_STATUS_SUCCESS;
    }
  }
  // The test for 0 matters because 0 means there is no selector, and requests to the interface
  // itself also carry entity 0.
  if (controller && toInterface && entity == options_.clockSelectorId && entity != 0 &&
      setup.bRequest == kRequestCur && control == kSelectorControl) {
    if (setup.wLength < 1) return USBD_STATUS_STALL_PID;
    if (IsIn(setup)) {
      data[0] = clockSelectorInput_;
      *transferred = 1;
    } else {
      clockSelectorInput_ = data[0];
    }
    return USBD_STATUS_SUCCESS;
  }
  // For an OUT request a matching entry only means success; the data sent is not looked at.
  for (const ClassAnswer& a : classAnswers_) {
    if (a.bRequest == setup.bRequest && a.wValue == setup.wValue && a.wIndex == setup.wIndex) {
      if (IsIn(setup)) *transferred = Answer(setup, a.answer, data);
      return USBD_STATUS_SUCCESS;
    }
  }
  return USBD_STATUS_STALL_PID;
}

USB_TOPOLOGY_ADDRESS DefaultTopology() {
  USB_TOPOLOGY_ADDRESS t{};
  t.PciDeviceNumber = 20;
  t.RootHubPortNumber = 1;
  return t;
}

// Lists the id with the revision before the one without, as Windows orders hardware ids from most
// to least specific. The default controller gives USB\VID_2A7C&PID_0C41&REV_0123&MI_00, 36
// characters, well within the buffer; displays have no MI part.
UsbPortOptions PortOptions(const Device& device, const USB_TOPOLOGY_ADDRESS& topology) {
  const TessaroDescriptorOptions& o = device.Options();
  char id[64];
  const char* function = o.kind == TessaroKind::Controller ? "&MI_00" : "";
  UsbPortOptions options;
  options.topology = topology;
  std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X&REV_%04X%s", kVendorId, o.productId, o.bcdDevice, function);
  options.hardwareIds.emplace_back(id, id + std::strlen(id));
  std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X%s", kVendorId, o.productId, function);
  options.hardwareIds.emplace_back(id, id + std::strlen(id));
  return options;
}

}  // namespace VirtualTessaro
