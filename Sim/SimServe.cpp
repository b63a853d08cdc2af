// `tessaro-sim serve`. See SimServe.h.
#include "SimServe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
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

  // Commands run one after another, as typed, however many one read brings:
  // a command that must wait (a plug while the old device is still being
  // removed) holds back the ones after it, while the host goes on being
  // served (its letting go of the old device is what the plug waits for).
  void Loop(SimDriver& driver, ServeHost& host) {
    std::string pending;
    std::deque<std::string> commands;
    bool inputOpen = in_ >= 0;
    for (;;) {
      const bool waiting = plugSince_ != WallClock::time_point{};
      pollfd fds[3] = {{inputOpen ? in_ : -1, POLLIN, 0}, {g_signals[0], POLLIN, 0}, {host.WakeFd(), POLLIN, 0}};
      const int ready = poll(fds, 3, waiting ? 5 : 100);
      if (ready < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) {
        Say("signal: stopping");
        return;
      }
      host.Serve();
      if (inputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[256];
        const ssize_t got = read(in_, buffer, sizeof(buffer));
        if (got > 0) {
          pending.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            commands.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
          }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          inputOpen = false;
        }
      }
      while (!commands.empty()) {
        std::string command = commands.front();
        while (!command.empty() && (command.back() == '\r' || command.back() == ' ')) command.pop_back();
        if (command == "quit") return;
        if (!command.empty() && !Run(command, driver, host)) break;  // waits; the same command again next time
        commands.pop_front();
      }
      if (!inputOpen && commands.empty()) {
        Say("input closed: stopping");
        return;
      }
    }
  }

  // One command; false while it waits to be done.
  bool Run(const std::string& command, SimDriver& driver, ServeHost& host) {
    if (command == "start") {
      host.Start();
    } else if (command == "stop") {
      host.Stop();
    } else if (command == "panel") {
      host.OpenPanel();
    } else if (command == "unplug") {
      if (plugged_) driver.Unplug();
      plugged_ = false;
      Say("device: unplugged");
    } else if (command == "plug") {
      return Plug(driver, host);
    } else if (command == "stop-service") {
      service_.reset();
      Say(SaveHive() ? "service: stopped" : "service: stopped; " + NotSaved());
    } else {
      Say("unknown command \"" + command + "\" (start, stop, panel, unplug, plug, stop-service, quit)");
    }
    return true;
  }

  // The device that left is removed once its last handle is closed: the
  // host and the service let go when they hear of the removal, which takes
  // a moment. Until then the plug waits, up to kPlugWait.
  bool Plug(SimDriver& driver, ServeHost& host) {
    if (!plugged_ && driver.Removing()) {
      const auto now = WallClock::now();
      if (plugSince_ == WallClock::time_point{}) plugSince_ = now;
      if (now - plugSince_ < kPlugWait) return false;
      plugSince_ = {};
      Say("device: not plugged in: the device that left is still held open");
      return true;
    }
    plugSince_ = {};
    if (!plugged_ && !driver.Plug()) {
      Say("device: did not start again");
      return true;
    }
    plugged_ = true;
    // Where the driver finds the controller now, for the host's driver.
    const bool pathWritten = service_ == nullptr || service_->InstallDevicePath();
    const bool saved = SaveHive();
    if (!pathWritten) {
      Say("device: started again, but where its control filter is could not be written for the host");
    } else if (!saved) {
      Say("device: started again, but " + NotSaved());
    } else {
      Say("device: plugged in");
    }
    host.Reopen();
    return true;
  }

  std::string NotSaved() const { return "the registry could not be saved in " + hive_; }

  using WallClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPlugWait{10};

  bool plugged_ = true;
  WallClock::time_point plugSince_{};  // a plug waiting for the old device's removal since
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
  // No input at all (its descriptor closed): nothing to read, the end at
  // once; the descriptor is taken by /dev/null meanwhile, so that a file
  // the machine opens is not read for commands.
  if (in >= 0 && fcntl(in, F_GETFD) < 0) {
    const int none = open("/dev/null", O_RDONLY);
    if (none >= 0 && none != in) close(none);
    in = -1;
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
