#pragma once
// The dial budgets of one slot's sessions, kept on one timer. Network loop only.
//
// Every budget is as long as every other, so sessions run out in the order they began to dial: a
// list in that order and one timer, set for the oldest, serve them all. A dial that is done (the
// usual case, well inside its budget) only leaves the list; the timer, when it fires for a session
// that has gone, moves on to the oldest one left. A run of quick dials thus sets the timer about
// once a budget instead of once a dial; when a slot's last dial finished early, its timer fires once
// more for nothing, at that dial's budget, and is not set again.
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace kavrin {

class dialDeadlines : public std::enable_shared_from_this<dialDeadlines> {
 public:
  using clock = std::chrono::steady_clock;

  // What waits for its deadline: a session while it dials. Its owner takes it off the list before
  // it is destroyed.
  class entry {
   public:
    entry() = default;
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;

   protected:
    ~entry() = default;

   private:
    friend class dialDeadlines;
    // The deadline has come; the entry is off the list already.
    virtual void deadlineReached() = 0;

    bool listed_ = false;
    entry* older_ = nullptr;
    entry* newer_ = nullptr;
    clock::time_point deadline_;
  };

  explicit dialDeadlines(const boost::asio::any_io_executor& executor);

  // deadlineReached runs on the loop once deadline has passed, unless remove comes first.
  void add(entry& waiting, clock::time_point deadline);
  // Takes waiting off the list; nothing when it is not on it.
  void remove(entry& waiting);

 private:
  void setTimer(clock::time_point at);
  void expire();

  boost::asio::steady_timer timer_;
  bool timerSet_ = false;
  clock::time_point timerAt_;
  entry* oldest_ = nullptr;
  entry* newest_ = nullptr;
};

}  // namespace kavrin
