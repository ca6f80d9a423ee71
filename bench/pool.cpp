// The benchmark's pool: "echo" sends back what it reads; "sink" reads and answers one byte per
// received 1 MiB block; "source" answers every line with 1 MiB blocks until told the count.
// Blocking sockets and one thread per connection: the pool must never be the bottleneck.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t block = 1 << 20;

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void serve(int fd, const std::string& mode) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  static char data[block];
  std::string buffer(block, '\0');
  if (mode == "echo") {
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !sendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
    }
  } else if (mode == "sink") {
    size_t received = 0;
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      for (; received >= block; received -= block)
        if (!sendAll(fd, "k", 1)) break;
    }
  } else {
    // source: a line "N\n" asks for N blocks.
    char line[32] = {};
    ssize_t n = ::recv(fd, line, sizeof line - 1, 0);
    if (n > 0) {
      long blocks = std::atol(line);
      for (long i = 0; i < blocks; ++i)
        if (!sendAll(fd, data, block)) break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-pool echo|sink|source PORT\n");
    return 2;
  }
  std::string mode = argv[1];
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("bench-pool");
    return 1;
  }
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd, mode).detach();
  }
}
