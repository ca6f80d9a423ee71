#include "poolconfig/documents.hpp"

#include <memory>
#include <new>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/null_resource.hpp>
#include <boost/json/parser.hpp>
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

// Invalid UTF-8 in a decoded text becomes U+FFFD, one per byte: the texts are logged and written
// back into the pool map, whose readers (the dashboard among them) take UTF-8 only.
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

// Member names match without regard to letter case ("Pools", "REAL"), as the files' other writers
// expect: the dashboard and the device's other programs, which may replace the pool map between
// polls, and the mining software, whose configuration this is.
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

// A text member, or null; anything else is a type error.
bool holdsText(const json::value& value) { return value.is_string() || value.is_null(); }

// A text member: a string is stored, null leaves out as it is; false for a value of any other type.
bool decodeText(const json::value& value, std::string& out) {
  if (!value.is_string()) return value.is_null();
  out.assign(value.get_string().data(), value.get_string().size());
  replaceInvalidUtf8(out);
  return true;
}

// Parses text into a fixed arena and hands its top-level object (a top-level null reads as an empty
// one) to decode while the arena lives. The parser's own stack of values comes from the arena too,
// so no text, however it is made, costs more than documentParseBudget (plus a stack of
// documentMaxDepth levels). False, with why set for a file that is unusable, when the text is not
// JSON, holds another value, nests too deep or needs more memory.
template <class Decode>
bool withDocument(std::string_view text, std::error_code* why, Decode decode) {
  // Left untouched where a document does not reach: a small file costs only the pages it fills.
  std::unique_ptr<unsigned char[]> arena(new (std::nothrow) unsigned char[documentParseBudget]);
  if (!arena) {
    if (why) *why = documentError::overBudget;
    return false;
  }
  json::monotonic_resource resource(arena.get(), documentParseBudget, json::get_null_resource());
  json::storage_ptr storage(&resource);
  json::parse_options options;
  options.max_depth = documentMaxDepth;
  options.allow_invalid_utf8 = true;
  std::error_code outcome;
  bool decoded = false;
  try {
    json::parser parser(storage, options);
    parser.reset(storage);
    boost::system::error_code ec;
    parser.write(json::string_view(text.data(), text.size()), ec);
    if (ec == json::error::too_deep) {
      outcome = documentError::tooDeep;
    } else if (!ec) {
      json::value value = parser.release();
      if (value.is_null()) decoded = decode(json::object(storage));
      else if (value.is_object()) decoded = decode(value.get_object());
    }
  } catch (const std::bad_alloc&) {
    // The arena's end: the null resource refuses the allocation past it.
    outcome = documentError::overBudget;
    decoded = false;
  }
  if (why) *why = outcome;
  return decoded;
}

bool decodeEntryObject(const json::object& object, poolEntry& entry) {
  bool ok = true;
  for (const auto& member : object) {
    if (sameNameIgnoringCase(member.key(), "proxy")) {
      if (!decodeText(member.value(), entry.Proxy)) ok = false;
    } else if (sameNameIgnoringCase(member.key(), "real")) {
      if (!decodeText(member.value(), entry.Real)) ok = false;
    }
  }
  return ok;
}

// "pools" of the pool map: element k describes slot k, missing elements and null leave slots
// empty, elements past the last slot are ignored.
bool decodeSlotEntries(const json::value& value, std::array<std::optional<poolEntry>, slotCount>& pools) {
  if (value.is_null()) {
    pools = {};
    return true;
  }
  if (!value.is_array()) return false;
  const json::array& elements = value.get_array();
  bool ok = true;
  for (size_t slot = 0; slot < slotCount; ++slot) {
    std::optional<poolEntry>& entry = pools[slot];
    entry.reset();
    if (slot >= elements.size() || elements[slot].is_null()) continue;
    if (!elements[slot].is_object()) {
      ok = false;
      continue;
    }
    entry.emplace();
    if (!decodeEntryObject(elements[slot].get_object(), *entry)) ok = false;
  }
  return ok;
}

// "user" and "pass" are only type-checked: they are the miner's secrets.
bool decodeMinerPool(const json::object& object, cgminerPool& pool) {
  bool ok = true;
  for (const auto& member : object) {
    if (sameNameIgnoringCase(member.key(), "url")) {
      if (!decodeText(member.value(), pool.URL)) ok = false;
    } else if (sameNameIgnoringCase(member.key(), "user") || sameNameIgnoringCase(member.key(), "pass")) {
      if (!holdsText(member.value())) ok = false;
    }
  }
  return ok;
}

bool decodeMinerPools(const json::value& value, std::vector<cgminerPool>& pools) {
  pools.clear();
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  bool ok = true;
  for (const json::value& element : value.get_array()) {
    cgminerPool& pool = pools.emplace_back();
    if (element.is_null()) continue;
    if (!element.is_object()) {
      ok = false;
      continue;
    }
    if (!decodeMinerPool(element.get_object(), pool)) ok = false;
  }
  return ok;
}

// A document whose one known top-level member is "pools": each such member goes to decodePools.
template <class DecodePools>
bool decodePoolsDocument(std::string_view text, std::error_code* why, DecodePools decodePools) {
  return withDocument(text, why, [&](const json::object& document) {
    bool ok = true;
    for (const auto& member : document)
      if (sameNameIgnoringCase(member.key(), "pools") && !decodePools(member.value())) ok = false;
    return ok;
  });
}

class documentErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "document"; }
  std::string message(int value) const override {
    if (static_cast<documentError>(value) == documentError::tooDeep)
      return "nests deeper than " + std::to_string(documentMaxDepth) + " levels";
    return "needs more than " + std::to_string(documentParseBudget) + " bytes of memory to parse";
  }
};

}  // namespace

std::error_code make_error_code(documentError error) {
  static const documentErrorCategory category;
  return {static_cast<int>(error), category};
}

bool decodePoolEntry(std::string_view text, poolEntry& entry, std::error_code* why) {
  return withDocument(text, why, [&](const json::object& document) { return decodeEntryObject(document, entry); });
}

bool decodePoolMap(std::string_view text, multiPoolMap& map, std::error_code* why) {
  return decodePoolsDocument(text, why, [&](const json::value& pools) { return decodeSlotEntries(pools, map.Pools); });
}

bool decodeMinerConfig(std::string_view text, cgminerConfig& config, std::error_code* why) {
  return decodePoolsDocument(text, why,
                             [&](const json::value& pools) { return decodeMinerPools(pools, config.Pools); });
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t length = validUtf8Length(text, i);
      if (length == 0) {
        // JSON text is UTF-8: bytes that are not go out as U+FFFD, so the dashboard's JSON reader
        // never meets them.
        out.append("\\ufffd");
        i += 1;
      } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript: escaped, the text is safe for the dashboard's
        // scripts to embed.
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
        // Control characters as \u00XX, and <, > and & too: the dashboard reads the copy in its web
        // directory, and escaped these cannot open or close markup in a page that embeds the text.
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
