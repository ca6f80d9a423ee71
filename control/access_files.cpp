#include "control/access_files.hpp"

#include <boost/asio/post.hpp>

namespace kavrin {

void accessFiles::poll(const boost::asio::any_io_executor& loop, bool first) {
  accessPolicy reading = readAccessPolicy(paths_.accessToken, paths_.listedOrigins, read_ ? &lastRead_ : nullptr, fileStates_);
  bool changed = !read_ || reading != lastRead_;
  read_ = true;
  lastRead_ = reading;
  if (first) {
    current_ = std::move(reading);
    return;
  }
  // An idle network loop is woken only by a change.
  if (!changed) return;
  boost::asio::post(loop, [this, reading = std::move(reading)]() mutable { current_ = std::move(reading); });
}

}  // namespace kavrin
