// The compiled part of Asio's TLS layer, which the test pools use.
#include <boost/asio/ssl/impl/src.hpp>
