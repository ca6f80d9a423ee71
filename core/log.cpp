#include "core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace kavrin {

namespace {

std::mutex logMutex;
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

// One write per call under a lock, so lines of the network loop and the file thread never mix.
void writeOut(const char* p, size_t left) {
  std::lock_guard lock(logMutex);
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  writeOut(held.bytes, held.size);
  held.size = 0;
}

bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

void emit(char* line, size_t size);

// A message's control characters written as \xHH: a pool map, a request or a pool's error text can
// put a line feed in a message, and must not be able to forge a line of its own after it.
void emitEscaped(const char* line, size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escaped(line, stampSize);
  for (size_t i = stampSize; i < size; ++i) {
    char c = line[i];
    if (!isControl(c)) {
      escaped.push_back(c);
      continue;
    }
    auto byte = static_cast<unsigned char>(c);
    escaped.append("\\x").push_back(hex[byte >> 4]);
    escaped.push_back(hex[byte & 0xf]);
  }
  escaped.push_back('\0');
  emit(escaped.data(), escaped.size() - 1);
}

// line holds the stamp and the message, with room for one more byte.
void emit(char* line, size_t size) {
  // The line feed that ends a message is the line's own; any other control character is escaped.
  size_t body = size > stampSize && line[size - 1] == '\n' ? size - 1 : size;
  if (std::any_of(line + stampSize, line + body, isControl)) return emitEscaped(line, body);
  if (line[size - 1] != '\n') line[size++] = '\n';
  if (held.depth > 0) {
    if (held.size + size > sizeof held.bytes) flushHeld();
    if (size <= sizeof held.bytes) {
      std::memcpy(held.bytes + held.size, line, size);
      held.size += size;
      return;
    }
  }
  writeOut(line, size);
}

}  // namespace

logBatch::logBatch() { ++held.depth; }

logBatch::~logBatch() {
  if (--held.depth == 0) flushHeld();
}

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
