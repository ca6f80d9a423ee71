#pragma once
// Who may switch a slot: /set is the one request that moves hash power, so a request a browser
// sends on another site's behalf (a link, an image, a form, a fetch from a page on the LAN, a DNS
// name rebound to the device) is refused, and an optional token gates every caller.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"

namespace kavrin {

// The headers /set's checks read; a header that is absent is nullopt.
struct requestHeaders {
  std::optional<std::string_view> host = std::nullopt;
  std::optional<std::string_view> origin = std::nullopt;
  std::optional<std::string_view> referer = std::nullopt;
  std::optional<std::string_view> userAgent = std::nullopt;
  std::optional<std::string_view> authorization = std::nullopt;
  std::optional<std::string_view> secFetchSite = std::nullopt;
  bool anySecFetch = false;  // any Sec-Fetch-* header: only browsers send them
};

// The state of the token file.
enum class tokenState { none, required, refused };

// What the access files say, and the device's own names: made on the file thread (readAccessPolicy),
// then handed to the network loop, which only reads it.
struct accessPolicy {
  tokenState token = tokenState::none;
  std::string tokenValue;  // only with tokenState::required; never logged or shown
  std::string tokenProblem;  // why the token file is refused
  // Origins ("http://dash.farm:8080") and host names ("dash.farm") allowed besides the device.
  std::vector<std::string> listedOrigins;
  // The system's host name, with and without ".local", and "localhost"; lower case.
  std::vector<std::string> deviceNames;
  bool operator==(const accessPolicy&) const = default;
};

// Why /set refuses a request, with the status and the body of the reply.
struct accessRefusal {
  unsigned status;           // 403, 401 or 503
  std::string reason;        // for the body and the log line
  std::string from;          // the Origin, else the Referer, else "none"
};

// nullopt when the request may switch a slot.
std::optional<accessRefusal> checkSetAccess(const requestHeaders& headers, const accessPolicy& policy);

// Whether an OPTIONS preflight comes from an origin that may send /set (the device or a listed one).
bool preflightAllowed(const requestHeaders& headers, const accessPolicy& policy);

// The token file's text: one line of at least 16 visible characters. nullopt and why when not.
std::optional<std::string> parseTokenFile(std::string_view text, std::string& problem);

// The origins file's text: one origin or host name a line; blank lines and "#" comments skipped.
// Entries that are neither are dropped and named in `dropped`.
std::vector<std::string> parseOriginsFile(std::string_view text, std::vector<std::string>& dropped);


// Reads the token and origins files (file thread). Logs once when a file's state changes, never
// the token itself; `last` is the previous reading.
// An origins file that cannot be used (not a regular file, too large) counts as absent, said once
// through states.
accessPolicy readAccessPolicy(const std::string& tokenPath, const std::string& originsPath, const accessPolicy* last,
                              fileStateLog& states);

}  // namespace kavrin
