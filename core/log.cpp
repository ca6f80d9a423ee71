#include "core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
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

namespace {

// The conversions the daemon's lines use (%s, %d, %u, %zu, %lld, %llu, %%), written without
// vsnprintf, which spends more on a line than everything else that goes into it. False at any
// other conversion, or when the text would not fit in room: the caller then formats the line with
// vsnprintf from its own copy of the arguments.
bool formatCommon(char* out, size_t room, size_t& length, const char* format, va_list args) {
  char* at = out;
  char* const end = out + room;
  auto put = [&](const char* text, size_t size) {
    if (size > static_cast<size_t>(end - at)) return false;
    std::memcpy(at, text, size);
    at += size;
    return true;
  };
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      const char* percent = std::strchr(f, '%');
      size_t run = percent ? static_cast<size_t>(percent - f) : std::strlen(f);
      if (!put(f, run)) return false;
      f += run - 1;
      continue;
    }
    char digits[24];
    std::to_chars_result number;
    switch (*++f) {
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text == nullptr) return false;
        if (!put(text, std::strlen(text))) return false;
        continue;
      }
      case '%':
        if (!put("%", 1)) return false;
        continue;
      case 'd': number = std::to_chars(digits, std::end(digits), va_arg(args, int)); break;
      case 'u': number = std::to_chars(digits, std::end(digits), va_arg(args, unsigned int)); break;
      case 'z':
        if (f[1] != 'u') return false;
        ++f;
        number = std::to_chars(digits, std::end(digits), va_arg(args, size_t));
        break;
      case 'l':
        if (f[1] != 'l' || (f[2] != 'd' && f[2] != 'u')) return false;
        f += 2;
        number = *f == 'd' ? std::to_chars(digits, std::end(digits), va_arg(args, long long))
                           : std::to_chars(digits, std::end(digits), va_arg(args, unsigned long long));
        break;
      default: return false;
    }
    if (!put(digits, static_cast<size_t>(number.ptr - digits))) return false;
  }
  length = static_cast<size_t>(at - out);
  return true;
}

}  // namespace

void logEvent(const char* format, ...) {
  // Formatted straight behind the stamp; a message too long for the stack goes through the heap.
  char small[stampSize + 256 + 1];
  const size_t room = sizeof small - stampSize - 1;  // the last byte is the newline's
  va_list args;
  va_start(args, format);
  va_list again, last;
  va_copy(again, args);
  va_copy(last, args);
  size_t common = 0;
  bool done = formatCommon(small + stampSize, room, common, format, args);
  va_end(args);
  int length = done ? static_cast<int>(common) : std::vsnprintf(small + stampSize, room, format, again);
  va_end(again);
  if (length < 0) {
    va_end(last);
    return;
  }
  if (done || static_cast<size_t>(length) < room) {
    va_end(last);
    putStamp(small);
    return emit(small, stampSize + static_cast<size_t>(length));
  }
  std::string big(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, last);
  va_end(last);
  big.pop_back();
  logLine(big);
}

}  // namespace kavrin
