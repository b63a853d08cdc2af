// `tessaro-sim serve` as other programs drive it: a process of its own, its
// commands written to its standard input, its report read from its standard
// output, as a script or a host would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace serve_tests {

using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One `tessaro-sim serve` in a folder of its own. Its standard error goes to
// the folder's serve.err.
class ServeProcess {
 public:
  // `withInput` false: it starts with its standard input closed.
  explicit ServeProcess(bool withInput = true) {
    char made[] = "/tmp/serve-test-XXXXXX";
    if (mkdtemp(made) == nullptr) return;
    folder_ = made;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withInput) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addclose(&actions, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string errors = folder_ + "/serve.err";
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{TESSARO_SIM, "serve", "--folder", folder_ + "/machine"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TESSARO_SIM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (withInput) {
      close(in[0]);
      in_ = in[1];
    }
    close(out[1]);
    out_ = out[0];
  }

  ~ServeProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  bool Started() const { return pid_ > 0; }
  const std::string& Folder() const { return folder_; }
  int Output() const { return out_; }

  // The commands, in one write.
  void Send(const std::string& commands) {
    ASSERT_EQ(write(in_, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  }

  // Reads until a line holding `text` came (true) or the deadline passed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds deadline = 60s) {
    const auto until = WallClock::now() + deadline;
    while (report_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WallClock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return report_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads what is there now, without waiting.
  void Drain() {
    while (ReadSome(0)) {
    }
  }

  // Reads to the end of the output and waits for the process: its exit
  // status (128 + the signal when a signal ended it), or -1 when it did not
  // end within the deadline.
  int Finish(std::chrono::milliseconds deadline = 60s) {
    const auto until = WallClock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WallClock::now()).count();
      if (left <= 0) return -1;
      if (!ReadSome(static_cast<int>(left)) && closed_) break;
    }
    while (WallClock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  const std::string& Report() const { return report_; }

 private:
  // One read, waiting up to `timeout` ms; false at the end of the output or
  // when nothing came.
  bool ReadSome(int timeout) {
    if (closed_) return false;
    pollfd ready{out_, POLLIN, 0};
    if (poll(&ready, 1, timeout) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof(buffer));
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    report_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  std::string folder_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ended_ = false;
  bool closed_ = false;
  std::string report_;
};

// Every command of one write runs as if typed alone: the host lets the old
// device go between an unplug and the plug after it, which waits for that,
// so no sequence of valid commands breaks the machine's contract (an abort),
// and each change of the device is one line of the report.
TEST(Serve, CommandsInOneWriteRunAsTypedOneByOne) {
  const struct {
    const char* commands;
    int unplugs;
    int plugs;
  } rows[] = {
      {"unplug\nplug\nquit\n", 1, 1},
      {"start\nunplug\nplug\nunplug\nstart\nstop\nstop-service\nquit\n", 2, 1},
      {"start\nunplug\nplug\nunplug\nplug\nunplug\nplug\nunplug\nplug\nstop\nquit\n", 4, 4},
      {"unplug\nunplug\nplug\nplug\nstop-service\nunplug\nplug\nquit\n", 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.commands);
    ServeProcess serve;
    ASSERT_TRUE(serve.Started());
    serve.Send(row.commands);
    EXPECT_EQ(serve.Finish(), 0) << serve.Report();
    EXPECT_EQ(Count(serve.Report(), "device: unplugged\n"), row.unplugs) << serve.Report();
    EXPECT_EQ(Count(serve.Report(), "device: plugged in\n"), row.plugs) << serve.Report();
    EXPECT_EQ(Count(serve.Report(), "bye\n"), 1) << serve.Report();
  }
}

// The report is written outside the lock the host's buffer switch takes: a
// reader that stops reading for a while holds up the report, not the
// stream. The output is left full for 3 s from the moment the host streams
// (the ramp's return is reported meanwhile); the switches counted at the
// stop are then about as many as were due.
TEST(Serve, AReaderThatStopsReadingHoldsUpTheReportNotTheStream) {
  ServeProcess serve;
  ASSERT_TRUE(serve.Started());
  ASSERT_TRUE(serve.ReadUntil("ready\n")) << serve.Report();
  fcntl(serve.Output(), F_SETPIPE_SZ, 4096);
  // A description of the pipe's writing end of this test's own, so that only
  // this test's writes are non-blocking.
  const int filler = open(("/proc/self/fd/" + std::to_string(serve.Output())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  serve.Send("start\n");
  ASSERT_TRUE(serve.ReadUntil("host: streaming at 512 frames")) << serve.Report();
  const auto streaming = WallClock::now();
  const std::string bytes(4096, '.');
  while (write(filler, bytes.data(), bytes.size()) > 0) {
  }
  close(filler);
  std::this_thread::sleep_for(3s);  // the reader away
  // Read again: the filler's dots, then serve's lines.
  const auto readAgain = WallClock::now();
  serve.Drain();
  serve.Send("stop\nquit\n");
  ASSERT_TRUE(serve.ReadUntil(" switches, ")) << serve.Report();
  const double seconds = std::chrono::duration<double>(readAgain - streaming).count();
  const std::string& report = serve.Report();
  const std::size_t at = report.find("host: stopped at 512 frames: ");
  ASSERT_NE(at, std::string::npos) << report;
  const long switches = std::strtol(report.c_str() + at + std::strlen("host: stopped at 512 frames: "), nullptr, 10);
  const double due = seconds * 44100.0 / 512.0;
  // Held up, the stream makes a few switches in that time (9 of 258); going
  // on, most of them, also on a busy machine.
  EXPECT_GE(static_cast<double>(switches), due / 3) << "of " << due << " switches due: " << report;
  EXPECT_EQ(serve.Finish(), 0);
}

// Refusals: no input at all ends the machine at once, reading nothing; a
// registry that cannot be saved after a plug or a service stop is said, and
// the plug is then not reported as a plug.
TEST(Serve, SaysWhatItCouldNotDo) {
  {
    SCOPED_TRACE("standard input closed");
    ServeProcess serve(/*withInput=*/false);
    ASSERT_TRUE(serve.Started());
    EXPECT_EQ(serve.Finish(30s), 0) << serve.Report();
    EXPECT_NE(serve.Report().find("ready\ninput closed: stopping\nbye\n"), std::string::npos) << serve.Report();
  }
  const struct {
    const char* commands;
    const char* said;
  } rows[] = {
      {"unplug\nplug\nquit\n", "device: started again, but the registry could not be saved in "},
      {"stop-service\nquit\n", "service: stopped; the registry could not be saved in "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.commands);
    ServeProcess serve;
    ASSERT_TRUE(serve.Started());
    ASSERT_TRUE(serve.ReadUntil("ready\n")) << serve.Report();
    // A folder where the registry's file is: no save can replace it.
    const std::string hive = serve.Folder() + "/machine/machine.hive";
    std::filesystem::remove(hive);
    ASSERT_EQ(mkdir(hive.c_str(), 0755), 0);
    serve.Send(row.commands);
    EXPECT_EQ(serve.Finish(), 0) << serve.Report();
    EXPECT_NE(serve.Report().find(row.said), std::string::npos) << serve.Report();
    EXPECT_EQ(serve.Report().find("device: plugged in"), std::string::npos) << serve.Report();
  }
}

}  // namespace serve_tests
