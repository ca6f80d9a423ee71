#include "poolconfig/documents.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kavrin {

namespace json = boost::json;

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the byte there does not start one.
size_t validUtf8Length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t left = text.size() - i;
  auto continuation = [&](size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < left && byte(i + k) >= low && byte(i + k) <= high;
  };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0, length; i < text.size(); i += length)
    if ((length = validUtf8Length(text, i)) == 0) return false;
  return true;
}

namespace {

// Invalid UTF-8 in a decoded text becomes U+FFFD, one per byte, as the texts are always handled
// as UTF-8 afterwards.
void replaceInvalidUtf8(std::string& text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return;
  std::string clean = text.substr(0, i);
  while (i < text.size()) {
    size_t length = validUtf8Length(text, i);
    if (length == 0) {
      clean.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  text = std::move(clean);
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The one decoding helper of the three records: it walks an object's members in document order and
// hands each member whose name is one of `names` (any letter case) to onField with its index.
template <size_t N, class OnField>
void forEachKnownMember(const json::object& object, const std::array<std::string_view, N>& names, OnField&& onField) {
  for (const auto& member : object) {
    for (size_t i = 0; i < N; ++i) {
      if (sameNameIgnoringCase(member.key(), names[i])) {
        onField(i, member.value());
        break;
      }
    }
  }
}

// A text member: null leaves it as it is, any other non-text value is a type error.
void decodeText(const json::value& value, std::string& out, bool& ok) {
  if (value.is_string()) {
    out.assign(value.get_string().data(), value.get_string().size());
    replaceInvalidUtf8(out);
  } else if (!value.is_null()) {
    ok = false;
  }
}

// Parses a whole document. Top-level null decodes to nothing; any other non-object is a type error.
std::optional<json::value> parseDocument(std::string_view text) {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec) return std::nullopt;
  return value;
}

void decodeEntryObject(const json::object& object, poolEntry& entry, bool& ok) {
  static constexpr std::array<std::string_view, 2> names{"proxy", "real"};
  forEachKnownMember(object, names, [&](size_t field, const json::value& value) {
    decodeText(value, field == 0 ? entry.Proxy : entry.Real, ok);
  });
}

template <class DecodeObject>
bool decodeDocument(std::string_view text, DecodeObject&& decodeObject) {
  auto document = parseDocument(text);
  if (!document) return false;
  if (document->is_null()) return true;
  if (!document->is_object()) return false;
  bool ok = true;
  decodeObject(document->get_object(), ok);
  return ok;
}

}  // namespace

bool decodePoolEntry(std::string_view text, poolEntry& entry) {
  return decodeDocument(text, [&](const json::object& object, bool& ok) { decodeEntryObject(object, entry, ok); });
}

bool decodePoolMap(std::string_view text, multiPoolMap& map) {
  static constexpr std::array<std::string_view, 1> names{"pools"};
  return decodeDocument(text, [&](const json::object& object, bool& ok) {
    forEachKnownMember(object, names, [&](size_t, const json::value& value) {
      if (value.is_null()) {
        map.Pools = {};
        return;
      }
      if (!value.is_array()) {
        ok = false;
        return;
      }
      const json::array& pools = value.get_array();
      for (size_t slot = 0; slot < slotCount; ++slot) {
        std::optional<poolEntry>& entry = map.Pools[slot];
        entry.reset();
        if (slot >= pools.size() || pools[slot].is_null()) continue;
        if (!pools[slot].is_object()) {
          ok = false;
          continue;
        }
        entry.emplace();
        decodeEntryObject(pools[slot].get_object(), *entry, ok);
      }
    });
  });
}

bool decodeMinerConfig(std::string_view text, cgminerConfig& config) {
  static constexpr std::array<std::string_view, 1> names{"pools"};
  static constexpr std::array<std::string_view, 3> poolNames{"url", "user", "pass"};
  return decodeDocument(text, [&](const json::object& object, bool& ok) {
    forEachKnownMember(object, names, [&](size_t, const json::value& value) {
      config.Pools.clear();
      if (value.is_null()) return;
      if (!value.is_array()) {
        ok = false;
        return;
      }
      for (const json::value& element : value.get_array()) {
        cgminerPool& pool = config.Pools.emplace_back();
        if (element.is_null()) continue;
        if (!element.is_object()) {
          ok = false;
          continue;
        }
        forEachKnownMember(element.get_object(), poolNames, [&](size_t field, const json::value& member) {
          std::string secret;
          decodeText(member, field == 0 ? pool.URL : secret, ok);
        });
      }
    });
  });
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = validUtf8Length(text, i);
      if (length == 0) {
        out.append("\\ufffd");
        i += 1;
      } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript.
        out.append(static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Control characters, and the HTML-sensitive <, > and &, as \u00XX.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string encodePoolMap(const multiPoolMap& map) {
  std::string out = "{\"pools\":[";
  for (size_t slot = 0; slot < slotCount; ++slot) {
    if (slot > 0) out.push_back(',');
    const auto& entry = map.Pools[slot];
    if (!entry) {
      out.append("null");
      continue;
    }
    out.append("{\"proxy\":");
    appendJsonString(out, entry->Proxy);
    out.append(",\"real\":");
    appendJsonString(out, entry->Real);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

}  // namespace kavrin
