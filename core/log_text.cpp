#include "core/log_text.hpp"

#include <algorithm>

#include "core/fixed_values.hpp"

namespace kavrin {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of text (strict: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 if none starts there.
size_t sequenceLength(std::string_view text, char32_t& point) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                  : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  point = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return 0;
    point = (point << 6) | (byte(i) & 0x3f);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

bool isControlPoint(char32_t point) {
  return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == 0x2028 || point == 0x2029;
}

}  // namespace

std::string cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string mark = "...[cut, " + std::to_string(text.size()) + " bytes]";
  size_t keep = limit > mark.size() ? limit - mark.size() : 0;
  // A cut inside a character would leave a broken sequence for the escape to spell out.
  for (size_t back = 0; back < 3 && keep > 0 && isContinuation(static_cast<unsigned char>(text[keep])); ++back) --keep;
  return std::string(text.substr(0, keep)) + mark;
}

std::string outsideText(std::string_view text) { return cutText(text, logFieldLimit); }

bool isPlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f;
  });
}

void escapeText(std::string_view text, std::string& to) {
  static constexpr char hex[] = "0123456789abcdef";
  auto escapeByte = [&](unsigned char byte) {
    to.append("\\x").push_back(hex[byte >> 4]);
    to.push_back(hex[byte & 0xf]);
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t point = 0;
    size_t length = sequenceLength(text.substr(i), point);
    if (length == 0) {
      // Not UTF-8: this byte alone is spelt out, and decoding starts again at the next.
      escapeByte(static_cast<unsigned char>(text[i++]));
      continue;
    }
    if (isControlPoint(point)) {
      for (size_t k = 0; k < length; ++k) escapeByte(static_cast<unsigned char>(text[i + k]));
    } else {
      to.append(text.substr(i, length));
    }
    i += length;
  }
}

}  // namespace kavrin
