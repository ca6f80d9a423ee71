#pragma once
// What a full slot does to take a new connection, said once when a burst begins and then as counts
// at most once a second while it goes on: a crowd of connections costs a few log lines, not one each.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/slot_table.hpp"

namespace kavrin {

// One per slot, on the network loop.
class slotCrowd : public std::enable_shared_from_this<slotCrowd> {
 public:
  slotCrowd(const boost::asio::any_io_executor& loop, unsigned slot) : timer_(loop), slot_(slot) {}
  // Takes what makeRoom did for one new connection.
  void note(roomOutcome outcome);

 private:
  void tick();

  boost::asio::steady_timer timer_;
  unsigned slot_;
  bool burst_ = false;  // a line was said within the last second, or counts wait for the next one
  std::uint64_t closed_ = 0;
  std::uint64_t turnedAway_ = 0;
};

}  // namespace kavrin
