// The compiled parts of the header-only Boost libraries, built once for the whole daemon. Not
// Asio's TLS layer: it sets OpenSSL up at start-up, and the daemon drives OpenSSL itself, only once
// a TLS pool needs it.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
