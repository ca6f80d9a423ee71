#include "core/host_port.hpp"

#include <string>

#include <arpa/inet.h>

namespace kavrin {

std::optional<hostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    return hostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  // A bare IPv6 literal must be bracketed; more than one colon is ambiguous.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return hostPort{host, address.substr(colon + 1)};
}

bool isIpLiteral(std::string_view host) {
  std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace kavrin
