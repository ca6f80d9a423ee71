#pragma once
// The upstream TLS client: TLS 1.2 and 1.3 only, the pool's chain and name always verified.
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace kavrin {

// Network loop only. Created on first use, so an idle daemon never loads the trusted roots.
boost::asio::ssl::context& tlsClientContext();

// Sets SNI (DNS names only) and the name or IP address the certificate must match.
boost::system::error_code prepareTlsStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                           std::string_view host);

}  // namespace kavrin
