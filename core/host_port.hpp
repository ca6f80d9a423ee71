#pragma once
// Splitting a pool address "host:port" or "[v6]:port" into its host and port texts.
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace kavrin {

struct hostPort {
  std::string_view host;  // without brackets for an IPv6 literal
  std::string_view port;
};

// Fails (nullopt) when there is no port separator or the brackets do not match up.
std::optional<hostPort> splitHostPort(std::string_view address);

// True for an IPv4 or IPv6 literal (without brackets).
bool isIpLiteral(std::string_view host);

// An IPv4 address spelled other than as four decimal parts (0061.0062.0063.0064, 10.1, 0x7f.1,
// 2130706433): the system resolver reads such text as an address (zero-padded parts in octal),
// while certificate checks read it otherwise or as a name. Such a host is never dialled.
bool isAmbiguousIPv4(std::string_view host);

// How a pool's host is dialled: an IP address (IPv4 as four decimal numbers, as inet_pton takes
// it, or IPv6), an IPv4 address in another spelling (never dialled: isAmbiguousIPv4), or a name
// for the resolver.
struct hostReading {
  enum kind { address, ambiguous, name } read;
  boost::asio::ip::address ip;  // for address only
};
hostReading readHost(std::string_view host);

// A port written as a decimal number from 0 to 65535, and nothing else.
std::optional<unsigned short> portNumber(std::string_view port);

// Whether a connection to address and port would come back into one of our own slot listeners:
// a slot port on an IPv4 loopback or unspecified address, also when written as IPv4-mapped IPv6.
bool leadsIntoRelay(const boost::asio::ip::address& address, unsigned short port);

// The same for a pool address text: "localhost", or an IP literal in any spelling the system
// resolver takes (127.1, 2130706433, 0177.0.0.1, [::ffff:127.0.0.1], ...), on a slot port.
bool namesRelaySlot(std::string_view address);

}  // namespace kavrin
