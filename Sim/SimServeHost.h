// The ASIO host of `tessaro-sim serve`: libSonvara.so loaded as a host loads
// it, streaming a ramp on every output through the virtual Tessaro's audio
// loopback and finding it again in the inputs, for as long as it is asked to.
//
// It does what a host does when the driver asks: on a buffer-size change it
// stops, disposes its buffers, reads the preferred size, creates them again
// at that size and starts again; on a reset request it lets the driver
// object go and makes a new one (which fails while the device is away; the
// next request, or Reopen, tries again), streaming again if it was.
//
// The driver's messages arrive on the driver's threads; the host only
// queues them there and carries them out in Serve, on the thread that owns
// the host (a host must not stop or dispose from inside the driver's call).
// Every event is one line of the report.
//
// Threads: one owner thread calls everything but WakeFd's readers; the
// buffer-switch callbacks and the driver's messages come on the driver's
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ServeHost {
 public:
  // `say` writes one line of the report (any thread).
  explicit ServeHost(std::function<void(const std::string&)> say);
  ~ServeHost();
  ServeHost(const ServeHost&) = delete;
  ServeHost& operator=(const ServeHost&) = delete;

  // Loads the library and makes and initialises a driver object; false
  // (reported) when the driver is not ready.
  bool Open();
  // Opens again when the driver object is gone, streaming again if it was.
  void Reopen();
  // Streams at the driver's preferred size; false (reported) when refused.
  bool Start();
  // Stops and disposes, reporting what came back.
  void Stop();
  // The driver's control panel.
  void OpenPanel();

  // Readable while driver messages wait for Serve.
  int WakeFd() const;
  // Carries out the driver's messages that waited, and reports the ramp's
  // return once per start.
  void Serve();

  // What the driver's callbacks share with the host.
  struct State;

 private:
  std::unique_ptr<State> state_;
};
