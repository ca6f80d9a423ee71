#pragma once
// One relay session: a miner connection (client leg) joined to its slot's pool (upstream leg).
// Lives on the network loop; only close() may be called from another thread.
#include <array>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/slot_table.hpp"

namespace kavrin {

class relaySession : public clientConnection, public std::enable_shared_from_this<relaySession> {
 public:
  relaySession(boost::asio::ip::tcp::socket client, unsigned slot);
  void start();
  void close() override;

 private:
  using tcp = boost::asio::ip::tcp;
  using tlsStream = boost::asio::ssl::stream<tcp::socket>;
  static constexpr size_t copyBufferSize = 16 * 1024;

  tcp::socket& upstreamSocket() { return tls_ ? tls_->next_layer() : upstream_; }
  void dial();
  void connectTo(const tcp::resolver::results_type& endpoints);
  void onDialed(boost::system::error_code ec);
  void connectFailed(boost::system::error_code ec);
  void startCopying();
  template <class From, class To>
  void copy(From& from, To& to, char* buffer);
  void end();
  void teardown();

  tcp::socket client_;
  unsigned slot_;
  poolTarget target_;
  tcp::socket upstream_;
  std::optional<tlsStream> tls_;
  tcp::resolver resolver_;
  boost::asio::steady_timer dialTimer_;
  bool dialing_ = true;
  bool dialTimedOut_ = false;
  bool ended_ = false;
  bool tornDown_ = false;
  std::unique_ptr<std::array<char, 2 * copyBufferSize>> buffers_;
};

}  // namespace kavrin
