// The benchmark's client. Prints one line of key=value figures per run.
//   rtt PORT ROUNDS        300-byte lines echoed one at a time, after 1,000 warm-up round trips
//   upload PORT MIB        MIB MiB sent to a sink pool, timed until it confirms the last one
//   download PORT MIB      MIB MiB received from a source pool
//   connect PORT COUNT     connect, send 300 bytes, read the first echoed byte, close; COUNT times
//   setflood PORT SECONDS  four connections sending refused /set (a browser's User-Agent, an 8 KB
//                          Origin of another site) one after the other, as fast as the answers come
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Ends the process on failure, so callers use the result unchecked. A failed socket() is caught
// here too, because connect rejects the descriptor -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, so the message below is printed where SIGPIPE would have killed the
    // process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void receiveExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    // TCP keeps no message boundaries: a 300-byte echo may arrive as 200 and then 100 bytes. A
    // return of 0 means the peer closed before size bytes came.
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended early\n");
      std::exit(1);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

double micros(clock_type::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the caller's vector in place and needs at least one sample. The index is p times the
// count, cut to a whole number: 10 samples at 0.99 give 9.9, so index 9, the largest.
double percentile(std::vector<double>& samples, double p) {
  std::sort(samples.begin(), samples.end());
  size_t index = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
  return samples[index];
}

std::string line() { return std::string(299, 'x') + "\n"; }

// One connection's share of the flood; a connection the endpoint closes is opened again.
void floodRefusedSets(int port, clock_type::time_point end, std::atomic<long>& answered) {
  const std::string request = "GET /set?url=127.0.0.1%3A3333&slot=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: Mozilla/5.0\r\nOrigin: http://e" + std::string(8000, 'v') + ".test\r\n\r\n";
  std::string pending;
  char chunk[16384];
  while (clock_type::now() < end) {
    int fd = connectTo(port);
    pending.clear();
    while (clock_type::now() < end) {
      sendAll(fd, request.data(), request.size());
      // One answer: its header, then as many body bytes as its Content-Length says.
      size_t headerEnd = std::string::npos, need = 0;
      for (;;) {
        if (headerEnd == std::string::npos && (headerEnd = pending.find("\r\n\r\n")) != std::string::npos) {
          size_t at = pending.find("Content-Length: ");
          need = headerEnd + 4 + (at < headerEnd ? std::strtoul(pending.c_str() + at + 16, nullptr, 10) : 0);
        }
        if (headerEnd != std::string::npos && pending.size() >= need) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
      }
      if (headerEnd == std::string::npos || pending.size() < need) break;
      pending.erase(0, need);
      ++answered;
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench-loadgen rtt|upload|download|connect PORT N\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  long count = std::atol(argv[3]);
  if (mode == "setflood") {
    std::atomic<long> answered{0};
    auto end = clock_type::now() + std::chrono::seconds(count);
    std::vector<std::thread> connections;
    for (int i = 0; i < 4; ++i) connections.emplace_back([&] { floodRefusedSets(port, end, answered); });
    for (std::thread& connection : connections) connection.join();
    std::printf("answered=%ld per_s=%.0f\n", answered.load(), static_cast<double>(answered.load()) / static_cast<double>(count));
  } else if (mode == "rtt") {
    int fd = connectTo(port);
    std::string message = line();
    std::string reply(message.size(), '\0');
    std::vector<double> samples;
    for (long i = 0; i < 1000 + count; ++i) {
      auto start = clock_type::now();
      sendAll(fd, message.data(), message.size());
      receiveExactly(fd, reply.data(), reply.size());
      if (i >= 1000) samples.push_back(micros(clock_type::now() - start));
    }
    std::printf("p50=%.1f p99=%.1f p999=%.1f\n", percentile(samples, 0.5), percentile(samples, 0.99),
                percentile(samples, 0.999));
  } else if (mode == "upload" || mode == "download") {
    constexpr size_t block = 1 << 20;
    std::vector<char> data(block, 'u');
    int fd = connectTo(port);
    auto start = clock_type::now();
    if (mode == "upload") {
      for (long i = 0; i < count; ++i) sendAll(fd, data.data(), block);
      std::vector<char> confirmations(static_cast<size_t>(count));
      receiveExactly(fd, confirmations.data(), confirmations.size());
    } else {
      std::string request = std::to_string(count) + "\n";
      sendAll(fd, request.data(), request.size());
      for (long i = 0; i < count; ++i) receiveExactly(fd, data.data(), block);
    }
    double seconds = micros(clock_type::now() - start) / 1e6;
    std::printf("mib_per_s=%.1f\n", static_cast<double>(count) / seconds);
  } else {
    std::string message = line();
    std::vector<double> samples;
    auto begin = clock_type::now();
    for (long i = 0; i < count; ++i) {
      auto start = clock_type::now();
      int fd = connectTo(port);
      sendAll(fd, message.data(), message.size());
      char first;
      receiveExactly(fd, &first, 1);
      samples.push_back(micros(clock_type::now() - start));
      ::close(fd);
    }
    double seconds = micros(clock_type::now() - begin) / 1e6;
    std::printf("p50=%.1f p99=%.1f per_s=%.0f\n", percentile(samples, 0.5), percentile(samples, 0.99),
                static_cast<double>(count) / seconds);
  }
  return 0;
}
