#pragma once
// A private world for one black-box test: this test process moves into new mount and network
// namespaces (loopback up), gets temporary directories over /config and the dashboard directory,
// and starts the real kavrin-proxy binary there, capturing its log.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kavrin::test {

using namespace std::chrono_literals;

class sandbox {
 public:
  sandbox();
  ~sandbox();

  // Enters the namespaces; returns an explanation when that is not possible (not root).
  std::string enter();

  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + "/config"; }
  std::string uiDir() const { return root_ + "/ui"; }
  void writeFile(const std::string& path, const std::string& contents) const;
  std::string readFile(const std::string& path) const;
  // Bind-mounts a file with these contents over a system file (e.g. /etc/hosts) inside the sandbox.
  void overlayFile(const std::string& systemPath, const std::string& contents);
  // Bind-mounts a directory holding just these files over a system directory.
  void overlayDirectory(const std::string& systemPath, const std::map<std::string, std::string>& files);

  // The daemon binary that start() runs: the release daemon unless a test names another.
  void useDaemon(std::string binary) { daemon_ = std::move(binary); }
  // Starts the daemon; extra environment variables (an empty value unsets one) and an optional
  // open-file limit.
  void start(const std::map<std::string, std::string>& environment = {}, long openFileLimit = 0);
  pid_t pid() const { return pid_; }
  // Sends a signal and waits for the exit; returns the exit status, or -1 if it died by a signal.
  int stop(int signal, std::chrono::milliseconds timeout = 5s);
  // Waits for the daemon to exit by itself.
  int waitExit(std::chrono::milliseconds timeout);
  bool running() const;
  // True once the daemon's exit has been collected (by stop() or waitExit()).
  bool exited() const { return exited_; }

  // Waits until a log line contains text, counting from line index `from`; returns its index or -1.
  int waitForLog(const std::string& text, std::chrono::milliseconds timeout = 5s, size_t from = 0);
  std::vector<std::string> logLines();
  // Stops reading the daemon's standard error, as a stuck logger would: its pipe fills and stays
  // full until resumed.
  void pauseLogReader();
  void resumeLogReader();
  // Bytes of log read so far, line feeds included.
  size_t logBytes();
  size_t logCount();
  std::string logText();

 private:
  void readLog(int fd);

  std::string root_;
  std::string daemon_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::thread logReader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  size_t bytes_ = 0;
  bool paused_ = false;
};

// strace attached to a running process and all its threads, writing the given system calls (with
// file paths and socket addresses for descriptors) to a file. Not for an emulated daemon: strace
// would see the emulator's calls.
class syscallTrace {
 public:
  syscallTrace(pid_t pid, const std::string& calls, const std::string& outputFile);
  ~syscallTrace() { detach(); }
  // Detaches (a sanitizer's leak check at exit cannot run under a tracer) and returns the lines.
  std::vector<std::string> finish();

 private:
  void detach();

  pid_t tracer_ = -1;
  std::string outputFile_;
};

// The daemon's listeners are up once all three slots have logged.
void waitUntilListening(sandbox& box);

// A running process's open-file limit, lowered by a test to starve it of descriptors.
class descriptorLimit {
 public:
  explicit descriptorLimit(pid_t pid);
  // Sets the soft limit; the hard limit stays.
  void set(unsigned long limit);
  // Leaves no descriptor free: the limit goes to the lowest number the process does not use, so
  // the next descriptor it asks for is refused. Returns that number.
  int exhaust();
  // Back to the limit the process had.
  void restore() { set(original_); }
  // How many descriptors the process has open.
  size_t openCount() const;
  // The fewest it had open over a while: what it holds once it has closed what it was closing.
  size_t settledCount(std::chrono::milliseconds over = std::chrono::milliseconds(300)) const;

 private:
  pid_t pid_;
  unsigned long original_ = 0;
  unsigned long hard_ = 0;
};

}  // namespace kavrin::test
