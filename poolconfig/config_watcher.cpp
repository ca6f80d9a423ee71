#include "poolconfig/config_watcher.hpp"

#include <array>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/slot_table.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_writer.hpp"

namespace kavrin {

namespace {

// Lives on the file thread.
class configWatcher : public std::enable_shared_from_this<configWatcher> {
 public:
  configWatcher(boost::asio::io_context& fileWork, filePaths paths) : timer_(fileWork), paths_(std::move(paths)) {}

  std::future<void> firstPoll() { return firstPoll_.get_future(); }

  void poll() {
    std::array<poolTarget, slotCount> targets = readPoolsFromConfig(paths_);
    bool changed = false;
    for (unsigned slot = 0; slot < slotCount; ++slot) {
      const poolTarget& target = targets[slot];
      // The TLS flag counts too: a switch to stratum+ssl:// must never go on relaying in plaintext.
      // An empty address is no change: the files cannot take a target away.
      if (target.address.empty() || target == lastSeen_[slot]) continue;
      logEvent("Slot %u target changed: %s (TLS=%s)", slot, target.address.c_str(), flagText(target.useTLS));
      setTarget(static_cast<int>(slot), target.address, target.useTLS, target.pin);
      lastSeen_[slot] = target;
      closeActiveConn(slot);
      changed = true;
    }
    if (changed) savePoolMap(paths_);
    if (!firstPollDone_) {
      firstPollDone_ = true;
      firstPoll_.set_value();
    }
    timer_.expires_after(pollInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->poll();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  filePaths paths_;
  // What the watcher itself last applied; changes made through the HTTP endpoint are not here.
  std::array<poolTarget, slotCount> lastSeen_;
  bool firstPollDone_ = false;
  std::promise<void> firstPoll_;
};

}  // namespace

std::future<void> watchConfig(boost::asio::io_context& fileWork, const filePaths& paths) {
  auto watcher = std::make_shared<configWatcher>(fileWork, paths);
  std::future<void> firstPoll = watcher->firstPoll();
  boost::asio::post(fileWork, [watcher] { watcher->poll(); });
  return firstPoll;
}

}  // namespace kavrin
