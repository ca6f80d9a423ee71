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

// Waits out a passing accept failure before the next try: 5 ms, doubling to 1 s. Retrying at once
// would spin while the descriptor table is full. Only a second without failures brings the wait
// back to 5 ms: a starved process accepts a connection now and then and loses it at once, and such
// a success says nothing about the next accept.
class acceptBackoff {
 public:
  explicit acceptBackoff(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Schedules retry and returns how long it waits.
  template <class Retry>
  std::chrono::milliseconds wait(Retry retry) {
    auto now = clock::now();
    if (now - lastRetry_ > longest) next_ = first;
    std::chrono::milliseconds delay = next_;
    next_ = std::min(next_ * 2, longest);
    lastRetry_ = now + delay;
    timer_.expires_after(delay);
    timer_.async_wait([retry = std::move(retry)](const boost::system::error_code&) { retry(); });
    return delay;
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds first{5};
  static constexpr std::chrono::milliseconds longest{1000};
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds next_ = first;
  clock::time_point lastRetry_;
};

// Whether an accept error leaves the listener usable.
bool isTransientAcceptError(const boost::system::error_code& ec);

}  // namespace kavrin
