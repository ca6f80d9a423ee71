#pragma once
// Everything this process writes to standard error while a capture runs: the log of daemon code
// that a unit test calls directly.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "core/log.hpp"

namespace kavrin::test {

class stderrCapture {
 public:
  stderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // Lines still with the log thread belong to what came before.
    flushLog();
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~stderrCapture() {
    restore();
    std::fclose(file_);
  }
  stderrCapture(const stderrCapture&) = delete;
  stderrCapture& operator=(const stderrCapture&) = delete;

  // Ends the capture and returns what was written.
  std::string finish() {
    restore();
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    flushLog();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

}  // namespace kavrin::test
