// The compiled parts of the header-only Boost libraries, built once for the whole daemon. Not
// Asio's TLS layer: it sets OpenSSL up at start-up, and the daemon drives OpenSSL itself, only once
// a TLS pool needs it.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
// Boost.URL includes <iostream> without using it; with libstdc++ that costs a static stream set-up
// at start-up, which brings a few hundred KiB of locale code into memory. Its include guard keeps
// it out (anything that really used the standard streams would no longer compile).
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
