#pragma once
// A moment as RFC 3339 writes it in UTC: 2026-04-10T07:59:59Z.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kavrin {

// Worked out on the calendar in 64 bits, not through time_t: the ARM build's time_t stops in
// January 2038, and certificates often run past it.
inline std::string rfc3339Utc(std::int64_t secondsSinceEpoch) {
  using namespace std::chrono;
  const sys_seconds at{seconds(secondsSinceEpoch)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace kavrin
