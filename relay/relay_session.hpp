#pragma once
// One relay session: a miner connection (client leg) joined to its slot's pool (upstream leg).
// Lives on the network loop; only close() may be called from another thread.
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/slot_table.hpp"
#include "relay/pool_dialer.hpp"
#include "relay/slot_stats.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

class relaySession : public clientConnection, public std::enable_shared_from_this<relaySession> {
 public:
  relaySession(boost::asio::ip::tcp::socket client, unsigned slot);
  void start();
  void close() override;

 private:
  using tcp = boost::asio::ip::tcp;

  // One side of the session; the upstream leg may speak TLS over its socket.
  struct leg {
    tcp::socket socket;
    SSL* tls = nullptr;
  };
  // Bytes read from one leg that the other leg could not take yet. Held only while a write is
  // blocked: an idle session keeps no buffer at all.
  struct direction {
    leg* from;
    leg* to;
    std::uint64_t* relayed;  // bytes written to `to`, for the reports
    std::unique_ptr<char[]> pending = nullptr;
    size_t pendingBegin = 0;
    size_t pendingEnd = 0;
  };

  void dial();
  void onConnected(boost::system::error_code ec, tcp::socket socket);
  void startTls();
  void handshake();
  void onDialed(boost::system::error_code ec);
  void connectFailed(boost::system::error_code ec);
  void pump(direction& way);
  bool flushPending(direction& way);
  void awaitLeg(leg& side, bool writable, direction& way);
  void end();
  void teardown();

  leg client_;
  unsigned slot_;
  poolTarget target_;
  tlsTarget tlsTarget_;
  leg upstream_;
  tlsConnection tls_;
  std::shared_ptr<poolDialer> dialer_;  // only while the pool is being dialled
  boost::asio::steady_timer dialTimer_;
  openSession report_;
  direction toUpstream_{&client_, &upstream_, &report_.bytesToPool};
  direction toClient_{&upstream_, &client_, &report_.bytesToMiner};
  bool dialing_ = true;
  bool dialTimedOut_ = false;
  bool ended_ = false;
  bool tornDown_ = false;
};

}  // namespace kavrin
