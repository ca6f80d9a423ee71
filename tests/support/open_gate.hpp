#pragma once
// Holding a process's file opens in the kernel, for tests that need its file thread to wait.
#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/types.h>
#include <unistd.h>

namespace kavrin::test {

// Holds a process's open of a file in a directory until the gate is lifted (fanotify permission
// events): a reader that never waits on a FIFO still waits here, in the kernel.
class openGate {
 public:
  explicit openGate(const std::string& directory)
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                    directory.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~openGate() { lift(); }
  openGate(const openGate&) = delete;
  openGate& operator=(const openGate&) = delete;

  bool ready() const { return fd_ >= 0; }
  // Waits until the process opens something there and holds that open; other processes pass.
  bool holdOpenBy(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (held_ < 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      fanotify_event_metadata event;
      if (::read(fd_, &event, sizeof event) != sizeof event) return false;
      if (event.fd < 0) continue;
      if (event.pid == pid) {
        held_ = event.fd;
      } else {
        respond(event.fd);
      }
    }
    return true;
  }
  // Lets the held open through, and every later one.
  void lift() {
    if (held_ >= 0) respond(held_);
    held_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void respond(int eventFd) {
    fanotify_response response{eventFd, FAN_ALLOW};
    (void)!::write(fd_, &response, sizeof response);
    ::close(eventFd);
  }

  int fd_;
  int held_ = -1;
};

}  // namespace kavrin::test
