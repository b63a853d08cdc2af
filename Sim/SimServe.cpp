// `tessaro-sim serve`. See SimServe.h.
#include "SimServe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "RegistryHive.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "SimServeHost.h"
#include "SimServeInstall.h"
#include "SimService.h"
#include "WinKernel.h"

namespace {

int g_signals[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(g_signals[1], &byte, 1);
}

class Serve {
 public:
  Serve(std::FILE* out, int in, std::string folder) : out_(out), in_(in), folder_(std::move(folder)) {}

  void Say(const std::string& line) {
    std::lock_guard hold(lock_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  int Run() {
    SimMachine machine(true);
    machine.Tessaro().SetAudioLoopback(true);
    SimDriver driver(machine);
    if (!driver.Started()) {
      Say("the device did not start");
      return 1;
    }
    service_ = std::make_unique<SimService>();
    if (!service_->Started()) {
      Say("the device service did not start");
      return 1;
    }
    const std::string programs = folder_ + "/Program";
    hive_ = folder_ + "/machine.hive";
    if (!InstallPackage(programs) || !SaveHive()) {
      Say("the package could not be installed in " + folder_);
      return 1;
    }
    // The programs this machine starts read the installer's values there.
    setenv("PX_MACHINE_HIVE", hive_.c_str(), 1);
    Say("installed in " + programs + "; registry " + hive_);
    PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim serve host");
    {
      WinKernel::CurrentProcessScope scope(process);
      ServeHost host([this](const std::string& line) { Say(line); });
      host.Open();
      Say("ready");
      Loop(driver, host);
      host.Stop();
    }
    WinKernel::TerminateUserProcess(process);
    service_.reset();
    Say("bye");
    return 0;
  }

 private:
  bool SaveHive() { return Registry::Save(hive_); }

  void Loop(SimDriver& driver, ServeHost& host) {
    std::string pending;
    bool plugged = true;
    for (;;) {
      pollfd fds[3] = {{in_, POLLIN, 0}, {g_signals[0], POLLIN, 0}, {host.WakeFd(), POLLIN, 0}};
      const int ready = poll(fds, 3, 100);
      if (ready < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        Say("signal: stopping");
        return;
      }
      host.Serve();
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[256];
      const ssize_t got = read(in_, buffer, sizeof(buffer));
      if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        Say("input closed: stopping");
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
        if (command.empty()) continue;
        if (command == "quit") return;
        if (command == "start") {
          host.Start();
        } else if (command == "stop") {
          host.Stop();
        } else if (command == "panel") {
          host.OpenPanel();
        } else if (command == "unplug") {
          if (plugged) driver.Unplug();
          plugged = false;
          Say("device: unplugged");
        } else if (command == "plug") {
          if (!plugged && !driver.Plug()) {
            Say("device: did not start again");
            continue;
          }
          plugged = true;
          // Where the driver finds the controller now, for the host's driver.
          if (service_ != nullptr) service_->InstallDevicePath();
          SaveHive();
          Say("device: plugged in");
          host.Reopen();
        } else if (command == "stop-service") {
          service_.reset();
          SaveHive();
          Say("service: stopped");
        } else {
          Say("unknown command \"" + command + "\" (start, stop, panel, unplug, plug, stop-service, quit)");
        }
      }
    }
  }

  std::FILE* out_;
  int in_;
  std::string folder_;
  std::string hive_;
  std::mutex lock_;
  std::unique_ptr<SimService> service_;
};

}  // namespace

int RunServe(std::FILE* out, int in, const SimServeOptions& options) {
  std::string folder = options.folder;
  if (folder.empty()) {
    char pattern[] = "/tmp/tessaro-sim-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
      std::fprintf(out, "no folder for the machine\n");
      return 1;
    }
    folder = made;
  }
  if (pipe2(g_signals, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action{};
  action.sa_handler = &OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Serve serve(out, in, std::filesystem::absolute(folder).string());
  return serve.Run();
}
