/*
 * Keeps waiting dials in a linked list sorted by deadline and serves them from one timer. add arms
 * the timer only when none is set or the new deadline comes sooner, remove leaves it running, and
 * expire takes off what is due and arms it for the oldest left.
 */
#include "relay/dial_deadlines.hpp"

namespace kavrin {

dialDeadlines::dialDeadlines(const boost::asio::any_io_executor& executor) : timer_(executor) {}

void dialDeadlines::add(entry& waiting, clock::time_point deadline) {
  // An entry added again moves to its new place instead of being linked twice.
  remove(waiting);
  waiting.deadline_ = deadline;
  waiting.listed_ = true;
  // Budgets are all one length, so a new deadline goes last; the order is kept whatever comes.
  entry* before = newest_;
  while (before && before->deadline_ > deadline) before = before->older_;
  waiting.older_ = before;
  waiting.newer_ = before ? before->newer_ : oldest_;
  (waiting.newer_ ? waiting.newer_->older_ : newest_) = &waiting;
  (before ? before->newer_ : oldest_) = &waiting;
  if (!timerSet_ || deadline < timerAt_) setTimer(oldest_->deadline_);
}

void dialDeadlines::remove(entry& waiting) {
  if (!waiting.listed_) return;
  (waiting.older_ ? waiting.older_->newer_ : oldest_) = waiting.newer_;
  (waiting.newer_ ? waiting.newer_->older_ : newest_) = waiting.older_;
  waiting.older_ = waiting.newer_ = nullptr;
  waiting.listed_ = false;
}

void dialDeadlines::setTimer(clock::time_point at) {
  timerSet_ = true;
  timerAt_ = at;
  // Moving the expiry cancels a pending wait, whose handler then gets an error and does nothing.
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->expire();
  });
}

void dialDeadlines::expire() {
  timerSet_ = false;
  clock::time_point now = clock::now();
  while (oldest_ && oldest_->deadline_ <= now) {
    entry& due = *oldest_;
    remove(due);
    due.deadlineReached();
  }
  // deadlineReached may have called add and so armed the timer already.
  if (oldest_ && !timerSet_) setTimer(oldest_->deadline_);
}

}  // namespace kavrin
