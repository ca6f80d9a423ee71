#include "poolconfig/pool_url.hpp"

#include <strings.h>

#include "core/fixed_values.hpp"
#include "core/host_port.hpp"
#include "poolconfig/documents.hpp"

namespace kavrin {

namespace {
constexpr std::string_view tlsScheme = "stratum+ssl://";
constexpr std::string_view tcpScheme = "stratum+tcp://";
constexpr std::string_view pinPrefix = "sha256=";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

poolTarget parseURL(std::string_view text) {
  poolTarget target;
  // The scheme is matched in lower case only. Text with neither prefix goes whole into the
  // address, without TLS.
  if (text.starts_with(tlsScheme)) {
    target.useTLS = true;
    text.remove_prefix(tlsScheme.size());
  } else if (text.starts_with(tcpScheme)) {
    text.remove_prefix(tcpScheme.size());
  }
  // No host or port ever holds a "#": it starts the fragment, as in any URL.
  size_t hash = text.find('#');
  target.address = std::string(text.substr(0, hash));
  if (hash != std::string_view::npos) target.pin = std::string(text.substr(hash + 1));
  return target;
}

bool isValidPoolAddress(std::string_view address) {
  for (char c : address) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  // The pool map stores texts as UTF-8: anything else would come back as U+FFFD, a different pool.
  if (!isValidUtf8(address)) return false;
  bool bracketed = address.starts_with('[');
  std::optional<hostPort> split = splitHostPort(address);
  if (!split || split->host.empty()) return false;
  if (bracketed && (split->host.find(':') == std::string_view::npos || !isIpLiteral(split->host))) return false;
  if (!bracketed && split->host.find_first_of("[]") != std::string_view::npos) return false;
  std::optional<unsigned short> port = split->port.size() <= 5 ? portNumber(split->port) : std::nullopt;
  return port && *port != 0;
}

bool withinPoolBounds(const poolTarget& target) {
  return target.address.size() <= maxPoolAddressLength && target.pin.size() <= maxPoolPinLength;
}

std::string realURL(const poolTarget& target) {
  std::string url = std::string(target.useTLS ? tlsScheme : tcpScheme) + target.address;
  if (!target.pin.empty()) url.append("#").append(target.pin);
  return url;
}

std::string proxyURL(unsigned slot) {
  return std::string(tcpScheme) + slotListenHost + ":" + std::to_string(slotBasePort + slot);
}

bool isOwnAddress(std::string_view address) { return address.starts_with(ownAddressPrefix); }

std::optional<certificateDigest> parsePin(std::string_view pin) {
  // The prefix in either case.
  if (pin.size() < pinPrefix.size() || ::strncasecmp(pin.data(), pinPrefix.data(), pinPrefix.size()) != 0)
    return std::nullopt;
  std::string_view hex = pin.substr(pinPrefix.size());
  certificateDigest digest{};
  // For 32 bytes the form with colons has 3 * 32 - 1 = 95 characters, the plain one 64. Refusing
  // every other length here keeps the indexing below inside hex.
  bool colons = hex.size() == 3 * digest.size() - 1;
  if (!colons && hex.size() != 2 * digest.size()) return std::nullopt;
  size_t step = colons ? 3 : 2;
  for (size_t i = 0; i < digest.size(); ++i) {
    int high = hexValue(hex[i * step]), low = hexValue(hex[i * step + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The last byte has no colon after it: for i = 31 the index would be 95, one past the end.
    if (colons && i + 1 < digest.size() && hex[i * step + 2] != ':') return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

std::string fingerprintText(const certificateDigest& digest) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : digest) {
    if (!text.empty()) text.push_back(':');
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

pinFault checkPin(const poolTarget& target) {
  if (target.pin.empty()) return pinFault::none;
  if (!parsePin(target.pin)) return pinFault::malformed;
  // Never relayed in plaintext when the user asked for a pinned certificate.
  if (!target.useTLS) return pinFault::needsTls;
  return pinFault::none;
}

const char* pinFaultText(pinFault fault) {
  switch (fault) {
    case pinFault::malformed: return "malformed certificate pin: expected #sha256= and 64 hex digits";
    case pinFault::needsTls: return "a certificate pin needs a stratum+ssl:// pool: not dialled in plaintext";
    case pinFault::none: break;
  }
  return "";
}

}  // namespace kavrin
