#include "relay/pool_dialer.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "relay/dial_errors.hpp"
#include "relay/name_lookup.hpp"
#include "relay/slot_table.hpp"

namespace kavrin {

namespace asio = boost::asio;
using boost::system::error_code;

poolDialer::poolDialer(const asio::any_io_executor& executor, slotState& slot) : executor_(executor), slot_(slot) {}

void poolDialer::start(const std::string& address, clock::time_point deadline, handler done) {
  deadline_ = deadline;
  done_ = std::move(done);
  std::optional<hostPort> split = splitHostPort(address);
  if (!split) return finish(asio::error::invalid_argument, tcp::socket(executor_));

  // A literal address needs no lookup; any other spelling that the resolver reads as an address is
  // refused, not guessed at.
  std::optional<unsigned short> port = portNumber(split->port);
  hostReading host = readHost(split->host);
  if (host.read == hostReading::ambiguous) return finish(dialError::ambiguousAddress, tcp::socket(executor_));
  if (host.read == hostReading::address && port) return race({tcp::endpoint(host.ip, *port)});

  // A late answer, after the session gave up, finds the dialer gone and is dropped.
  lookup_ = lookupName(executor_, slot_.lookups, slot_.number, std::string(split->host), std::string(split->port),
                       [weak = weak_from_this()](error_code ec, std::vector<tcp::endpoint> endpoints) {
                         if (auto self = weak.lock()) self->onLookup(ec, std::move(endpoints));
                       });
}

void poolDialer::cancel() { finish(asio::error::operation_aborted, tcp::socket(executor_)); }

void poolDialer::onLookup(error_code ec, std::vector<tcp::endpoint> endpoints) {
  if (finished_) return;
  if (ec) return finish(ec, tcp::socket(executor_));
  race(std::move(endpoints));
}

void poolDialer::race(std::vector<tcp::endpoint> endpoints) {
  // A pool address that comes back into one of our slots would chain sessions until descriptors
  // run out, on every slot.
  size_t ownSlots = std::erase_if(endpoints, [](const tcp::endpoint& endpoint) {
    return leadsIntoRelay(endpoint.address(), endpoint.port());
  });
  if (endpoints.empty()) {
    error_code why = ownSlots ? error_code(dialError::leadsIntoRelay) : error_code(asio::error::host_not_found);
    return finish(why, tcp::socket(executor_));
  }
  pending_ = std::move(endpoints);
  bool firstIsV6 = pending_.front().address().is_v6();
  bool mixed = std::any_of(pending_.begin(), pending_.end(),
                           [firstIsV6](const tcp::endpoint& endpoint) { return endpoint.address().is_v6() != firstIsV6; });
  startNext(lanes_[0].emplace(executor_));
  if (!mixed || finished_) return;
  familyRace_.emplace(executor_);
  familyRace_->expires_after(familyRaceDelay);
  familyRace_->async_wait([self = shared_from_this(), firstIsV6](error_code ec) {
    if (ec || self->finished_ || (self->lanes_[1] && self->lanes_[1]->busy)) return;
    auto other = std::find_if(self->pending_.begin(), self->pending_.end(), [firstIsV6](const tcp::endpoint& endpoint) {
      return endpoint.address().is_v6() != firstIsV6;
    });
    if (other == self->pending_.end()) return;
    tcp::endpoint endpoint = *other;
    self->pending_.erase(other);
    if (!self->lanes_[1]) self->lanes_[1].emplace(self->executor_);
    self->startAttempt(*self->lanes_[1], endpoint);
  });
}

void poolDialer::startNext(lane& runner) {
  if (pending_.empty()) {
    runner.busy = false;
    if (!(lanes_[0] && lanes_[0]->busy) && !(lanes_[1] && lanes_[1]->busy)) finish(lastError_, tcp::socket(executor_));
    return;
  }
  tcp::endpoint endpoint = pending_.front();
  pending_.erase(pending_.begin());
  startAttempt(runner, endpoint);
}

// Each attempt gets a fair part of what is left of the budget, shared with the addresses still to
// try; a refused address gives its time back at once.
void poolDialer::startAttempt(lane& runner, const tcp::endpoint& endpoint) {
  runner.busy = true;
  unsigned attempt = ++runner.attempt;
  error_code ec;
  runner.socket.close(ec);
  clock::duration left = deadline_ - clock::now();
  clock::duration share = std::max<clock::duration>(left / static_cast<long>(pending_.size() + 1), shortestAttempt);
  // The last address may take all that is left: the caller's budget ends it.
  if (share < left) {
    if (!runner.share) runner.share.emplace(executor_);
    runner.share->expires_after(share);
    runner.share->async_wait([self = shared_from_this(), &runner, attempt](error_code ec) {
      if (ec || self->finished_ || runner.attempt != attempt) return;
      self->abandon(runner, asio::error::timed_out);
    });
  }
  runner.socket.async_connect(endpoint, [self = shared_from_this(), &runner, attempt](error_code ec) {
    self->onConnect(runner, attempt, ec);
  });
}

// An attempt given up (its share ran out, or another won) is closed: its handler then finds its
// attempt number gone and does nothing.
void poolDialer::onConnect(lane& runner, unsigned attempt, error_code ec) {
  if (finished_ || runner.attempt != attempt) return;
  if (ec) return abandon(runner, ec);
  finish({}, std::move(runner.socket), true);
}

void poolDialer::abandon(lane& runner, error_code why) {
  lastError_ = why;
  ++runner.attempt;
  if (runner.share) runner.share->cancel();
  error_code ignored;
  runner.socket.close(ignored);
  startNext(runner);
}

// The first connection wins; every other attempt is closed. done runs from the loop, never from
// inside start() or cancel(), so the caller's state is settled first: at once when a completion
// handler got here, else posted.
void poolDialer::finish(error_code ec, tcp::socket socket, bool fromHandler) {
  if (finished_) return;
  finished_ = true;
  // A dial given up while its lookup runs: no kept answer is dialled for it later either.
  giveUpLookup(std::exchange(lookup_, nullptr));
  if (familyRace_) familyRace_->cancel();
  for (std::optional<lane>& runner : lanes_) {
    if (!runner) continue;
    ++runner->attempt;
    if (runner->share) runner->share->cancel();
    error_code ignored;
    runner->socket.close(ignored);
  }
  if (fromHandler) return handler(std::move(done_))(ec, std::move(socket));
  asio::post(executor_, [done = std::move(done_), ec, socket = std::move(socket)]() mutable { done(ec, std::move(socket)); });
}

}  // namespace kavrin
