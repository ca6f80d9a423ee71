/*
 * Gives dial failures that neither a socket nor the resolver reports an error category of their
 * own, so they travel in an ordinary error_code: make_error_code pairs the enumerator with
 * dialCategory, and message turns it back into text.
 */
#include "relay/dial_errors.hpp"

#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace {

class dialErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dial"; }
  std::string message(int value) const override {
    switch (static_cast<dialError>(value)) {
      case dialError::leadsIntoRelay: return "address leads back into the relay";
      case dialError::tooManyLookups: return "too many name lookups still running for this slot";
      case dialError::ambiguousAddress:
        return "ambiguous IPv4 address: the resolver reads it as another address than written; write it as four "
               "decimal numbers without leading zeros";
      case dialError::malformedPin: return pinFaultText(pinFault::malformed);
      case dialError::pinWithoutTls: return pinFaultText(pinFault::needsTls);
      case dialError::noTrustedRoots: return "no trusted roots to verify the pool by: none on this system, none built in";
    }
    // No enumerator matched: an error_code can carry any int, so 7 reads "dial error 7".
    return "dial error " + std::to_string(value);
  }
};

}  // namespace

const boost::system::error_category& dialCategory() {
  // Categories are told apart by address, so all dial codes must share this one object.
  static const dialErrorCategory category;
  return category;
}

}  // namespace kavrin
