/*
 * Gives a test private mount and network namespaces, runs the daemon inside them as a child
 * process and collects its standard error line by line. enter() has to come before start(),
 * because the child inherits the namespaces of the thread that forks it. A reader thread drains
 * the log pipe into lines_; mutex_ guards the lines, the byte count and the pause flag, and
 * changed_ wakes both the log waiters and a paused reader. waitExit() reaps the child and then
 * joins the reader. The helpers at the end trace the daemon's system calls and squeeze its
 * descriptor limit from outside.
 */
#include "support/sandbox.hpp"

#include "support/client.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KAVRIN_PROXY_BINARY
#error "KAVRIN_PROXY_BINARY must name the daemon under test"
#endif

namespace kavrin::test {

namespace {

// Reports errno, so the tested call must be the last one that set it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void bindMount(const std::string& source, const std::string& target) {
  check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
}

void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  check(::ioctl(fd, SIOCGIFFLAGS, &request) == 0, "get lo flags");
  request.ifr_flags |= IFF_UP;
  check(::ioctl(fd, SIOCSIFFLAGS, &request) == 0, "set lo up");
  ::close(fd);
}

// Shared by all sandboxes of the process: each overlay adds its path, and the next enter()
// unmounts whatever an earlier sandbox left there.
std::vector<std::string>& overlaidPaths() {
  static std::vector<std::string> paths{"/config", "/usr/share/wexal/ui"};
  return paths;
}

}  // namespace

sandbox::sandbox() : daemon_(KAVRIN_PROXY_BINARY) {
  char pattern[] = "/tmp/kavrin-test-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  root_ = pattern;
  ::mkdir(configDir().c_str(), 0755);
  ::mkdir(uiDir().c_str(), 0755);
}

// The child is killed first, because the reader ends only when the pipe's writing end is closed;
// joining before that could wait for as long as the daemon lives.
sandbox::~sandbox() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  resumeLogReader();
  if (logReader_.joinable()) logReader_.join();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string sandbox::enter() {
  if (::geteuid() != 0) return "black-box tests need root for their private namespaces; run them as root";
  // Moves only the calling thread, along with the threads and processes it starts from here on.
  check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
  // With shared propagation the bind mounts below could spread back to the host's mount namespace.
  check(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
  bringLoopbackUp();
  // The slot ports lie in the default ephemeral range; keep outgoing and port-0 sockets off them.
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 60999";
  // Mount points stay on the host once made; never remove them, other tests may be using them.
  ::mkdir("/config", 0755);
  ::mkdir("/usr/share/wexal", 0755);
  ::mkdir("/usr/share/wexal/ui", 0755);
  // An earlier sandbox of this process may still be mounted over these.
  for (const std::string& path : overlaidPaths()) {
    // Mounts stack, so this repeats until the call fails: two layers take two successful rounds
    // and a third that finds nothing. Detaching works even while something still uses the mount.
    while (::umount2(path.c_str(), MNT_DETACH) == 0) {
    }
  }
  bindMount(configDir(), "/config");
  bindMount(uiDir(), "/usr/share/wexal/ui");
  return {};
}

// Written whole and renamed into place, as the dashboard would, so the daemon never reads half a file.
void sandbox::writeFile(const std::string& path, const std::string& contents) const {
  std::string temporary = path + ".test-tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename shows the file under
    // its real name.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  check(::rename(temporary.c_str(), path.c_str()) == 0, "rename " + path);
}

// A file that cannot be opened reads as empty, the same as one with no contents.
std::string sandbox::readFile(const std::string& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void sandbox::overlayDirectory(const std::string& systemPath, const std::map<std::string, std::string>& files) {
  // The hash turns a path with slashes into a single name. The same path gives the same name, so
  // overlaying one directory twice in a sandbox fails at the mkdir.
  std::string copy = root_ + "/overlay-" + std::to_string(std::hash<std::string>{}(systemPath));
  check(::mkdir(copy.c_str(), 0755) == 0, "mkdir " + copy);
  for (const auto& [name, contents] : files) writeFile(copy + "/" + name, contents);
  bindMount(copy, systemPath);
  overlaidPaths().push_back(systemPath);
}

// The mount holds on to the file itself, not its name: renaming another file over the copy later
// does not change what is seen at systemPath.
void sandbox::overlayFile(const std::string& systemPath, const std::string& contents) {
  std::string copy = root_ + "/overlay-" + std::to_string(std::hash<std::string>{}(systemPath));
  writeFile(copy, contents);
  bindMount(copy, systemPath);
  overlaidPaths().push_back(systemPath);
}

void sandbox::start(const std::map<std::string, std::string>& environment, long openFileLimit) {
  // A sandbox may start the daemon again once the previous one has ended.
  if (pid_ > 0 && !exited_) throw std::runtime_error("the daemon is still running");
  // The previous reader has to finish before the lines are cleared, or its last ones could land in
  // the new run's log.
  if (logReader_.joinable()) logReader_.join();
  exited_ = false;
  {
    std::lock_guard lock(mutex_);
    lines_.clear();  // the log of this run only
  }
  // Everything the child needs is made here: between fork and exec in a threaded process only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> variables;
  // Splits at the first equals sign only, so "A=b=c" becomes the name A with the value "b=c".
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals != std::string_view::npos) variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty())
      variables.erase(name);  // an empty value removes the variable
    else
      variables[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  // Pointers are taken only once entries is complete, since a growing vector could move its
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // A cross-built daemon runs under the same emulator as the tests (no binfmt_misc needed).
  std::string emulator = KAVRIN_EMULATOR, binary = daemon_;
  std::vector<char*> argv;
  if (!emulator.empty()) argv.push_back(emulator.data());
  argv.push_back(binary.data());
  argv.push_back(nullptr);
  rlimit limit{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};

  int pipeFds[2];
  // Close-on-exec keeps both original ends out of the daemon. The copy that dup2 makes on standard
  // error does not carry the flag and survives the exec.
  check(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    // With a limit of zero or less the daemon keeps the one it inherits.
    if (openFileLimit > 0) ::setrlimit(RLIMIT_NOFILE, &limit);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's writing end is closed by now; left open, it would keep the reader from ever
  // seeing the end of the log. The descriptor is captured by value because pipeFds is gone when
  // start() returns.
  logReader_ = std::thread([this, fd = pipeFds[0]] { readLog(fd); });
}

void sandbox::readLog(int fd) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    {
      // The pause is looked at only between reads, so a reader already blocked in read() still
      // takes one more chunk. The lock is dropped before reading, which leaves the log open to
      // others while the daemon is quiet.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !paused_; });
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      bytes_ += static_cast<size_t>(n);
    }
    // Lines may be split across chunks: "ab\ncd" followed by "e\n" yields "ab" and then "cde",
    // with "cd" waiting here in between.
    pending.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Marks a last line cut short, so a test can tell it from a complete one.
  if (!pending.empty()) lines_.push_back(pending + "<no line feed>");
  changed_.notify_all();
}

// Returns the daemon's exit status, -1 if a signal ended it, or -2 if it is still running when the
// time is up. After -2 nothing has been reaped, so it can be called again.
int sandbox::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(10ms);
  }
  // A paused reader would never see the end of the pipe.
  resumeLogReader();
  // Joining waits for the end of the pipe, so the log is complete when the status is returned.
  if (logReader_.joinable()) logReader_.join();
  return exitStatus_;
}

int sandbox::stop(int signal, std::chrono::milliseconds timeout) {
  // Once reaped, the number may belong to another process and must not be signalled.
  if (!exited_) ::kill(pid_, signal);
  return waitExit(timeout);
}

bool sandbox::running() const {
  if (pid_ <= 0 || exited_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so waitExit() can still collect its status. The zeroed
  // si_pid stays 0 when no exit is waiting.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Returns the index of the first matching line at or after from, or -1 when time runs out. Lines
// already in the log count too, as the condition is tested before any waiting. To find the next
// match, pass the result plus one: after 7, search from 8.
int sandbox::waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock lock(mutex_);
  int found = -1;
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> sandbox::logLines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void sandbox::pauseLogReader() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void sandbox::resumeLogReader() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  changed_.notify_all();
}

// Adds up over all runs of the sandbox, since start() clears the lines but not this count.
size_t sandbox::logBytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t sandbox::logCount() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::string sandbox::logText() {
  std::string all;
  // logLines() takes the lock itself, so it must not be held here.
  for (const auto& line : logLines()) all += line + "\n";
  return all;
}

syscallTrace::syscallTrace(pid_t pid, const std::string& calls, const std::string& outputFile)
    : outputFile_(outputFile) {
  std::string target = std::to_string(pid), filter = "trace=" + calls;
  // Follows all threads and cuts printed strings at 96 bytes.
  std::vector<const char*> argv{"strace", "-f", "-qq", "-yy", "-s", "96", "-e", filter.c_str(),
                                "-o", outputFile_.c_str(), "-p", target.c_str(), nullptr};
  tracer_ = ::fork();
  check(tracer_ >= 0, "fork");
  if (tracer_ == 0) {
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  // Traced once every thread names strace as its tracer.
  auto attached = [&] {
    DIR* tasks = ::opendir(("/proc/" + target + "/task").c_str());
    if (!tasks) return false;
    bool all = true;
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream status("/proc/" + target + "/task/" + task->d_name + "/status");
      std::string line;
      while (std::getline(status, line) && !line.starts_with("TracerPid:")) {
      }
      // A thread that has ended since the listing leaves line empty, which counts as not attached
      // and leads to another round.
      all &= line.starts_with("TracerPid:") && std::atol(line.c_str() + std::strlen("TracerPid:")) == tracer_;
    }
    ::closedir(tasks);
    return all;
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!attached()) {
    int status = 0;
    // Notices an early end, such as status 127 when strace cannot be run, without waiting out the
    // 10 seconds.
    if (::waitpid(tracer_, &status, WNOHANG) == tracer_) {
      tracer_ = -1;
      throw std::runtime_error("strace ended before it attached");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("strace did not attach");
    std::this_thread::sleep_for(10ms);
  }
}

void syscallTrace::detach() {
  if (tracer_ <= 0) return;
  ::kill(tracer_, SIGTERM);  // strace detaches and leaves the process running
  ::waitpid(tracer_, nullptr, 0);
  // Makes a second call do nothing, so finish() may follow an explicit detach().
  tracer_ = -1;
}

std::vector<std::string> syscallTrace::finish() {
  // Waits for strace to end, so its file is fully written before it is read.
  detach();
  std::ifstream in(outputFile_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void waitUntilListening(sandbox& box) {
  if (box.waitForLog("Slot 2 listening on", 10s) < 0) throw std::runtime_error("daemon did not start:\n" + box.logText());
  // An answer from the endpoint shows the network loop runs, and with it the signal handling.
  auto answer = httpExchange("GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
  // A 404 is the answer wanted here; any other status counts as a failed start.
  if (!answer || answer->status != 404) throw std::runtime_error("daemon does not serve:\n" + box.logText());
}

descriptorLimit::descriptorLimit(pid_t pid) : pid_(pid) {
  rlimit files{};
  check(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &files) == 0, "read the open-file limit");
  original_ = files.rlim_cur;
  hard_ = files.rlim_max;
}

void descriptorLimit::set(unsigned long limit) {
  // Only the soft limit changes. Keeping the hard one lets a later call raise the limit again.
  rlimit files{limit, hard_};
  check(::prlimit(pid_, RLIMIT_NOFILE, &files, nullptr) == 0, "set the open-file limit");
}

size_t descriptorLimit::openCount() const {
  std::error_code ignored;
  // If the directory cannot be read, the iterator equals the end and the count is 0.
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid_) + "/fd", ignored);
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

// Takes the lowest of repeated samples, so descriptors open only for a moment do not inflate the
// result. One sample is taken even when the period is zero.
size_t descriptorLimit::settledCount(std::chrono::milliseconds over) const {
  size_t fewest = openCount();
  for (auto end = std::chrono::steady_clock::now() + over; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fewest = std::min(fewest, openCount());
  }
  return fewest;
}

int descriptorLimit::exhaust() {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
    used.insert(std::stoi(entry.path().filename().string()));
  // The lowest unused number becomes the limit. With 0, 1, 2, 3 and 5 open it is 4: the next open
  // would need 4 and is refused, while 5 stays usable. Closing 2 makes room for exactly one more.
  int free = 0;
  while (used.count(free)) ++free;
  set(static_cast<unsigned long>(free));
  return free;
}

}  // namespace kavrin::test
