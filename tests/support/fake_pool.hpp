#pragma once
// A pool for the daemon to relay to, on a thread of its own: plain TCP or TLS, echoing by default.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace kavrin::test {

enum class poolBehaviour {
  echo,          // sends back every byte it receives
  upperEcho,     // echoes with letters in upper case, so relayed bytes show which pool answered
  silent,        // accepts, reads and discards, never answers (and never speaks TLS)
  resetOnData,   // resets the connection (RST) as soon as bytes arrive
  burstThenEnd,  // answers the first bytes with burstSize bytes (burstByte(i)), then ends the stream
                 // (a TLS close_notify right behind the last record)
};

// Not a whole number of the relay's 64 KiB reads, so that its last read of the burst is a short one.
inline constexpr size_t burstSize = (4 << 20) + 3;
inline char burstByte(size_t i) { return static_cast<char>('a' + i % 23); }

struct tlsIdentity {
  std::string certificateFile;  // chain, leaf first
  std::string keyFile;
  bool onlyTls11 = false;       // a pool stuck on TLS 1.1
  std::string tls13Suites;      // the only TLS 1.3 cipher suites the pool accepts; empty: OpenSSL's
};

class fakePool {
 public:
  // Listens on address (an IPv4 or IPv6 literal) and the given port, by default an ephemeral one.
  explicit fakePool(poolBehaviour behaviour = poolBehaviour::echo, std::string address = "127.0.0.1",
                    const tlsIdentity* tls = nullptr, unsigned short port = 0);
  ~fakePool();

  unsigned short port() const { return port_; }
  // Closes every connection the pool holds.
  void dropConnections();
  // TLS handshakes completed, and how many of them resumed an earlier session.
  int handshakes() const { return handshakes_; }
  int resumedHandshakes() const { return resumed_; }
  // Connections accepted, TLS or not.
  int accepted() const { return accepted_; }
  // Connections open now, and the most that were open at once.
  int open() const { return open_; }
  int peakOpen() const { return peakOpen_; }
  // The server name (SNI) each completed handshake carried, in order; empty where none was sent.
  std::vector<std::string> serverNames() const;
  // The cipher of the latest completed handshake, as the pool's side names it.
  std::string negotiatedCipher() const;

 private:
  struct connection;
  void acceptNext();

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  poolBehaviour behaviour_;
  unsigned short port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> peakOpen_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> serverNames_;
  std::string negotiatedCipher_;
  std::vector<std::weak_ptr<connection>> connections_;
  std::thread thread_;
};

}  // namespace kavrin::test
