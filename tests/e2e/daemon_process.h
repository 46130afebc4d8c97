// Starts the real gloameryd binary as a child process for end-to-end tests:
// its standard output and error go to files in a private directory, and the
// helpers talk to its socket like the PHP extension does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace gl::e2e {

class DaemonProcess {
 public:
  // Starts `binary` with `args`; `env` entries ("NAME=value") are added to
  // a minimal environment (no proxy variables).
  DaemonProcess(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env = {});
  ~DaemonProcess();

  // Waits for the exit status; -1 on time-out (the process is then killed).
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until standard error contains `needle`.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string dir_;
};

// Sends one message to a Unix socket and reads the answer until the daemon
// closes the connection.
std::string sendUnix(const std::string& path, const std::string& message);

// Waits until a Unix socket accepts connections.
bool waitForSocket(const std::string& path, std::chrono::milliseconds timeout);

// The processes whose command line mentions `text`, each as
// "<pid>: <command line>"; how a test finds what a script it ran left.
std::vector<std::string> processesMentioning(const std::string& text);

}  // namespace gl::e2e
