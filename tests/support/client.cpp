/*
 * Gives tests a blocking TCP client with deadlines on its reads, and a small HTTP/1 reader built
 * on top of it. The constructor connects at once, and a failure shows only as connected() being
 * false, so callers check that before sending. Reads wait in poll until a deadline fixed at the
 * start of the call, and note an ended stream in a flag that the HTTP reader uses to stop early.
 * An HTTP exchange opens a fresh connection, sends the raw text and parses one response.
 */
#include "support/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fixed_values.hpp"

namespace kavrin::test {

// The host has to be a numeric address, since inet_pton looks up no names; a colon in it selects
// IPv6. The descriptor is stored only after connect succeeds, so every early return leaves fd_ at
// -1.
miner::miner(unsigned short port, const char* host) {
  bool v6 = std::strchr(host, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int ok;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &address.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (ok != 0) {
    ::close(fd);
    return;
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd_ = fd;
}

miner::~miner() { close(); }

// Resetting the descriptor makes a second call harmless, such as the destructor's after an
// explicit close.
void miner::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Half-closes the connection: the peer reads end of stream, while replies can still be received
// here.
void miner::shutdownSending() { ::shutdown(fd_, SHUT_WR); }

void miner::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to
    // a closed peer would raise SIGPIPE and end the test process instead of throwing.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }
}

std::string miner::receive(size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (out.size() < n) {
    // Each wait gets only what remains: if data comes after 1200 ms of a 5000 ms limit, the next
    // poll lasts at most 3800 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    // Capping the read at what is still wanted leaves later bytes in the socket for the next call.
    // For n = 100000, a full first chunk of 65536 leaves at most 34464 for the second.
    ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got <= 0) {
      ended_ = true;
      break;
    }
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

bool miner::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  // A zero timeout still looks once: "closed already?" is a question tests ask.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline is clamped to 0.
    int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) {
      // Data that arrives while waiting is read and thrown away, because the end of the stream
      // only shows once everything before it is consumed.
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        ended_ = true;
        return true;
      }
      continue;
    }
    if (left.count() <= 0) return false;
  }
}

std::optional<httpResponse> readHttpResponse(miner& connection, bool headRequest, std::chrono::milliseconds timeout) {
  std::string raw;
  size_t headerEnd;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((headerEnd = raw.find("\r\n\r\n")) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    // Reading one byte at a time stops exactly at the blank line, so no body byte is taken here.
    // An empty result on a live connection is just a quiet 200 ms, and the loop goes on until the
    // deadline.
    std::string more = connection.receive(1, 200ms);
    if (more.empty() && (!connection.connected() || connection.ended())) return std::nullopt;
    raw += more;
  }
  httpResponse response;
  size_t lineEnd = raw.find("\r\n");
  std::string statusLine = raw.substr(0, lineEnd);
  // Anything else first is a fault, such as the body of an earlier reply to HEAD.
  if (!statusLine.starts_with("HTTP/1.")) return std::nullopt;
  size_t space = statusLine.find(' ');
  if (space == std::string::npos) return std::nullopt;
  response.status = std::atoi(statusLine.c_str() + space + 1);
  size_t position = lineEnd + 2;
  // headerEnd is where the last header line ends, so stepping past its line break ends the loop.
  // With "HTTP/1.1 200 OK" and "A: b", position starts at 17, headerEnd is 21, and position then
  // becomes 23.
  while (position < headerEnd) {
    size_t end = raw.find("\r\n", position);
    std::string line = raw.substr(position, end - position);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // A repeated header keeps its last value.
    response.headers[name] = value;
    position = end + 2;
  }
  response.body = raw.substr(headerEnd + 4);
  size_t length = response.has("content-length") ? std::stoul(response.headers["content-length"]) : 0;
  // A reply to HEAD may state a length but carries no body, so waiting for one would use up the
  // whole timeout.
  if (headRequest) length = 0;
  // The body gets the full timeout afresh. If it is cut short, the response is still returned with
  // the bytes that came, so callers compare sizes themselves.
  if (response.body.size() < length) response.body += connection.receive(length - response.body.size(), timeout);
  return response;
}

std::optional<httpResponse> httpExchange(const std::string& request, const char* host) {
  miner connection(apiPort, host);
  if (!connection.connected()) return std::nullopt;
  connection.send(request);
  return readHttpResponse(connection, request.starts_with("HEAD "));
}

std::string getRequest(const std::string& target, const std::string& method, const std::string& version) {
  return method + " " + target + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace kavrin::test
