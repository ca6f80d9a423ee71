#pragma once
// One relay session: a miner connection (client leg) joined to its slot's pool (upstream leg).
// Lives on the network loop, like its slot, which it belongs to from its start to its end.
//
// Its life: dialling (the pool's address raced by a poolDialer, then the TLS handshake), relaying,
// ended; a dial whose budget runs out (on the slot's dialDeadlines) is cancelled and reports a
// time-out. Every way out (no target, a failed dial, either direction ending) is end(), which acts
// once. What a reader must keep in mind:
// - close() (a switch) closes the client socket and cancels the waits on the pool's. The session
//   then ends by itself: its waits are aborted or its next recv fails. A session still dialling
//   gives its dial up at once (the dialer cancelled, the pool's socket closed): the aborted
//   handler ends it, so it never leaves its slot's list inside close(), which runs while the slot
//   walks that list.
// - What a leg could not take yet is kept in its direction's `pending` and offered again, unchanged,
//   before anything else: the scratch buffer is shared, and OpenSSL wants a blocked SSL_write
//   retried with the same bytes.
// - OpenSSL keeps a pointer to tlsCheck_, so it is declared before tls_ and outlives it.
// - A read or write that reports ioState::done with 0 bytes was interrupted: it is simply tried again.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "relay/dial_deadlines.hpp"
#include "relay/pool_dialer.hpp"
#include "relay/slot_table.hpp"
#include "relay/tls_client.hpp"

namespace kavrin {

class relaySession : public slotSession,
                     private dialDeadlines::entry,
                     public std::enable_shared_from_this<relaySession> {
 public:
  // miner: the client's address, as the accept gave it; deadlines: the slot's dial budgets.
  relaySession(boost::asio::ip::tcp::socket client, const boost::asio::ip::tcp::endpoint& miner, slotState& slot,
               std::shared_ptr<dialDeadlines> deadlines);
  ~relaySession() override;
  // afterFirstByte: the slot is crowded, so the pool is dialled only once the miner has sent
  // something; a connection that never speaks then costs the pool nothing.
  void start(bool afterFirstByte = false);
  void close() override;
  std::optional<sessionReport> describe(bool detailed) override;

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

  enum class phase {
    awaitingMiner,  // a crowded slot's newcomer: no dial until the miner's first byte
    dialling,
    dialTimedOut,  // the budget ran out: what is under way is cancelled and reports a time-out
    dialAbandoned,  // a switch came first: what is under way is cancelled, and nothing is reported
    relaying,
    ended,  // both legs closed and the session gone from its slot; late handlers find nothing to do
  };

  void awaitFirstByte();
  void startDial();
  void dial();
  void deadlineReached() override;
  void onConnected(boost::system::error_code ec, tcp::socket socket);
  void startTls();
  void beginHandshake();
  void handshake();
  void onDialed(boost::system::error_code ec);
  void connectFailed(boost::system::error_code ec, const std::string& detail = {});
  void pump(direction& way);
  bool flushPending(direction& way);
  // Waits until side can be read (or written, when writable) and pumps way again.
  void awaitLeg(leg& side, bool writable, direction& way);
  void end();

  leg client_;
  slotState& slot_;
  poolTarget target_;
  tlsCheck tlsCheck_;
  leg upstream_;
  tlsConnection tls_;
  std::shared_ptr<poolDialer> dialer_;  // only while the pool is being dialled
  std::shared_ptr<dialDeadlines> deadlines_;
  // What the reports show of a session that relays.
  tcp::endpoint miner_;
  wallClock::time_point since_;
  std::uint64_t bytesToPool_ = 0;
  std::uint64_t bytesToMiner_ = 0;
  direction toUpstream_{&client_, &upstream_, &bytesToPool_};
  direction toClient_{&upstream_, &client_, &bytesToMiner_};
  phase phase_ = phase::dialling;
};

}  // namespace kavrin
