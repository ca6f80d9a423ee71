#pragma once
// `openssl s_server` as a pool: a TLS implementation none of us wrote, driven through its standard
// input as at its console. A typed line goes to the client; "k", "K" and "r" on a line of their own
// send a key update, a key update that asks for one back, and a renegotiation request. Its output
// shows what it received and, with -msg, every TLS message either way.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/fake_pool.hpp"

namespace kavrin::test {

using namespace std::chrono_literals;

class opensslServer {
 public:
  // Listens on 127.0.0.1:port with identity; arguments are added to the command (e.g. -tls1_3).
  // Its output goes to a file in directory.
  opensslServer(const std::string& directory, unsigned short port, const tlsIdentity& identity,
                const std::vector<std::string>& arguments);
  ~opensslServer();
  opensslServer(const opensslServer&) = delete;
  opensslServer& operator=(const opensslServer&) = delete;

  // Types one line at the console.
  void type(const std::string& line);
  // Waits until the output holds text at or after offset from; returns the offset just past it,
  // or std::string::npos when it did not come in time.
  size_t waitFor(const std::string& text, size_t from = 0, std::chrono::milliseconds timeout = 10s);
  std::string output() const;

 private:
  std::string outputFile_;
  pid_t pid_ = -1;
  int console_ = -1;
};

}  // namespace kavrin::test
