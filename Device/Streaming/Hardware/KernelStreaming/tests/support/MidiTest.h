// Helpers of the MIDI tests: a device whose MIDI port table the test gives
// (identifiers, names; negative identifiers are virtual ports), plugged in
// through the adapter's device factory; streaming frames of a user process
// on a pin; and what the device received, for the soaks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DriverTest.h"
#include "IoApi.h"
#include "KsMedia.h"
#include "Soak.h"

struct MidiPortSpec {
  LONG id;
  std::u16string name;
};

// The next adapters make a device with the product's audio and these MIDI
// ports (host-to-device `outputs`, device-to-host `inputs`).
void UseMidiPorts(std::vector<MidiPortSpec> outputs, std::vector<MidiPortSpec> inputs);

// A MIDI or DirectMusic data format as a client connects with it.
KSDATAFORMAT MidiFormat(const GUID& subFormat = KSDATAFORMAT_SUBTYPE_MIDI);

// One frame of a stream request in the process's memory: its data, its
// header (the process's layout) and an OVERLAPPED with a manual-reset event.
class StreamFrame {
 public:
  StreamFrame(Ks::UserProcess& process, ULONG extent);
  UCHAR* Data() const { return data_; }
  ULONG Extent() const { return extent_; }
  // IOCTL_KS_WRITE_STREAM of `used` bytes, or IOCTL_KS_READ_STREAM.
  DWORD Write(HANDLE pin, ULONG used, LONGLONG presentationTime = 0);
  DWORD Read(HANDLE pin);
  bool Done();
  // The caller's error once done (ERROR_SUCCESS for a successful frame).
  DWORD Result(HANDLE pin);
  ULONG DataUsed() const;
  ULONG OptionsFlags() const;
  LONGLONG PresentationTime() const;

 private:
  DWORD Submit(HANDLE pin, ULONG code, ULONG used, LONGLONG time);
  Ks::UserProcess& process_;
  ULONG extent_;
  UCHAR* data_;
  void* header_;
  OVERLAPPED* overlapped_;
};

// Byte-stream records {delta ms, count, bytes} padded to four bytes.
std::vector<UCHAR> MusicRecords(const std::vector<std::pair<ULONG, std::vector<UCHAR>>>& events);

// The first place two byte streams differ, for a failure message.
std::string MidiMismatch(const std::vector<UCHAR>& expected, const std::vector<UCHAR>& got);

// What a MIDI soak saw at rest, and what its checks find wrong in it.
struct MidiRecord {
  std::vector<std::vector<UCHAR>> told;      // by output cable: the bytes writers were told were taken,
                                             // as the device must receive them
  std::vector<std::vector<UCHAR>> received;  // by output cable: what the device received
  std::array<std::vector<UCHAR>, 2> sent;    // by input cable: the device's messages, three bytes each
  std::array<std::vector<UCHAR>, 2> read;    // by input cable: what the readers read
  ULONGLONG dropped = 0;                     // input messages the driver counted as dropped
};

// Each fault the checks find, for the failure message; none when the run was
// sound: an output cable whose bytes are not what its writers were told
// (a byte lost, doubled, moved or never written); input neither read nor
// counted as dropped, or counted beyond what was sent; a message read out of
// the device's order, twice, or never sent.
std::vector<std::string> MidiFaults(const MidiRecord& record);

// After the device went while writers wrote: each cable's bytes are the
// start of what its writers were told. The fault found, or empty.
std::string MidiFaultAfterRemoval(const std::vector<UCHAR>& told, const std::vector<UCHAR>& received);

// A driver with the product's audio and the given MIDI ports, plugged in with
// its MIDI loopback off, and a 64-bit process holding the control filter
// (overlapped) and the MIDI filter "TESSARO" open. Every MIDI event packet
// the device receives from then on is kept, however many there are.
class MidiOpenFilterTest : public DriverTest {
 protected:
  void OpenMidiFilter(std::vector<MidiPortSpec> outputs, std::vector<MidiPortSpec> inputs);

  // Runs each seed of the plan, `run(seed, milliseconds)`, on a driver of its
  // own (the fixture set up anew, as the seed's replay runs it), until one fails.
  void RunSeeds(const SoakPlan& plan, const std::function<void(std::uint32_t seed, long long milliseconds)>& run);

  // The MIDI bytes the device received on each of cables 0 to `cables` - 1,
  // in order. Any thread.
  std::vector<std::vector<UCHAR>> DeviceBytes(ULONG cables);

  Ks::UserProcess* app_ = nullptr;
  HANDLE control_ = nullptr;
  HANDLE filter_ = nullptr;

 private:
  std::mutex midiOutLock_;
  std::vector<std::array<UCHAR, 4>> midiOut_;  // every packet the device received
};
