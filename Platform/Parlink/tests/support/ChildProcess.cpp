/*
 * Runs a program with posix_spawn and talks to it through two pipes, one for each direction. If a
 * pipe cannot be made, the pid and both descriptors stay at -1; if the spawn fails, the pipe ends
 * are kept and Started is false. ReadLine gathers raw bytes in m_pending and hands them out line
 * by line. Wait forgets the pid, so a later Kill does nothing and a later Wait answers -1.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ParlinkTest {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // With O_CLOEXEC the child keeps just the copies that dup2 puts on 0 and 1. If it inherited
  // in[1] too, it would not see the end of its input after CloseInput.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while out[1] is open in this process, read does not
  // report the end of the output.
  close(in[0]);
  close(out[1]);
  m_input = in[1];
  m_output = out[0];
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0) {
    // Killing first keeps waitpid from blocking on a child that still runs.
    Kill();
    Wait();
  }
  if (m_input >= 0) close(m_input);
  if (m_output >= 0) close(m_output);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered text comes before the deadline: after a read of "a\nb\n" this call returns "a" and
    // the next returns "b" without polling. A part of a line stays in m_pending when the time runs
    // out.
    const auto newline = m_pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = m_pending.substr(0, newline);
      m_pending.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{m_output, POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[256];
    const ssize_t n = read(m_output, buffer, sizeof(buffer));
    if (n <= 0) return {};
    m_pending.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(m_input, text.data(), text.size());
}

void ChildProcess::CloseInput() {
  if (m_input >= 0) close(m_input);
  m_input = -1;
}

void ChildProcess::Kill() {
  if (m_pid > 0) kill(m_pid, SIGKILL);
}

int ChildProcess::Wait() {
  if (m_pid <= 0) return -1;
  int status = 0;
  waitpid(m_pid, &status, 0);
  // The system may reuse the number once the child is reaped, so Kill must not see it again.
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ParlinkTest
