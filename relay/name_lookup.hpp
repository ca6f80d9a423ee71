#pragma once
// Pool name lookups off the network loop, each on a short-lived thread of its own, so a DNS server
// that never answers holds up only the sessions that need that name. Started and answered on the
// network loop.
//
// Dials that need the same name share its one running lookup, so a burst of reconnects costs one
// lookup. Each name's last answer is kept, and served when the DNS fails for a while: a lookup
// that fails with a temporary error, or has not answered within staleAnswerWait, is answered
// with the kept one if it is less than keptAnswerLife old (as resolvers serve stale answers).
// "No such name" is never overridden, and it drops the name's kept answer, also when it comes
// after the kept one was served: a name the DNS has removed is never dialled on its old addresses.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/fixed_values.hpp"

namespace kavrin {

using lookupHandler = std::function<void(boost::system::error_code, std::vector<boost::asio::ip::tcp::endpoint>)>;

// Each name's last successful answer, at most keptNamesPerSlot names (the longest unanswered one
// makes room). Times are on the steady clock: a clock that NTP steps must not age an answer.
class keptAnswers {
 public:
  using clock = std::chrono::steady_clock;
  struct answer {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    clock::duration age;
  };

  void remember(const std::string& name, std::vector<boost::asio::ip::tcp::endpoint> endpoints, clock::time_point now);
  // The name's answer while it is younger than keptAnswerLife.
  std::optional<answer> find(const std::string& name, clock::time_point now) const;
  void forget(const std::string& name);

 private:
  struct entry {
    std::string name;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    clock::time_point answered;
  };
  std::vector<entry> entries_;
};

// A slot's lookups: each name's running lookup with the dials waiting for it, and the names' kept
// answers. A lookup counts from its start until its answer reaches the loop.
struct nameLookups {
  // A dial waiting for a name. Its timer exists only while a kept answer could stand in.
  struct waiter {
    explicit waiter(lookupHandler handler) : handler(std::move(handler)) {}
    lookupHandler handler;
    std::optional<boost::asio::steady_timer> staleTimer;
    bool answered = false;
  };
  std::map<std::string, std::vector<std::shared_ptr<waiter>>> running;
  keptAnswers kept;
};

// Resolves host and port the way the system resolver does (hosts file, DNS, ...) and posts the
// answer to executor, once. A caller that has given up simply ignores it. Fails at once, without
// a thread, when the slot already has lookupsPerSlot other names' lookups running. lookups are
// the slot's (slot names it in the log), and live as long as the process. Returns the dial's place
// among the name's waiters (none when it failed at once): a caller that gives up marks it
// answered, so that no kept answer is served to it later.
std::shared_ptr<nameLookups::waiter> lookupName(const boost::asio::any_io_executor& executor, nameLookups& lookups,
                                                unsigned slot, std::string host, std::string port, lookupHandler handler);
// The dial waiting as `place` has given up: it is answered neither by the lookup nor by a kept answer.
void giveUpLookup(const std::shared_ptr<nameLookups::waiter>& place);

}  // namespace kavrin
