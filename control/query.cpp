#include "control/query.hpp"

#include <boost/url/pct_string_view.hpp>

namespace kavrin {

namespace urls = boost::urls;

namespace {

std::optional<std::string> decodeFormText(std::string_view text) {
  auto encoded = urls::make_pct_string_view(urls::string_view(text.data(), text.size()));
  if (!encoded) return std::nullopt;
  urls::encoding_opts options;
  options.space_as_plus = true;
  return encoded->decode(options);
}

}  // namespace

std::optional<std::string> queryParameter(std::string_view rawQuery, std::string_view name, bool* firstMalformed) {
  bool seen = false;
  if (firstMalformed) *firstMalformed = false;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    size_t equals = pair.find('=');
    std::string_view rawKey = pair.substr(0, equals);
    std::string_view rawValue = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    if (pair.empty() || rawKey.find(';') != std::string_view::npos) continue;
    std::optional<std::string> key = decodeFormText(rawKey);
    if (!key || *key != name) continue;
    // A pair holding a semicolon is dropped, not split there as an older form encoding would: the
    // dashboard's requests are read as it expects, and a ';' never turns one parameter into two.
    std::optional<std::string> value =
        rawValue.find(';') == std::string_view::npos ? decodeFormText(rawValue) : std::nullopt;
    if (!seen && firstMalformed) *firstMalformed = !value;
    seen = true;
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace kavrin
