// The benchmark's pool: "echo" sends back what it reads; "sink" reads and answers one byte per
// received 1 MiB block; "source" answers every line with 1 MiB blocks until told the count.
// Blocking sockets and one thread per connection: the pool must never be the bottleneck. Given a
// certificate and key it speaks TLS (OpenSSL's defaults, session tickets included).
#include <csignal>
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

#include <openssl/ssl.h>

namespace {

constexpr size_t block = 1 << 20;

SSL_CTX* tlsContext = nullptr;

// One accepted connection, plain or TLS.
struct peer {
  int fd;
  SSL* tls = nullptr;

  ssize_t recv(char* data, size_t size) {
    if (!tls) return ::recv(fd, data, size, 0);
    size_t got = 0;
    return SSL_read_ex(tls, data, size, &got) == 1 ? static_cast<ssize_t>(got) : -1;
  }
  ssize_t send(const char* data, size_t size) {
    if (!tls) return ::send(fd, data, size, MSG_NOSIGNAL);
    size_t put = 0;
    return SSL_write_ex(tls, data, size, &put) == 1 ? static_cast<ssize_t>(put) : -1;
  }
};

bool sendAll(peer& fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = fd.send(data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void serve(int socket, const std::string& mode) {
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer fd{socket};
  if (tlsContext) {
    fd.tls = SSL_new(tlsContext);
    SSL_set_fd(fd.tls, socket);
    if (SSL_accept(fd.tls) != 1) {
      SSL_free(fd.tls);
      ::close(socket);
      return;
    }
  }
  static char data[block];
  std::string buffer(block, '\0');
  if (mode == "echo") {
    for (;;) {
      ssize_t n = fd.recv(buffer.data(), buffer.size());
      if (n <= 0 || !sendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
    }
  } else if (mode == "sink") {
    size_t received = 0;
    for (;;) {
      ssize_t n = fd.recv(buffer.data(), buffer.size());
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      for (; received >= block; received -= block)
        if (!sendAll(fd, "k", 1)) break;
    }
  } else {
    // source: a line "N\n" asks for N blocks.
    char line[32] = {};
    ssize_t n = fd.recv(line, sizeof line - 1);
    if (n > 0) {
      long blocks = std::atol(line);
      for (long i = 0; i < blocks; ++i)
        if (!sendAll(fd, data, block)) break;
    }
  }
  if (fd.tls) {
    SSL_shutdown(fd.tls);
    SSL_free(fd.tls);
  }
  ::close(socket);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: bench-pool echo|sink|source PORT [CERTIFICATE KEY]\n");
    return 2;
  }
  if (argc == 5) {
    tlsContext = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tlsContext, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tlsContext, argv[4], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "bench-pool: cannot load %s / %s\n", argv[3], argv[4]);
      return 1;
    }
  }
  std::string mode = argv[1];
  std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(): a client gone must not end the pool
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
