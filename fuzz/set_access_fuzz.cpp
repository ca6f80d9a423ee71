// Who may switch a slot, over every header the checks read and the token. Whatever comes in, a
// request that is let through (and a preflight that is allowed) must hold up under a reading of
// its own, written here with regular expressions: an Origin is scheme://host[:port] and nothing
// else, a Referer that and then a path, a host is an address only when the whole of it is one,
// and a page may ask only when its host is the request's Host or listed. A lenient parse in the
// daemon shows up here as a request let through that this reading refuses.
//
// Input: lines, in order Host, Origin, Referer, User-Agent, Sec-Fetch-Site, Authorization; an
// empty or missing line is an absent header. The first byte picks the token state and whether any
// Sec-Fetch-* header is present.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "control/set_access.hpp"

using namespace kavrin;

namespace {

constexpr std::string_view token = "fuzz-token-0123456789";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

struct oracleHost {
  std::string key;
  bool address;
  bool operator==(const oracleHost&) const = default;
};

std::optional<oracleHost> hostOf(const std::string& text) {
  static const std::regex v6(R"(^\[([0-9A-Fa-f:.]+)\]$)");
  static const std::regex v4(R"(^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$)");
  static const std::regex name(R"(^[A-Za-z0-9_-][A-Za-z0-9_.-]*$)");
  static const std::regex numeric(R"(^[0-9.]*$)");
  std::smatch match;
  if (std::regex_match(text, match, v6)) {
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, match[1].str().c_str(), bytes) != 1) return std::nullopt;
    inet_ntop(AF_INET6, bytes, canonical, sizeof canonical);
    return oracleHost{canonical, true};
  }
  if (std::regex_match(text, v4)) return oracleHost{text, true};
  if (std::regex_match(text, numeric) || !std::regex_match(text, name)) return std::nullopt;
  std::string key = lower(text);
  if (key.back() == '.') key.pop_back();
  if (key.empty()) return std::nullopt;
  return oracleHost{key, false};
}

struct oracleAuthority {
  oracleHost host;
  unsigned port;  // 0: none given
};

std::optional<oracleAuthority> authorityOf(const std::string& text) {
  static const std::regex form(R"(^(\[[^\]]*\]|[^:\[\]]*)(:([0-9]{1,5}))?$)");
  std::smatch match;
  if (!std::regex_match(text, match, form)) return std::nullopt;
  std::optional<oracleHost> host = hostOf(match[1].str());
  if (!host) return std::nullopt;
  unsigned port = 0;
  if (match[2].matched) {
    port = static_cast<unsigned>(std::stoul(match[3].str()));
    if (port == 0 || port > 65535) return std::nullopt;
  }
  return oracleAuthority{*host, port};
}

struct oracleSite {
  std::string scheme;
  oracleHost host;
  unsigned port;
  bool operator==(const oracleSite&) const = default;
};

// tail: the regular expression of what may follow the authority.
std::optional<oracleSite> siteOf(const std::string& text, const char* tail) {
  std::regex form(std::string(R"(^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#]*))") + tail + "$");
  std::smatch match;
  if (!std::regex_match(text, match, form)) return std::nullopt;
  std::optional<oracleAuthority> authority = authorityOf(match[2].str());
  if (!authority) return std::nullopt;
  std::string scheme = lower(match[1].str());
  unsigned port = authority->port;
  if (port == 0) port = scheme == "http" ? 80 : scheme == "https" ? 443 : 0;
  if (port == 0) return std::nullopt;
  return oracleSite{scheme, authority->host, port};
}

const std::vector<std::string> listed = {"http://dash.farm:8080", "farm-miner.lan", "[fd00::5]", "192.168.77.5"};
const std::vector<std::string> deviceNames = {"localhost", "miner-01", "miner-01.local"};

bool listedSite(const oracleSite& site) {
  for (const std::string& entry : listed) {
    if (entry.find("://") != std::string::npos) {
      if (siteOf(entry, "") == site) return true;
    } else if (hostOf(entry) == site.host) {
      return true;
    }
  }
  return false;
}

bool hostIsDevice(const std::optional<oracleHost>& host) {
  if (!host) return false;
  if (host->address) return true;
  if (std::find(deviceNames.begin(), deviceNames.end(), host->key) != deviceNames.end()) return true;
  for (const std::string& entry : listed)
    if (entry.find("://") == std::string::npos && hostOf(entry) == host) return true;
  return false;
}

bool pageMayAsk(const std::optional<std::string>& page, const char* tail, const std::optional<oracleHost>& host) {
  std::optional<oracleSite> site = siteOf(*page, tail);
  return site && (listedSite(*site) || (host && site->host == *host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::optional<std::string>> fields(6);
  for (size_t field = 0; field < fields.size() && !input.empty(); ++field) {
    size_t end = input.find('\n');
    std::string_view value = input.substr(0, end);
    if (!value.empty()) fields[field] = std::string(value);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    // The reading here recurses per character (std::regex): longer headers say nothing more.
    if (value.size() > 300) return 0;
  }
  auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  requestHeaders headers{view(fields[0]), view(fields[1]), view(fields[2]), view(fields[3]), view(fields[5]), view(fields[4]),
                         (data[0] & 4) != 0};
  accessPolicy policy;
  policy.token = static_cast<tokenState>(data[0] % 3);
  if (policy.token == tokenState::required) policy.tokenValue = token;
  policy.listedOrigins = listed;
  policy.deviceNames = deviceNames;

  std::optional<oracleHost> host;
  if (fields[0])
    if (std::optional<oracleAuthority> authority = authorityOf(*fields[0])) host = authority->host;
  bool browser = (fields[3] && fields[3]->starts_with("Mozilla/")) || headers.anySecFetch;

  if (!checkSetAccess(headers, policy)) {
    if (fields[1] && !pageMayAsk(fields[1], "", host)) std::abort();
    if (fields[2] && !pageMayAsk(fields[2], "([/?#][\\s\\S]*)?", host)) std::abort();
    if (browser && (!fields[1] || !hostIsDevice(host))) std::abort();
    if (policy.token == tokenState::refused) std::abort();
    if (policy.token == tokenState::required) {
      static const std::regex bearer("^[Bb][Ee][Aa][Rr][Ee][Rr] [ \t\r\n]*fuzz-token-0123456789[ \t\r\n]*$");
      if (!fields[5] || !std::regex_match(*fields[5], bearer)) std::abort();
    }
  }
  if (preflightAllowed(headers, policy)) {
    if (!fields[1] || !pageMayAsk(fields[1], "", host) || !hostIsDevice(host)) std::abort();
  }
  return 0;
}
