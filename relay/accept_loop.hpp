#pragma once
// The accept loop of one slot, on the network loop.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kavrin {

// Accepts miners on the slot's listener and starts a relay session for each. A transient failure
// (out of descriptors or memory, an aborted handshake) is logged and retried after a back-off;
// a closed or broken listener ends the loop and then onEnd runs.
void acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, unsigned slot,
                std::function<void()> onEnd = {});

// Waits out a passing accept failure before the next try: 5 ms, doubling to 1 s, back to 5 ms after
// a success. Retrying at once would spin while the descriptor table is full.
class acceptBackoff {
 public:
  explicit acceptBackoff(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  std::chrono::milliseconds delay() const { return delay_; }
  void reset() { delay_ = first; }

  template <class Retry>
  void wait(Retry retry) {
    timer_.expires_after(delay_);
    delay_ = std::min(delay_ * 2, longest);
    timer_.async_wait([retry = std::move(retry)](const boost::system::error_code&) { retry(); });
  }

 private:
  static constexpr std::chrono::milliseconds first{5};
  static constexpr std::chrono::milliseconds longest{1000};
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds delay_ = first;
};

// Whether an accept error leaves the listener usable.
bool isTransientAcceptError(const boost::system::error_code& ec);

}  // namespace kavrin
