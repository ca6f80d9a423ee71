#include "poolconfig/config_watcher.hpp"

#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_writer.hpp"

namespace kavrin {

namespace asio = boost::asio;
using targets = std::array<poolTarget, slotCount>;

namespace {

// The targets that changed at one poll; the others are nullopt.
using changes = std::array<std::optional<poolTarget>, slotCount>;

void logChange(unsigned slot, const poolTarget& target) {
  logEvent("Slot %u target changed: %s (TLS=%s)", slot, outsideText(target.address).c_str(), flagText(target.useTLS));
}

// On the network loop: switches each changed slot (the switches of one poll are written together).
void applyChanges(const changes& changed, slotSwitch& switches) {
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    // The files may have been read before a /set's write: the switch stands, and the next poll
    // reads what it wrote.
    if (!changed[slot] || switches.answerUnwritten(slot)) continue;
    // What the slot already has, a /set read back from the copy it wrote: no line, no second drop
    // of the miner who just reconnected, no write.
    if (*changed[slot] == switches.currentTarget(slot)) continue;
    logChange(slot, *changed[slot]);
    switches.switchTo(slot, *changed[slot]);
  }
}

// Lives on the file thread.
class configWatcher : public std::enable_shared_from_this<configWatcher> {
 public:
  configWatcher(asio::io_context& fileWork, asio::any_io_executor network, slotSwitch& switches, filePaths paths,
                std::function<void(bool)> alsoEachPoll)
      : timer_(fileWork), network_(std::move(network)), switches_(switches), paths_(std::move(paths)),
        alsoEachPoll_(std::move(alsoEachPoll)) {}

  std::future<targets> firstPoll() { return firstPoll_.get_future(); }

  void poll() {
    if (alsoEachPoll_) alsoEachPoll_(!firstPollDone_);
    targets read = readPoolsFromConfig(paths_, &fileStates_);
    changes changed;
    bool anyChange = false;
    for (unsigned slot = 0; slot < slotCount; ++slot) {
      const poolTarget& target = read[slot];
      // The TLS flag counts too: a switch to stratum+ssl:// must never go on relaying in plaintext.
      // An empty address is no change: the files cannot take a target away.
      if (target.address.empty() || target == lastSeen_[slot]) continue;
      lastSeen_[slot] = target;
      changed[slot] = target;
      anyChange = true;
    }
    if (!firstPollDone_) {
      // No slot has a target or a session yet: what was read is what the slots will have.
      firstPollDone_ = true;
      for (unsigned slot = 0; slot < slotCount; ++slot) {
        if (changed[slot]) logChange(slot, read[slot]);
      }
      if (anyChange) savePoolMap(read, paths_);
      firstPoll_.set_value(read);
    } else if (anyChange) {
      asio::post(network_, [changed, &switches = switches_] { applyChanges(changed, switches); });
    }
    timer_.expires_after(pollInterval);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->poll();
    });
  }

 private:
  asio::steady_timer timer_;
  asio::any_io_executor network_;
  slotSwitch& switches_;  // the network loop's: used only in work posted there
  const filePaths paths_;
  std::function<void(bool)> alsoEachPoll_;
  // What the watcher last read for each slot: applied, held off by a /set not yet written, or
  // found to be what the slot already had (a /set read back).
  targets lastSeen_;
  fileStateLog fileStates_;
  bool firstPollDone_ = false;
  std::promise<targets> firstPoll_;
};

}  // namespace

std::future<targets> watchConfig(asio::io_context& fileWork, asio::any_io_executor network, slotSwitch& switches,
                                 const filePaths& paths, std::function<void(bool)> alsoEachPoll) {
  auto watcher = std::make_shared<configWatcher>(fileWork, std::move(network), switches, paths, std::move(alsoEachPoll));
  std::future<targets> firstPoll = watcher->firstPoll();
  asio::post(fileWork, [watcher] { watcher->poll(); });
  return firstPoll;
}

}  // namespace kavrin
