#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "core/log_text.hpp"

namespace kavrin {

namespace {

constexpr size_t stampSize = 9;  // "HH:MM:SS "

// The stamp of the current second, per thread: the local time and its formatting cost more than
// the rest of a line, and a busy second logs many lines.
struct stampCache {
  std::time_t second = -1;
  char text[stampSize + 1];
};
thread_local stampCache stamp;

void putStamp(char* to) {
  std::time_t now = std::time(nullptr);
  if (now != stamp.second) {
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(stamp.text, sizeof stamp.text, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
    stamp.second = now;
  }
  std::memcpy(to, stamp.text, stampSize);
}

// Writes everything, waiting while a non-blocking standard error is full; bytes it cannot write
// at all (standard error closed) are given up.
void writeAll(const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd out{STDERR_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Whole lines on their way to standard error, in a ring the log thread empties. A line that finds
// no room is dropped whole; the next line that finds room, or the log thread once it has room,
// first says how many were dropped.
class lineQueue {
 public:
  lineQueue() : bytes_(new char[logBufferSize]) {
    std::thread([this] { writeLoop(); }).detach();
  }

  // lines: one or more whole lines, each ended by its line feed.
  void push(const char* lines, size_t size) {
    std::lock_guard lock(mutex_);
    while (size > 0) {
      const char* end = static_cast<const char*>(std::memchr(lines, '\n', size));
      size_t length = end ? static_cast<size_t>(end - lines) + 1 : size;
      if ((owed_ > 0 && !pushNoticeLocked()) || room() < length) {
        ++owed_;
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        copyIn(lines, length);
      }
      lines += length;
      size -= length;
    }
    if (idle_) wake_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = head_;
    std::uint64_t seen = tail_;
    auto done = [&] { return owed_ == 0 && tail_ >= std::max(target, noticeEnd_); };
    while (!done()) {
      if (!drained_.wait_for(lock, logExitPatience, [&] { return done() || tail_ != seen; })) return;
      seen = tail_;
    }
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  size_t room() const { return logBufferSize - static_cast<size_t>(head_ - tail_); }

  void copyIn(const char* p, size_t n) {
    size_t at = static_cast<size_t>(head_ % logBufferSize);
    size_t first = std::min(n, logBufferSize - at);
    std::memcpy(bytes_.get() + at, p, first);
    std::memcpy(bytes_.get(), p + first, n - first);
    head_ += n;
  }

  // Queues the line that says how many lines were dropped; false when it finds no room either.
  bool pushNoticeLocked() {
    char notice[128];
    putStamp(notice);
    int length = std::snprintf(notice + stampSize, sizeof notice - stampSize,
                               "Log: %llu lines dropped while standard error was not being read\n",
                               static_cast<unsigned long long>(owed_));
    size_t size = stampSize + static_cast<size_t>(length);
    if (room() < size) return false;
    copyIn(notice, size);
    owed_ = 0;
    noticeEnd_ = head_;
    return true;
  }

  // The log thread: the only one that waits on standard error.
  void writeLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (owed_ > 0) pushNoticeLocked();
      if (head_ == tail_) {
        idle_ = true;
        drained_.notify_all();
        wake_.wait(lock, [&] { return head_ != tail_ || owed_ > 0; });
        idle_ = false;
        continue;
      }
      size_t at = static_cast<size_t>(tail_ % logBufferSize);
      size_t n = std::min(static_cast<size_t>(head_ - tail_), logBufferSize - at);
      lock.unlock();
      // The bytes from tail_ to head_ are the log thread's until tail_ moves past them.
      writeAll(bytes_.get() + at, n);
      lock.lock();
      tail_ += n;
      drained_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::unique_ptr<char[]> bytes_;
  std::uint64_t head_ = 0;       // bytes queued since start
  std::uint64_t tail_ = 0;       // bytes written since start
  std::uint64_t owed_ = 0;       // lines dropped since the last notice
  std::uint64_t noticeEnd_ = 0;  // where the last notice ends
  bool idle_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// Made on first use and never destroyed: the log thread may still run while the process exits.
lineQueue& queue() {
  static lineQueue* lines = new lineQueue;
  return *lines;
}

// What a logBatch holds back on this thread: whole lines, in order.
struct heldLines {
  int depth = 0;
  size_t size = 0;
  char bytes[1024];
};
thread_local heldLines held;

void flushHeld() {
  if (held.size == 0) return;
  queue().push(held.bytes, held.size);
  held.size = 0;
}

void queueLine(const char* line, size_t size) {
  if (held.depth > 0 && size <= sizeof held.bytes) {
    if (held.size + size > sizeof held.bytes) flushHeld();
    std::memcpy(held.bytes + held.size, line, size);
    held.size += size;
    return;
  }
  flushHeld();
  queue().push(line, size);
}

// A line whose message needs escaping or is too long: a pool map, a request or a pool's error
// text can put a line feed or a terminal's control sequence in a message, and must not be able
// to forge a line of its own after it or change how the log reads.
void emitSlow(const char* line, size_t size) {
  std::string text(line, stampSize);
  std::string_view message(line + stampSize, size - stampSize);
  if (isPlainText(message)) {
    text.append(message);
  } else {
    escapeText(message, text);
  }
  if (text.size() + 1 > logLineLimit) {
    std::string kept = cutText(std::string_view(text).substr(stampSize), logLineLimit - stampSize - 1);
    text.resize(stampSize);
    text.append(kept);
  }
  text.push_back('\n');
  queueLine(text.data(), text.size());
}

// line holds the stamp and the message, with room for one more byte.
void emit(char* line, size_t size) {
  // The line feed that ends a message is the line's own; any other control character is escaped.
  if (size > stampSize && line[size - 1] == '\n') --size;
  if (size + 1 > logLineLimit || !isPlainText(std::string_view(line + stampSize, size - stampSize)))
    return emitSlow(line, size);
  line[size++] = '\n';
  queueLine(line, size);
}

}  // namespace

logBatch::logBatch() { ++held.depth; }

logBatch::~logBatch() {
  if (--held.depth == 0) flushHeld();
}

void flushLog() {
  flushHeld();
  queue().flush();
}

std::uint64_t logLinesDropped() { return queue().dropped(); }

void logLine(std::string_view message) {
  char small[stampSize + 256 + 1];
  if (message.size() + stampSize + 1 <= sizeof small) {
    putStamp(small);
    std::memcpy(small + stampSize, message.data(), message.size());
    return emit(small, stampSize + message.size());
  }
  std::string line(stampSize + message.size() + 1, '\0');
  putStamp(line.data());
  std::memcpy(line.data() + stampSize, message.data(), message.size());
  emit(line.data(), stampSize + message.size());
}

void logEvent(const char* format, ...) {
  // Formatted straight behind the stamp; a message too long for the stack goes through the heap.
  char small[stampSize + 256 + 1];
  // The last byte is the newline's: vsnprintf puts its terminating NUL there.
  const size_t room = sizeof small - stampSize - 1;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int length = std::vsnprintf(small + stampSize, room + 1, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) <= room) {
    va_end(again);
    putStamp(small);
    return emit(small, stampSize + static_cast<size_t>(length));
  }
  std::string big(length < 0 ? 0 : static_cast<size_t>(length) + 1, '\0');
  if (length > 0) std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  if (length < 0) return;
  big.pop_back();
  logLine(big);
}

}  // namespace kavrin
