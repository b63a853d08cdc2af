// The ASIO host of `tessaro-sim serve`. See SimServeHost.h.
#include "SimServeHost.h"

#include <dlfcn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "Asio.h"
#include "ProductRegistry.h"
#include "RampChecker.h"

namespace {

// The driver's class, which is also the id of its IASIO interface.
constexpr const GUID& kServeDriverClass = kSystemGuid;
// The interface id of COM's IClassFactory, which Open asks the library for.
constexpr GUID kServeClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The selector by which an ASIO driver asks whether the host handles the selector given in
// `value`.
constexpr AsioLong kSelectorSupported = 1;

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The line is cut at 511 characters, which bounds text that comes from the driver or from dlerror.
std::string Format(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof(line), format, arguments);
  va_end(arguments);
  return line;
}

}  // namespace

// What the host's own calls and the driver's callbacks share. `messagesLock` guards the queue of
// messages and `lock` the stream, so a message can be queued while a switch is being worked on.
struct ServeHost::State {
  std::function<void(const std::string&)> say;
  void* library = nullptr;
  IASIO* asio = nullptr;
  // Set by Start even when the driver cannot be opened, and kept across a driver reset, so that
  // Reopen knows whether to stream again.
  bool wanted = false;     // asked to stream
  bool streaming = false;  // buffers made and started
  AsioLong inputs = 0;
  AsioLong outputs = 0;
  AsioLong inputLatency = 0;
  AsioLong outputLatency = 0;
  int wake = -1;

  // The driver's messages, for Serve.
  std::mutex messagesLock;
  // Selector and value of each request, in the order the driver made them.
  std::deque<std::pair<AsioLong, AsioLong>> messages;

  // The stream, shared with the buffer-switch thread.
  std::mutex lock;
  std::vector<ASIOBufferInfo> buffers;
  ULONG frames = 0;
  ULONG64 switches = 0;
  // The frame the session's ramp starts at: the host counts on across its
  // sessions, so that an earlier session's samples still in the loop when it
  // starts again are not taken for this one's.
  ULONG64 origin = 0;
  RampChecker ramp;
  bool rampReported = false;
};

namespace {

// ASIO callbacks carry no context pointer, so they find the host through this one. It allows for
// one ServeHost at a time.
ServeHost::State* g_host = nullptr;

}  // namespace

// The driver's callbacks, on its threads.
namespace {

// Fills the outputs with the ramp and checks the inputs against it, both for the half given by
// `half`. With origin 0 and 512 frames, the third switch finds switches at 2 and works on frames
// 1024 to 1535.
void ServeSwitch(AsioLong half, ASIOBool) {
  auto& s = *g_host;
  std::lock_guard hold(s.lock);
  // Frames are counted by switches: a half lost moves every later sample,
  // which the ramp counts as a break.
  const ULONG64 first = s.origin + s.switches * s.frames;
  for (const ASIOBufferInfo& info : s.buffers) {
    auto* samples = static_cast<LONG*>(info.buffers[half]);
    const auto channel = static_cast<ULONG>(info.channelNum);
    if (info.isInput == 0) {
      for (ULONG i = 0; i < s.frames; ++i) samples[i] = RampChecker::Sample(first + i, channel);
    } else {
      for (ULONG i = 0; i < s.frames; ++i) s.ramp.Check(channel, first + i, samples[i]);
    }
  }
  ++s.switches;
}

// The time information is not used; both forms of the callback do the same work.
ASIOTime* ServeSwitchWithTime(ASIOTime*, AsioLong half, ASIOBool direct) {
  ServeSwitch(half, direct);
  return nullptr;
}

void ServeRateChanged(ASIOSampleRate) {}

AsioLong ServeMessage(AsioLong selector, AsioLong value, void*, double*) {
  switch (selector) {
    case kSelectorSupported:
      return value == kAsioResetRequest || value == kAsioBufferSizeChange || value == kAsioSupportsTimeInfo ? 1 : 0;
    case kAsioSupportsTimeInfo:
      return 1;
    case kAsioResetRequest:
    case kAsioBufferSizeChange: {
      auto& s = *g_host;
      {
        // The request is just queued and the eventfd rung. Stopping and rebuilding the stream is
        // left to Serve, outside the driver's callback.
        std::lock_guard hold(s.messagesLock);
        s.messages.emplace_back(selector, value);
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = write(s.wake, &one, sizeof(one));
      return 1;
    }
    default:
      return 0;
  }
}

// Has static storage because createBuffers gets its address and the driver calls through it for as
// long as the buffers exist.
ASIOCallbacks g_callbacks = {.bufferSwitch = &ServeSwitch,
                             .sampleRateDidChange = &ServeRateChanged,
                             .asioMessage = &ServeMessage,
                             .bufferSwitchTimeInfo = &ServeSwitchWithTime};

}  // namespace

ServeHost::ServeHost(std::function<void(const std::string&)> say) : state_(std::make_unique<State>()) {
  state_->say = std::move(say);
  // Non-blocking, so that Serve may read it when nothing has rung.
  state_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  g_host = state_.get();
}

// The driver object is released before its library is unloaded, as its code lives there. g_host
// and the eventfd go last, since the driver's callbacks use them.
ServeHost::~ServeHost() {
  Stop();
  State& s = *state_;
  if (s.asio != nullptr) s.asio->Release();
  if (s.library != nullptr) dlclose(s.library);
  g_host = nullptr;
  close(s.wake);
}

int ServeHost::WakeFd() const { return state_->wake; }

// May be called again after a failure: the library stays loaded once it was found, while asio is
// set just when the driver is ready for use.
bool ServeHost::Open() {
  State& s = *state_;
  if (s.asio != nullptr) return true;
  if (s.library == nullptr) s.library = dlopen(TESSARO_SONVARA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  const auto getClassObject =
      s.library != nullptr ? reinterpret_cast<GetClassObject>(dlsym(s.library, "DllGetClassObject")) : nullptr;
  IClassFactory* factory = nullptr;
  if (getClassObject != nullptr && getClassObject(kServeDriverClass, kServeClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
    // The result is not looked at; an asio still null afterwards tells of the failure, wherever on
    // the way it happened.
    factory->CreateInstance(nullptr, kServeDriverClass, reinterpret_cast<void**>(&s.asio));
    factory->Release();
  }
  if (s.asio == nullptr) {
    s.say(Format("host: libSonvara.so: %s", s.library == nullptr ? dlerror() : "no driver object"));
    return false;
  }
  // init answers with an ASIOBool, not an ASIOError, so success is ASIOTrue. On failure the object
  // is released and cleared, and the next Open begins with a fresh one.
  if (s.asio->init(nullptr) != ASIOTrue) {
    char message[128] = {};
    s.asio->getErrorMessage(message);
    s.say(Format("host: driver not ready: %s", message));
    s.asio->Release();
    s.asio = nullptr;
    return false;
  }
  char name[32] = {};
  s.asio->getDriverName(name);
  s.asio->getChannels(&s.inputs, &s.outputs);
  s.say(Format("host: driver \"%s\" ready, %d inputs, %d outputs", name, s.inputs, s.outputs));
  return true;
}

// Does nothing while a driver object is held. After a reset that found no device, asio is null and
// `wanted` still set, so the next Reopen that succeeds also takes up the stream again.
void ServeHost::Reopen() {
  State& s = *state_;
  if (s.asio != nullptr || !Open()) return;
  if (s.wanted) Start();
}

bool ServeHost::Start() {
  State& s = *state_;
  s.wanted = true;
  if (s.streaming) return true;
  if (s.asio == nullptr && !Open()) return false;
  // Minimum, maximum, preferred size and granularity, in that order; the host streams at the
  // preferred size, sizes[2].
  AsioLong sizes[4] = {};
  s.asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]);
  {
    // The lock is given up before createBuffers and start, because a buffer switch takes it too.
    std::lock_guard hold(s.lock);
    s.buffers.clear();
    for (AsioLong c = 0; c < s.inputs; ++c) s.buffers.push_back({ASIOTrue, c, {}});
    for (AsioLong c = 0; c < s.outputs; ++c) s.buffers.push_back({ASIOFalse, c, {}});
    // Must come before frames and switches are overwritten: a last session of 3 switches at 512
    // frames moves the origin on by 1536.
    s.origin += s.switches * s.frames;  // past the last session's frames
    s.frames = static_cast<ULONG>(sizes[2]);
    s.switches = 0;
    // The inputs an output plays into.
    s.ramp.Reset(static_cast<std::uint32_t>(std::min(s.inputs, s.outputs)), s.origin);
    s.rampReported = false;
  }
  if (const ASIOError created =
          s.asio->createBuffers(s.buffers.data(), static_cast<AsioLong>(s.buffers.size()), sizes[2], &g_callbacks);
      created != ASE_OK) {
    s.say(Format("host: buffers of %d frames refused (%d)", sizes[2], created));
    return false;
  }
  s.asio->getLatencies(&s.inputLatency, &s.outputLatency);
  // A refused start gives the buffers back but leaves `wanted` set, so a later Reopen tries again.
  if (const ASIOError started = s.asio->start(); started != ASE_OK) {
    s.asio->disposeBuffers();
    s.say(Format("host: start refused (%d)", started));
    return false;
  }
  s.streaming = true;
  s.say(Format("host: streaming at %d frames, latencies %d in, %d out", sizes[2], s.inputLatency, s.outputLatency));
  return true;
}

// Clears `wanted` even when nothing streams, which also calls off a start that was waiting for the
// device. The driver is stopped before its buffers are disposed of.
void ServeHost::Stop() {
  State& s = *state_;
  s.wanted = false;
  if (!s.streaming) return;
  s.asio->stop();
  s.asio->disposeBuffers();
  s.streaming = false;
  std::string line;
  {
    std::lock_guard hold(s.lock);
    const RampChecker& ramp = s.ramp;
    line = Format("host: stopped at %u frames: %llu switches, ramp %s, %llu gaps, %llu breaks, %llu samples off",
                  s.frames, static_cast<unsigned long long>(s.switches), ramp.RoundTrip() < 0 ? "not back" : "back",
                  static_cast<unsigned long long>(ramp.Gaps()), static_cast<unsigned long long>(ramp.Breaks()),
                  static_cast<unsigned long long>(ramp.SamplesOff()));
    // The entries point into buffers the driver has disposed of.
    s.buffers.clear();
  }
  // Said outside the lock the buffer switch takes: a reader of the report
  // that is slow to read holds up the report, never the stream.
  s.say(line);
}

void ServeHost::OpenPanel() {
  State& s = *state_;
  if (s.asio == nullptr && !Open()) return;
  const ASIOError result = s.asio->controlPanel();
  s.say(Format("host: control panel asked for (%s)", result == ASE_OK ? "ok" : "refused"));
}

void ServeHost::Serve() {
  State& s = *state_;
  std::uint64_t count = 0;
  // The eventfd is emptied before the queue is read: a message that arrives in between rings it
  // again and wakes the next poll. The other way round, its ring could be swallowed with the
  // message still queued.
  [[maybe_unused]] const ssize_t taken = read(s.wake, &count, sizeof(count));
  for (;;) {
    std::pair<AsioLong, AsioLong> message;
    {
      // Held just to take one message, as the handling below calls into the driver, whose
      // callbacks may queue more.
      std::lock_guard hold(s.messagesLock);
      if (s.messages.empty()) break;
      message = s.messages.front();
      s.messages.pop_front();
    }
    if (message.first == kAsioBufferSizeChange) {
      s.say(Format("host: buffer-size change to %d frames asked by the driver", message.second));
      // Start asks the driver for its preferred size again, so the number in the message is merely
      // reported. When nothing streams there is nothing to rebuild; the next Start finds the new
      // size.
      if (s.streaming) {
        Stop();
        Start();
      }
    } else {
      s.say("host: reset request from the driver");
      // Stop clears `wanted`, so it is saved around the call; otherwise Reopen would not take up
      // the stream again.
      const bool wanted = s.wanted;
      Stop();
      s.wanted = wanted;
      if (s.asio != nullptr) s.asio->Release();
      // Reopen returns at once while asio is set, so it has to be cleared first.
      s.asio = nullptr;
      Reopen();
    }
  }
  std::string line;
  {
    std::lock_guard hold(s.lock);
    // Said once a session, when the ramp has come back; RoundTrip() is negative until then.
    if (s.streaming && !s.rampReported && s.ramp.RoundTrip() >= 0) {
      s.rampReported = true;
      line = Format("host: ramp back at %u frames: round trip %lld frames measured, %d reported", s.frames,
                    static_cast<long long>(s.ramp.RoundTrip()), s.inputLatency + s.outputLatency);
    }
  }
  if (!line.empty()) s.say(line);  // outside the switch's lock, as in Stop
}
