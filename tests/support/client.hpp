#pragma once
// Blocking test clients: a miner on a slot, and raw HTTP requests.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kavrin::test {

using namespace std::chrono_literals;

class miner {
 public:
  explicit miner(unsigned short port, const char* host = "127.0.0.1");
  ~miner();
  miner(const miner&) = delete;
  miner& operator=(const miner&) = delete;

  bool connected() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // True once a read has seen the end of the stream or an error.
  bool ended() const { return ended_; }
  void send(const std::string& bytes);
  // Reads exactly n bytes, or fewer if the connection ends or the time runs out.
  std::string receive(size_t n, std::chrono::milliseconds timeout = 5s);
  // True once the peer has closed (end of stream or reset) within the time.
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  void shutdownSending();
  void close();

 private:
  int fd_ = -1;
  bool ended_ = false;
};

struct httpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends the raw request text on a new connection (or the given one) and reads one response.
std::optional<httpResponse> readHttpResponse(miner& connection, bool headRequest = false,
                                             std::chrono::milliseconds timeout = 5s);
std::optional<httpResponse> httpExchange(const std::string& request, const char* host = "127.0.0.1");
std::string getRequest(const std::string& target, const std::string& method = "GET", const std::string& version = "1.1");

}  // namespace kavrin::test
