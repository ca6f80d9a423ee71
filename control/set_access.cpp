#include "control/set_access.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/log_text.hpp"
#include "core/files.hpp"
#include "core/fixed_values.hpp"

namespace kavrin {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == prefix;
}

// A host as it is compared: an IP address in its canonical spelling, a name in lower case without
// its trailing dot.
struct hostKey {
  std::string text;
  bool isAddress = false;
  bool operator==(const hostKey&) const = default;
};

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// A host read whole: "[v6]", an IPv4 address as four decimal numbers, or a DNS name. Anything else
// (a name that only begins like an address, escapes, a zone, userinfo) is no host at all, so no
// parser's leniency can make a name pass for the device's address.
std::optional<hostKey> strictHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    // Hex digits, colons and the dots of an embedded IPv4 only: a NUL would end what inet_pton sees.
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, inner.c_str(), &parsed) != 1) return std::nullopt;
    return hostKey{boost::asio::ip::make_address_v6(inner).to_string(), true};
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), isNameCharacter)) return std::nullopt;
  // Digits and dots only: an IPv4 address in the one spelling inet_pton takes, or nothing.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    std::string text(host);
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
    return hostKey{std::move(text), true};
  }
  std::string name = lowerCase(host);
  if (name.ends_with('.')) name.pop_back();
  if (name.empty() || name.starts_with('.')) return std::nullopt;
  return hostKey{std::move(name), false};
}

// A port written as 1 to 65535 in decimal, and nothing else.
std::optional<unsigned> strictPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  std::from_chars(text.data(), text.data() + text.size(), port);
  if (port == 0 || port > 65535) return std::nullopt;
  return port;
}

// "host" or "host:port", the whole text; port 0 when none is given.
struct authority {
  hostKey host;
  unsigned port = 0;
};

std::optional<authority> strictAuthority(std::string_view text) {
  size_t hostEnd = text.starts_with('[') ? text.find(']') : text.find(':');
  if (hostEnd == std::string_view::npos) hostEnd = text.size();
  else if (text.starts_with('[')) ++hostEnd;
  std::optional<hostKey> host = strictHost(text.substr(0, hostEnd));
  if (!host) return std::nullopt;
  std::string_view rest = text.substr(hostEnd);
  if (rest.empty()) return authority{std::move(*host), 0};
  if (!rest.starts_with(':')) return std::nullopt;
  std::optional<unsigned> port = strictPort(rest.substr(1));
  if (!port) return std::nullopt;
  return authority{std::move(*host), *port};
}

// The host of a Host header ("name:port", "1.2.3.4", "[v6]:port"); nullopt when it is not one.
std::optional<hostKey> requestHost(std::string_view header) {
  std::optional<authority> read = strictAuthority(header);
  if (!read) return std::nullopt;
  return std::move(read->host);
}

// An origin or a page address as its site: scheme, host and port (the scheme's own when not given).
struct site {
  std::string scheme;
  hostKey host;
  unsigned port = 0;
  std::string text() const { return scheme + "://" + host.text + ":" + std::to_string(port); }
};

// What may follow the authority: nothing for an Origin, which is scheme://host[:port] and no more;
// a path, query or fragment for a page's address (a Referer); a lone "/" for a listed origin.
enum class afterAuthority { nothing, page, slash };

std::optional<site> strictSite(std::string_view text, afterAuthority after) {
  size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, separator);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") != std::string_view::npos)
    return std::nullopt;
  std::string_view rest = text.substr(separator + 3);
  size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    bool allowed = after == afterAuthority::page || (after == afterAuthority::slash && tail == "/");
    if (!allowed) return std::nullopt;
    rest = rest.substr(0, end);
  }
  std::optional<authority> read = strictAuthority(rest);
  if (!read) return std::nullopt;
  site out{lowerCase(scheme), std::move(read->host), read->port};
  if (out.port == 0) {
    if (out.scheme == "http") out.port = 80;
    else if (out.scheme == "https") out.port = 443;
    else return std::nullopt;
  }
  return out;
}

// A listed entry: an origin ("http://dash.farm:8080") or a host ("dash.farm", "[fd00::1]").
bool isListedSite(const site& from, const accessPolicy& policy) {
  for (const std::string& entry : policy.listedOrigins) {
    if (entry.find("://") != std::string::npos) {
      std::optional<site> listed = strictSite(entry, afterAuthority::slash);
      if (listed && listed->text() == from.text()) return true;
    } else if (strictHost(entry) == from.host) {
      return true;
    }
  }
  return false;
}

bool isListedHost(const hostKey& host, const accessPolicy& policy) {
  for (const std::string& entry : policy.listedOrigins)
    if (entry.find("://") == std::string::npos && strictHost(entry) == host) return true;
  return false;
}

bool isDeviceName(const hostKey& host, const accessPolicy& policy) {
  return !host.isAddress && std::find(policy.deviceNames.begin(), policy.deviceNames.end(), host.text) != policy.deviceNames.end();
}

// The page a request comes from is the device (the same host as the request names) or listed.
bool pageMayAsk(std::string_view page, afterAuthority after, const std::optional<hostKey>& host,
                const accessPolicy& policy) {
  std::optional<site> from = strictSite(page, after);
  if (!from) return false;
  if (isListedSite(*from, policy)) return true;
  return host && from->host == *host;
}

// The request's Host is the device: an address, one of its own names, or a listed name.
bool hostIsDevice(const std::optional<hostKey>& host, const accessPolicy& policy) {
  if (!host) return false;
  return host->isAddress || isDeviceName(*host, policy) || isListedHost(*host, policy);
}

bool sameDigest(std::string_view a, std::string_view b) {
  unsigned char left[SHA256_DIGEST_LENGTH], right[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), left);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), right);
  return CRYPTO_memcmp(left, right, sizeof left) == 0;
}


// The system's host name, with and without ".local", and "localhost".
std::vector<std::string> deviceHostNames() {
  std::vector<std::string> names{"localhost"};
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return names;
  std::string name = lowerCase(buffer);
  if (name.ends_with('.')) name.pop_back();
  names.push_back(name);
  if (name.ends_with(".local"))
    names.push_back(name.substr(0, name.size() - 6));
  else
    names.push_back(name + ".local");
  return names;
}

}  // namespace

std::optional<accessRefusal> checkSetAccess(const requestHeaders& headers, const accessPolicy& policy) {
  std::string from = headers.origin ? std::string(*headers.origin) : headers.referer ? std::string(*headers.referer) : "none";
  auto refuse = [&](unsigned status, std::string reason) { return accessRefusal{status, std::move(reason), from}; };

  std::optional<hostKey> host = headers.host ? requestHost(*headers.host) : std::nullopt;
  bool browser = (headers.userAgent && headers.userAgent->starts_with("Mozilla/")) || headers.anySecFetch;

  // A page on another host, whether it says so in Origin or only in Referer.
  if (headers.origin && !pageMayAsk(*headers.origin, afterAuthority::nothing, host, policy))
    return refuse(403, "the request comes from a page of another site");
  if (headers.referer && !pageMayAsk(*headers.referer, afterAuthority::page, host, policy))
    return refuse(403, "the request comes from a page of another site");
  // The browser's own word on where the request comes from: another site only when listed. (A
  // browser request without an Origin is refused below whatever it says.)
  if (headers.secFetchSite && lowerCase(*headers.secFetchSite) == "cross-site") {
    std::optional<site> origin = headers.origin ? strictSite(*headers.origin, afterAuthority::nothing) : std::nullopt;
    if (!(origin && isListedSite(*origin, policy))) return refuse(403, "the browser marks the request cross-site");
  }
  if (browser) {
    // Navigations, images and no-cors fetches carry no Origin: a browser must show the device's page.
    if (!headers.origin) return refuse(403, "a browser request without an Origin naming the device");
    // A name that is not the device's but leads to it: a page's own request after DNS rebinding.
    if (!hostIsDevice(host, policy)) return refuse(403, "the Host names neither the device nor a listed name");
  }

  if (policy.token == tokenState::refused) return refuse(503, "the token file is refused: " + policy.tokenProblem);
  if (policy.token == tokenState::required) {
    std::string_view given;
    if (headers.authorization && startsWithNoCase(*headers.authorization, "bearer ")) {
      given = trimmed(headers.authorization->substr(7));
    }
    if (!sameDigest(given, policy.tokenValue)) return refuse(401, "missing or wrong token");
  }
  return std::nullopt;
}

bool preflightAllowed(const requestHeaders& headers, const accessPolicy& policy) {
  if (!headers.origin) return false;
  std::optional<hostKey> host = headers.host ? requestHost(*headers.host) : std::nullopt;
  return pageMayAsk(*headers.origin, afterAuthority::nothing, host, policy) && hostIsDevice(host, policy);
}

std::optional<std::string> parseTokenFile(std::string_view text, std::string& problem) {
  std::string_view token = trimmed(text);
  if (token.find_first_of("\r\n") != std::string_view::npos) {
    problem = "it holds more than one line";
    return std::nullopt;
  }
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      problem = "it holds a space, a control character or a byte outside ASCII";
      return std::nullopt;
    }
  }
  if (token.size() < 16) {
    problem = "the token is shorter than 16 characters";
    return std::nullopt;
  }
  return std::string(token);
}

std::vector<std::string> parseOriginsFile(std::string_view text, std::vector<std::string>& dropped) {
  std::vector<std::string> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    bool usable = line.find("://") != std::string_view::npos ? strictSite(line, afterAuthority::slash).has_value()
                                                              : strictHost(line).has_value();
    if (usable) {
      entries.push_back(lowerCase(line));
    } else {
      dropped.emplace_back(line);
    }
  }
  return entries;
}


accessPolicy readAccessPolicy(const std::string& tokenPath, const std::string& originsPath, const accessPolicy* last,
                              fileStateLog& states) {
  accessPolicy policy;
  policy.deviceNames = deviceHostNames();

  std::string text;
  struct stat status {};
  // Only nothing at all at the path means no token: whatever else stands there (a dangling link, a
  // directory, a file of another user) closes /set until it is fixed, rather than opening it.
  if (::lstat(tokenPath.c_str(), &status) != 0 && errno == ENOENT) {
    policy.token = tokenState::none;
  } else if (std::error_code ec = readWholeFile(tokenPath, text, smallFileLimit, &status)) {
    policy.token = tokenState::refused;
    policy.tokenProblem = "it cannot be read (" + ec.message() + ")";
  } else if (status.st_uid != ::geteuid()) {
    // As ssh asks of keys: another user could change it, or has a copy of it.
    policy.token = tokenState::refused;
    policy.tokenProblem = "it belongs to uid " + std::to_string(status.st_uid) + ", not to the daemon's user (uid " +
                          std::to_string(::geteuid()) + ")";
  } else if (status.st_mode & (S_IRGRP | S_IROTH)) {
    policy.token = tokenState::refused;
    policy.tokenProblem = "it is readable by group or others (chmod 600 it)";
  } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    policy.token = tokenState::refused;
    policy.tokenProblem = "it is writable by group or others (chmod 600 it)";
  } else if (std::optional<std::string> token = parseTokenFile(text, policy.tokenProblem)) {
    policy.token = tokenState::required;
    policy.tokenValue = std::move(*token);
  } else {
    policy.token = tokenState::refused;
  }

  std::vector<std::string> dropped;
  std::error_code originsRead = readWholeFile(originsPath, text, smallFileLimit);
  states.note(originsPath, originsRead);
  if (!originsRead) policy.listedOrigins = parseOriginsFile(text, dropped);

  bool tokenChanged = !last ? policy.token != tokenState::none
                            : last->token != policy.token || last->tokenProblem != policy.tokenProblem ||
                                  (policy.token == tokenState::required && !sameDigest(last->tokenValue, policy.tokenValue));
  if (tokenChanged) {
    if (policy.token == tokenState::required)
      logEvent("HTTP API: /set requires the token of %s", tokenPath.c_str());
    else if (policy.token == tokenState::refused)
      logEvent("HTTP API: token file %s refused: %s; /set answers 503 until it is fixed", tokenPath.c_str(),
               outsideText(policy.tokenProblem).c_str());
    else
      logEvent("HTTP API: no token file at %s; /set needs no token", tokenPath.c_str());
  }
  if (last ? last->listedOrigins != policy.listedOrigins : !policy.listedOrigins.empty() || !dropped.empty()) {
    std::string listed;
    for (const std::string& entry : policy.listedOrigins) listed += (listed.empty() ? "" : " ") + outsideText(entry);
    logEvent("HTTP API: listed origins of %s: %s", originsPath.c_str(), listed.empty() ? "none" : listed.c_str());
    for (const std::string& entry : dropped) logEvent("HTTP API: %s: not an origin or host name: %s", originsPath.c_str(), outsideText(entry).c_str());
  }
  return policy;
}

}  // namespace kavrin
