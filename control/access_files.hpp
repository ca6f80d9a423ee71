#pragma once
// The token and origins files as /set's checks and /status see them. Read at each of the
// watcher's polls on the file thread, which keeps the last reading and each file's state so that
// a change is logged once; the network loop keeps the reading it was handed.
#include <boost/asio/any_io_executor.hpp>

#include "control/set_access.hpp"
#include "poolconfig/file_paths.hpp"
#include "core/files.hpp"

namespace kavrin {

class accessFiles {
 public:
  explicit accessFiles(filePaths paths) : paths_(std::move(paths)) {}

  // File thread. The first reading is put in place at once: it is made before the network loop
  // runs, which learns of it through the first poll's result. Each later one is posted to loop.
  void poll(const boost::asio::any_io_executor& loop, bool first);
  // Network loop.
  const accessPolicy& current() const { return current_; }

 private:
  const filePaths paths_;
  accessPolicy lastRead_;  // the file thread's
  fileStateLog fileStates_;  // the file thread's
  bool read_ = false;  // the file thread's
  accessPolicy current_;  // the network loop's
};

}  // namespace kavrin
