#pragma once
// Pool name lookups off the network loop: each on a short-lived thread of its own, so a DNS server
// that never answers holds up only the session that asked. Started and answered on the network loop.
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kavrin {

using lookupHandler = std::function<void(boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>)>;

// How many lookups of one name one slot may have running at once, and of all names. A lookup
// cannot be cancelled, so a burst of reconnects against a dead DNS server would otherwise pile up
// threads; past either bound the dial fails at once. Counting per name as well lets a slot that
// was switched away from a name whose lookups hang resolve its new pool at once.
inline constexpr unsigned lookupsPerName = 8;
inline constexpr unsigned lookupsPerSlot = 2 * lookupsPerName;

// Resolves host and port the way the system resolver does (hosts file, DNS, ...) and posts the
// answer to executor. The handler always runs, on executor, once the resolver returns, however
// late; a caller that has given up simply ignores it. Fails at once, without a thread, when the
// slot already has lookupsPerName lookups of host, or lookupsPerSlot in all, running.
void lookupName(const boost::asio::any_io_executor& executor, unsigned slot, std::string host, std::string port,
                lookupHandler handler);

}  // namespace kavrin
