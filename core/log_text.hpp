#pragma once
// What a log line may hold: text from outside cut to a bound, and every control character escaped.
#include <cstddef>
#include <string>
#include <string_view>

namespace kavrin {

// A field from a request or a file as a line carries it: at most logFieldLimit bytes, a longer one
// cut with a mark that gives its size ("...[cut, 8012 bytes]").
std::string outsideText(std::string_view text);

// text cut to at most limit bytes, the mark included, never inside a UTF-8 sequence.
std::string cutText(std::string_view text, size_t limit);

// Printable ASCII only: escapeText would leave it as it is.
bool isPlainText(std::string_view text);

// Appends text with each byte of a control character written as \xHH: C0, DEL, C1 (raw and as
// UTF-8), U+2028, U+2029 and every byte that is not part of valid UTF-8. Other UTF-8 stays as is.
void escapeText(std::string_view text, std::string& to);

}  // namespace kavrin
