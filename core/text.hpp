#pragma once
// Small helpers for text read from files and requests.
#include <string_view>

namespace kavrin {

// text without the white space (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
inline std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace kavrin
