#pragma once
// One line per event on standard error: "HH:MM:SS message", local time, written whole.
#include <string_view>

namespace kavrin {

void logLine(std::string_view message);

// printf-style; "%v" of the message formats is written as "%s" with the error text or "true"/"false".
void logEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace kavrin
