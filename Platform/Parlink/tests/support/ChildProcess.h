// A program run as a process of its own, with its standard input and output
// connected to the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ParlinkTest {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& arguments);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // The next line of its output, waiting at most `limit` (real time); empty
  // when none came.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void WriteLine(const std::string& line);
  // Ends its input.
  void CloseInput();
  void Kill();
  // Its exit status (waits for it), -1 when it did not exit normally.
  int Wait();

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_pending;
};

}  // namespace ParlinkTest
