#pragma once
// The query string of a request, read as form-encoded text.
#include <optional>
#include <string>
#include <string_view>

namespace kavrin {

// The first value of the parameter name ("+" is a space, %XX decoded). A pair that does not decode,
// or holds a semicolon, is dropped; firstMalformed, if given, says whether the first pair named
// name was such a pair (a value that cannot be read is not a missing one).
std::optional<std::string> queryParameter(std::string_view rawQuery, std::string_view name, bool* firstMalformed = nullptr);

}  // namespace kavrin
