#include "control/set_access.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "poolconfig/pool_reader.hpp"

namespace kavrin {

namespace urls = boost::urls;

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerCase(text.substr(0, prefix.size())) == prefix;
}

// A host as it is compared: an IP literal in the address's own spelling, a name in lower case
// without its trailing dot. Empty when there is no host.
struct hostKey {
  std::string text;
  bool isAddress = false;
  bool operator==(const hostKey&) const = default;
};

hostKey keyOfHost(urls::host_type type, std::string_view host) {
  if (type == urls::host_type::ipv4 || type == urls::host_type::ipv6) {
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) return {address.to_string(), true};
  }
  std::string name = lowerCase(host);
  if (name.ends_with('.')) name.pop_back();
  return {name, false};
}

// The host of a Host header ("name:port", "1.2.3.4", "[v6]:port"); nullopt when it does not parse.
std::optional<hostKey> requestHost(std::string_view header) {
  auto authority = urls::parse_authority(urls::string_view(header.data(), header.size()));
  if (!authority || authority->has_userinfo()) return std::nullopt;
  auto host = authority->encoded_host();
  if (host.empty()) return std::nullopt;
  return keyOfHost(authority->host_type(), std::string_view(host.data(), host.size()));
}

// An origin or a page address as its site: scheme, host and port (the scheme's own when not given).
struct site {
  std::string scheme;
  hostKey host;
  unsigned port = 0;
  std::string text() const { return scheme + "://" + host.text + ":" + std::to_string(port); }
};

std::optional<site> siteOf(std::string_view address) {
  auto parsed = urls::parse_uri(urls::string_view(address.data(), address.size()));
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  site out;
  out.scheme = lowerCase(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  auto host = parsed->encoded_host();
  if (host.empty()) return std::nullopt;
  out.host = keyOfHost(parsed->host_type(), std::string_view(host.data(), host.size()));
  if (parsed->has_port()) {
    if (parsed->port().empty()) return std::nullopt;
    out.port = parsed->port_number();
    if (out.port == 0) return std::nullopt;
  } else if (out.scheme == "http") {
    out.port = 80;
  } else if (out.scheme == "https") {
    out.port = 443;
  } else {
    return std::nullopt;
  }
  return out;
}

// A listed entry: an origin ("http://dash.farm:8080") or a host name ("dash.farm").
bool isListedSite(const site& from, const accessPolicy& policy) {
  for (const std::string& entry : policy.listedOrigins) {
    if (entry.find("://") != std::string::npos) {
      std::optional<site> listed = siteOf(entry);
      if (listed && listed->text() == from.text()) return true;
    } else if (keyOfHost(urls::host_type::name, entry).text == from.host.text) {
      return true;
    }
  }
  return false;
}

bool isListedHost(const hostKey& host, const accessPolicy& policy) {
  for (const std::string& entry : policy.listedOrigins)
    if (entry.find("://") == std::string::npos && keyOfHost(urls::host_type::name, entry).text == host.text) return true;
  return false;
}

bool isDeviceName(const hostKey& host, const accessPolicy& policy) {
  return std::find(policy.deviceNames.begin(), policy.deviceNames.end(), host.text) != policy.deviceNames.end();
}

// The page a request comes from is the device (the same host as the request names) or listed.
bool pageMayAsk(std::string_view page, const std::optional<hostKey>& host, const accessPolicy& policy) {
  std::optional<site> from = siteOf(page);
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

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::optional<accessRefusal> checkSetAccess(const requestHeaders& headers, const accessPolicy& policy) {
  std::string from = headers.origin ? std::string(*headers.origin) : headers.referer ? std::string(*headers.referer) : "none";
  auto refuse = [&](unsigned status, std::string reason) { return accessRefusal{status, std::move(reason), from}; };

  std::optional<hostKey> host = headers.host ? requestHost(*headers.host) : std::nullopt;
  bool browser = (headers.userAgent && headers.userAgent->starts_with("Mozilla/")) || headers.anySecFetch;

  // A page on another host, whether it says so in Origin or only in Referer.
  if (headers.origin && !pageMayAsk(*headers.origin, host, policy))
    return refuse(403, "the request comes from a page of another site");
  if (headers.referer && !pageMayAsk(*headers.referer, host, policy))
    return refuse(403, "the request comes from a page of another site");
  // The browser's own word on where the request comes from: another site only when listed, a
  // sibling host of the same site only with an Origin that passed above.
  if (headers.secFetchSite) {
    std::string fetchSite = lowerCase(*headers.secFetchSite);
    std::optional<site> origin = headers.origin ? siteOf(*headers.origin) : std::nullopt;
    if ((fetchSite == "cross-site" && !(origin && isListedSite(*origin, policy))) || (fetchSite == "same-site" && !origin))
      return refuse(403, "the browser marks the request " + fetchSite);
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
  return pageMayAsk(*headers.origin, host, policy) && hostIsDevice(host, policy);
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
    bool usable = false;
    if (line.find("://") != std::string_view::npos) {
      auto parsed = urls::parse_uri(urls::string_view(line.data(), line.size()));
      usable = siteOf(line) && parsed->encoded_path().size() <= 1 && !parsed->has_query() && !parsed->has_userinfo();
    } else {
      auto host = requestHost(line);
      usable = host && line.find(':') == std::string_view::npos;
      if (!usable && line.starts_with('[')) usable = host.has_value();
    }
    if (usable) {
      entries.push_back(lowerCase(line));
    } else {
      dropped.emplace_back(line);
    }
  }
  return entries;
}

std::vector<std::string> deviceHostNames() {
  std::vector<std::string> names{"localhost"};
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return names;
  std::string name = keyOfHost(urls::host_type::name, buffer).text;
  names.push_back(name);
  if (name.ends_with(".local"))
    names.push_back(name.substr(0, name.size() - 6));
  else
    names.push_back(name + ".local");
  return names;
}

accessPolicy readAccessPolicy(const std::string& tokenPath, const std::string& originsPath, const accessPolicy* last,
                              fileStateLog& states) {
  accessPolicy policy;
  policy.deviceNames = deviceHostNames();

  std::string text;
  struct stat status {};
  if (::stat(tokenPath.c_str(), &status) != 0 && errno == ENOENT) {
    policy.token = tokenState::none;
  } else if (std::error_code ec = readWholeFile(tokenPath, text, smallFileLimit)) {
    // A token file that is there but cannot be read closes /set rather than opening it.
    policy.token = tokenState::refused;
    policy.tokenProblem = "it cannot be read (" + ec.message() + ")";
  } else if (status.st_mode & (S_IRGRP | S_IROTH)) {
    policy.token = tokenState::refused;
    policy.tokenProblem = "it is readable by group or others (chmod 600 it)";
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
