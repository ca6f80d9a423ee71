#pragma once
// Opens the TCP connection to a pool: the name looked up off the loop, our own slot listeners never
// dialled, and a pool's addresses raced so that one that never answers cannot starve the others.
// Lives on the network loop.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/name_lookup.hpp"

namespace kavrin {

struct slotState;

class poolDialer : public std::enable_shared_from_this<poolDialer> {
 public:
  using tcp = boost::asio::ip::tcp;
  using clock = std::chrono::steady_clock;
  using handler = std::function<void(boost::system::error_code, tcp::socket)>;

  // slot is the one the dial is for: its name lookups serve the dial.
  poolDialer(const boost::asio::any_io_executor& executor, slotState& slot);

  // Dials address (host:port or [v6]:port); done runs once, on the loop, with the connected socket
  // (non-blocking) or the reason there is none. deadline is the caller's budget, which the caller
  // enforces with cancel(): the dialer only shares it out among a name's addresses.
  void start(const std::string& address, clock::time_point deadline, handler done);
  // Gives up: whatever is still under way stops, and done runs (posted to the loop) with
  // operation_aborted.
  void cancel();

 private:
  // One connection attempt at a time per lane; a second lane opens only to race the other family.
  // An IP literal needs one lane and no timer of its own: its one attempt has the whole budget.
  struct lane {
    explicit lane(const boost::asio::any_io_executor& executor) : socket(executor) {}
    tcp::socket socket;
    std::optional<boost::asio::steady_timer> share;  // this attempt's part of the budget, when less than all
    unsigned attempt = 0;                            // tells a live attempt's handlers from those of an abandoned one
    bool busy = false;
  };

  void onLookup(boost::system::error_code ec, std::vector<tcp::endpoint> endpoints);
  void race(std::vector<tcp::endpoint> endpoints);
  void startNext(lane& runner);
  void startAttempt(lane& runner, const tcp::endpoint& endpoint);
  void abandon(lane& runner, boost::system::error_code why);
  void onConnect(lane& runner, unsigned attempt, boost::system::error_code ec);
  void finish(boost::system::error_code ec, tcp::socket socket, bool fromHandler = false);

  boost::asio::any_io_executor executor_;
  slotState& slot_;
  clock::time_point deadline_;
  handler done_;
  std::vector<tcp::endpoint> pending_;  // addresses not tried yet, in the resolver's order
  std::optional<lane> lanes_[2];
  std::optional<boost::asio::steady_timer> familyRace_;
  std::shared_ptr<nameLookups::waiter> lookup_;  // this dial's place at its name's lookup, while it waits
  boost::system::error_code lastError_;
  bool finished_ = false;
};

}  // namespace kavrin
