// What the fuzz targets expect, worked out here from the rules rather than with the daemon's own
// helpers: a fault in a helper that both the code and its check call could never show. Only
// Boost.JSON's parse tree and the C library's numeric address parsers are shared.
#pragma once

#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"

namespace kavrin::model {

namespace json = boost::json;

// A pool URL: "stratum+ssl://" is tried first, then "stratum+tcp://", compared byte for byte;
// anything else is all address, without TLS. A "#" ends the address: what follows is the pin.
inline poolTarget url(std::string_view text) {
  poolTarget target{std::string(text), false, ""};
  for (auto [scheme, tls] : {std::pair{std::string_view("stratum+ssl://"), true}, {"stratum+tcp://", false}}) {
    if (text.size() >= scheme.size() && std::memcmp(text.data(), scheme.data(), scheme.size()) == 0) {
      target = {std::string(text.substr(scheme.size())), tls, ""};
      break;
    }
  }
  for (size_t i = 0; i < target.address.size(); ++i) {
    if (target.address[i] != '#') continue;
    target.pin = target.address.substr(i + 1);
    target.address.resize(i);
    break;
  }
  return target;
}

inline std::string written(const poolTarget& target) {
  return (target.useTLS ? "stratum+ssl://" : "stratum+tcp://") + target.address + (target.pin.empty() ? "" : "#" + target.pin);
}

// A pin that can be honoured: TLS, and "sha256=" (any case) with 32 bytes in hex, either as 64
// digits or as pairs with a colon between each.
inline bool usablePin(const poolTarget& target) {
  if (target.pin.empty()) return true;
  if (!target.useTLS || target.pin.size() < 7 || ::strncasecmp(target.pin.c_str(), "sha256=", 7) != 0) return false;
  std::string_view hex = std::string_view(target.pin).substr(7);
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (hex.size() == 64) {
    for (char c : hex)
      if (!isHex(c)) return false;
    return true;
  }
  if (hex.size() != 95) return false;
  for (size_t i = 0; i < hex.size(); ++i)
    if (i % 3 == 2 ? hex[i] != ':' : !isHex(hex[i])) return false;
  return true;
}

// An IPv4 address that the C library's lenient parser reads but its strict one does not (octal,
// hex, fewer parts): such a host is never accepted as a target.
inline bool ambiguousIPv4(std::string_view address) {
  if (address.starts_with('[')) return false;
  std::string host(address.substr(0, address.rfind(':')));
  in_addr v4{};
  return ::inet_aton(host.c_str(), &v4) == 1 && ::inet_pton(AF_INET, host.c_str(), &v4) != 1;
}

// "127.0.0.1:333" and anything that starts with it.
inline bool ownPrefix(std::string_view address) { return address.substr(0, 13) == "127.0.0.1:333"; }

// The length of a well-formed UTF-8 sequence at text[i] (the Unicode standard's table of them),
// or 0.
inline size_t utf8Sequence(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u; };
  auto in = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
  unsigned b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return in(b1, 0xA0, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return in(b1, 0x80, 0x9F) && in(b2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return in(b1, 0x90, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  if (in(b0, 0xF1, 0xF3)) return in(b1, 0x80, 0xBF) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return in(b1, 0x80, 0x8F) && in(b2, 0x80, 0xBF) && in(b3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// A decoded text as the daemon keeps it: every byte that starts no well-formed sequence is U+FFFD.
inline std::string utf8Cleaned(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8Sequence(text, i);
    out.append(length ? text.substr(i, length) : std::string_view("\xEF\xBF\xBD"));
    i += length ? length : 1;
  }
  return out;
}

// Member names: the same letters, upper or lower case alike (ASCII only).
inline bool named(std::string_view key, std::string_view name) {
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0 &&
         key.find('\0') == std::string_view::npos;
}

// The document's top-level object, null counting as an empty one; nothing for any other value or
// for text that is not JSON or nests deeper than the daemon parses (a fuzz input is far below its
// memory budget).
inline std::optional<json::object> document(std::string_view text) {
  json::parse_options options;
  options.max_depth = kavrin::documentMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
  if (ec || !(value.is_object() || value.is_null())) return std::nullopt;
  return value.is_null() ? json::object() : value.get_object();
}

// A decoded document: what it yields, and whether every known member had its type.
template <class Content>
struct decoded {
  Content content{};
  bool ok = true;
};

// A text member: a string is taken, null leaves the text as it was, anything else is a type error.
inline void text(const json::value& value, std::string& out, bool& ok) {
  if (value.is_string())
    out = utf8Cleaned(std::string_view(value.get_string().data(), value.get_string().size()));
  else if (!value.is_null())
    ok = false;
}

struct entry {
  std::string proxy, real;
};

inline void entryMembers(const json::object& object, entry& out, bool& ok) {
  for (const auto& member : object) {
    std::string_view key(member.key().data(), member.key().size());
    if (named(key, "proxy")) text(member.value(), out.proxy, ok);
    if (named(key, "real")) text(member.value(), out.real, ok);
  }
}

using slots = std::array<std::optional<entry>, 3>;

// {"pools": [entry or null, ...]}: a later "pools" member replaces an earlier one whole.
inline std::optional<decoded<slots>> poolMap(std::string_view textOfFile) {
  std::optional<json::object> top = document(textOfFile);
  if (!top) return std::nullopt;
  decoded<slots> result;
  for (const auto& member : *top) {
    if (!named(std::string_view(member.key().data(), member.key().size()), "pools")) continue;
    result.content = {};
    if (member.value().is_null()) continue;
    if (!member.value().is_array()) {
      result.ok = false;
      continue;
    }
    const json::array& elements = member.value().get_array();
    for (size_t slot = 0; slot < 3 && slot < elements.size(); ++slot) {
      if (elements[slot].is_null()) continue;
      if (!elements[slot].is_object()) {
        result.ok = false;
        continue;
      }
      result.content[slot].emplace();
      entryMembers(elements[slot].get_object(), *result.content[slot], result.ok);
    }
  }
  return result;
}

inline std::optional<decoded<entry>> singleEntry(std::string_view textOfFile) {
  std::optional<json::object> top = document(textOfFile);
  if (!top) return std::nullopt;
  decoded<entry> result;
  entryMembers(*top, result.content, result.ok);
  return result;
}

// The miner configuration's pool URLs, in order; "user" and "pass" are only type-checked.
inline std::optional<decoded<std::vector<std::string>>> minerUrls(std::string_view textOfFile) {
  std::optional<json::object> top = document(textOfFile);
  if (!top) return std::nullopt;
  decoded<std::vector<std::string>> result;
  for (const auto& member : *top) {
    if (!named(std::string_view(member.key().data(), member.key().size()), "pools")) continue;
    result.content.clear();
    if (member.value().is_null()) continue;
    if (!member.value().is_array()) {
      result.ok = false;
      continue;
    }
    for (const json::value& element : member.value().get_array()) {
      std::string& url = result.content.emplace_back();
      if (element.is_null()) continue;
      if (!element.is_object()) {
        result.ok = false;
        continue;
      }
      for (const auto& field : element.get_object()) {
        std::string_view key(field.key().data(), field.key().size());
        if (named(key, "url")) text(field.value(), url, result.ok);
        if ((named(key, "user") || named(key, "pass")) && !field.value().is_string() && !field.value().is_null())
          result.ok = false;
      }
    }
  }
  return result;
}

// Whether a connection to this address text would reach one of the relay's slots, as the C
// library reads it: "localhost", or an address the numeric parsers take (127.1, 2130706433,
// 0177.0.0.1, [::ffff:127.0.0.1], ...) in 127.0.0.0/8 or 0.0.0.0, on port 33300 to 33302.
inline bool reachesSlot(std::string_view address) {
  std::string host, port;
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) return false;
  auto slotPort = [](unsigned long number) { return number >= 33300 && number <= 33302; };
  auto intoRelay = [](in_addr_t networkOrder) {
    in_addr_t ip = ntohl(networkOrder);
    return ip >> 24 == 127 || ip == 0;
  };
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool slot = false;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
    for (addrinfo* at = found; at; at = at->ai_next) {
      if (at->ai_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(at->ai_addr);
        slot |= slotPort(ntohs(v4->sin_port)) && intoRelay(v4->sin_addr.s_addr);
      } else if (at->ai_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(at->ai_addr);
        in_addr_t mapped;
        std::memcpy(&mapped, v6->sin6_addr.s6_addr + 12, 4);
        slot |= slotPort(ntohs(v6->sin6_port)) && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && intoRelay(mapped);
      }
    }
    ::freeaddrinfo(found);
  }
  // The older parser takes a few more spellings of an IPv4 address than getaddrinfo does.
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  bool numericPort = !port.empty() && *end == '\0';
  in_addr v4{};
  if (numericPort && slotPort(number) && !address.starts_with('[') && ::inet_aton(host.c_str(), &v4) == 1)
    slot |= intoRelay(v4.s_addr);
  if (numericPort && slotPort(number) && (::strcasecmp(host.c_str(), "localhost") == 0 || ::strcasecmp(host.c_str(), "localhost.") == 0))
    slot = true;
  return slot;
}

// An address the relay can dial: host:port or [IPv6]:port, no spaces or control bytes, a port of
// 1 to 65535 in at most five digits.
inline bool dialable(std::string_view address) {
  for (char c : address)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  std::string_view host, port;
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    size_t colon = address.find(':');
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  }
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number >= 1 && number <= 65535;
}

}  // namespace kavrin::model
