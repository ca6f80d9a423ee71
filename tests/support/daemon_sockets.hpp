/*
 * Walks a process's descriptor directory under /proc, duplicates each descriptor into the caller
 * and reads the socket options back from the kernel. A duplicate refers to the same open socket as
 * the original, so the values are those in force in the process itself. Each duplicate is closed
 * before the next entry is taken.
 */
#pragma once
// The daemon's own connected TCP sockets, borrowed through pidfd_getfd, for reading their options.
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kavrin::test {

struct socketOptions {
  // A field stays -1 when its getsockopt fails, which keeps "not read" apart from 0, an option
  // that is off.
  int nodelay = -1, keepalive = -1, idle = -1, interval = -1, count = -1, userTimeout = -1;
};

// Every connected (not listening) TCP socket of process pid; none when its descriptors cannot be had.
inline std::vector<socketOptions> daemonTcpSockets(pid_t pid) {
  std::vector<socketOptions> result;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return result;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
    // The descriptor may have been closed since readdir listed it.
    if (fd < 0) continue;
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    // On a descriptor that is no socket the first call fails, so files and pipes drop out here.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && !listening) {
      socketOptions options;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &options.nodelay, &length);
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &options.keepalive, &length);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.idle, &length);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &options.interval, &length);
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &options.count, &length);
      ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &options.userTimeout, &length);
      result.push_back(options);
    }
    ::close(fd);
  }
  if (dir) ::closedir(dir);
  ::close(pidfd);
  return result;
}

}  // namespace kavrin::test
