#pragma once
// One line per event on standard error: "HH:MM:SS message", local time, written whole. Lines are
// handed to a log thread through a bounded buffer, so a reader of standard error that is slow or
// stopped costs the caller no more than the copy of its line.
#include <cstdint>
#include <string_view>

namespace kavrin {

void logLine(std::string_view message);

// printf-style, one line per event: an error's text or a flag ("true"/"false", flagText) as "%s".
void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines logged on this thread while one is alive are queued together when the outermost ends: the
// lines of one event cost one turn of the buffer's lock, each still whole and in order.
class logBatch {
 public:
  logBatch();
  ~logBatch();
  logBatch(const logBatch&) = delete;
  logBatch& operator=(const logBatch&) = delete;
};

// Waits until every line queued so far is written, or standard error has taken nothing for
// logExitPatience: called before the process exits.
void flushLog();

// Lines dropped since start because the buffer was full.
std::uint64_t logLinesDropped();

inline const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace kavrin
