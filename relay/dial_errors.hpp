#pragma once
// Why a dial failed, where no socket or resolver error says it.
#include <string>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace kavrin {

enum class dialError {
  leadsIntoRelay = 1,  // every address of the pool is one of our own slot listeners
  tooManyLookups,      // the slot already waits on as many name lookups as it may
  ambiguousAddress,    // an IPv4 address in a spelling other than the dotted quad
  malformedPin,        // the URL's "#" is not followed by sha256= and a fingerprint
  pinWithoutTls,       // a pinned certificate on a plain TCP pool
  noTrustedRoots,      // a TLS pool, and neither the system nor the build has a root to verify it by
};

const boost::system::error_category& dialCategory();

inline boost::system::error_code make_error_code(dialError e) { return {static_cast<int>(e), dialCategory()}; }

}  // namespace kavrin

template <>
struct boost::system::is_error_code_enum<kavrin::dialError> : std::true_type {};
