#pragma once
// Splitting a pool address "host:port" or "[v6]:port" into its host and port texts.
#include <optional>
#include <string_view>

namespace kavrin {

struct hostPort {
  std::string_view host;  // without brackets for an IPv6 literal
  std::string_view port;
};

// Fails (nullopt) when there is no port separator or the brackets do not match up.
std::optional<hostPort> splitHostPort(std::string_view address);

// True for an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

}  // namespace kavrin
