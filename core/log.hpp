#pragma once
// One line per event on standard error: "HH:MM:SS message", local time, written whole.
#include <string_view>

namespace kavrin {

void logLine(std::string_view message);

// printf-style; "%v" of the message formats is written as "%s" with the error text or "true"/"false".
void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines logged on this thread while one is alive go out in one write when the outermost ends: the
// lines of one event cost one system call, each still whole and in order.
class logBatch {
 public:
  logBatch();
  ~logBatch();
  logBatch(const logBatch&) = delete;
  logBatch& operator=(const logBatch&) = delete;
};

inline const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace kavrin
