#include "core/host_port.hpp"

#include <charconv>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <strings.h>

#include "core/fixed_values.hpp"

namespace kavrin {

// Both views point into address, so its characters must outlive the result. Either part may come
// back empty, since only the separators are checked here.
std::optional<hostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:33301" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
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
  // Sixteen bytes hold the larger of the two results, an IPv6 address.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool isAmbiguousIPv4(std::string_view host) {
  std::string text(host);
  in_addr parsed{};
  return ::inet_aton(text.c_str(), &parsed) == 1 && ::inet_pton(AF_INET, text.c_str(), &parsed) != 1;
}

hostReading readHost(std::string_view host) {
  std::string text(host);
  if (isAmbiguousIPv4(text)) return {hostReading::ambiguous, {}};
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(text, ec);
  if (ec) return {hostReading::name, {}};
  return {hostReading::address, ip};
}

std::optional<unsigned short> portNumber(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check rejects trailing text such as "80x"; empty text and overflow arrive as an error
  // in ec.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

bool leadsIntoRelay(const boost::asio::ip::address& address, unsigned short port) {
  if (port < slotBasePort || port >= slotBasePort + slotCount) return false;
  boost::asio::ip::address_v4 v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    // A mapped address is unwrapped first because the IPv6 loopback test matches only ::1.
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  } else {
    return false;
  }
  return v4.is_loopback() || v4.is_unspecified();
}

bool namesRelaySlot(std::string_view address) {
  std::optional<hostPort> split = splitHostPort(address);
  if (!split) return false;
  std::optional<unsigned short> number = portNumber(split->port);
  if (!number) return false;
  unsigned short port = *number;
  std::string host(split->host);
  if (::strcasecmp(host.c_str(), "localhost") == 0 || ::strcasecmp(host.c_str(), "localhost.") == 0)
    return port >= slotBasePort && port < slotBasePort + slotCount;
  boost::asio::ip::address ip;
  in_addr v4{};
  in6_addr v6{};
  // inet_aton takes every IPv4 spelling that getaddrinfo takes (short, decimal, octal, hex forms).
  if (address.front() != '[' && ::inet_aton(host.c_str(), &v4) == 1) {
    // inet_aton stores network byte order, while address_v4 takes its integer in host order.
    ip = boost::asio::ip::address_v4(ntohl(v4.s_addr));
  } else if (address.front() == '[' && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6, bytes.size());
    ip = boost::asio::ip::address_v6(bytes);
  } else {
    return false;
  }
  return leadsIntoRelay(ip, static_cast<unsigned short>(port));
}

}  // namespace kavrin
