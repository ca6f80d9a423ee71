/*
 * Runs the blocking getaddrinfo on detached threads and brings each result back to the network
 * loop. lookupName joins a running lookup of the same name or starts a thread in runLookup, which
 * posts to onAnswer; that ends the lookup, updates the kept answers and calls the waiting dials.
 * The running map, the kept answers and the waiters are touched on the loop only, so they need no
 * lock. The lookup's answer, the stale timer and giveUpLookup compete for a dial: the first sets
 * answered, and the others then leave it alone.
 */
#include "relay/name_lookup.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/fixed_values.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "relay/dial_errors.hpp"

namespace kavrin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The resolver's stack needs are modest; a small stack keeps a pile of hung lookups cheap in
// address space on a 32-bit device. Sanitizers need far more room per frame.
#if defined(KAVRIN_SANITIZED)
constexpr size_t lookupStackSize = 4 << 20;
#else
constexpr size_t lookupStackSize = 256 << 10;
#endif

using waiter = nameLookups::waiter;

// Temporary failures of the DNS (no answer in time, a server failure); "no such name" is final.
bool isTemporaryFailure(const error_code& ec) {
  // The system category takes in errno values from EAI_SYSTEM, and also what lookupError returns
  // for EAI_MEMORY, EAI_FAMILY and EAI_BADFLAGS.
  return ec == asio::error::host_not_found_try_again || ec == asio::error::no_recovery ||
         ec.category() == boost::system::system_category();
}

// Answers a waiting dial with the name's kept answer, if there is one young enough.
bool serveKept(nameLookups& lookups, unsigned slot, const std::string& key, const std::string& host, waiter& dial,
               const std::string& why) {
  std::optional<keptAnswers::answer> kept = lookups.kept.find(key, keptAnswers::clock::now());
  if (!kept) return false;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(kept->age).count();
  logEvent("Slot %u: name lookup of %s %s; dialling its last answer, %lld s old", slot, outsideText(host).c_str(), outsideText(why).c_str(),
           static_cast<long long>(age));
  // Set before the handler runs, so that the lookup's own answer, when it comes later, skips this
  // dial.
  dial.answered = true;
  if (dial.staleTimer) dial.staleTimer->cancel();
  dial.handler({}, std::move(kept->endpoints));
  return true;
}

void onAnswer(nameLookups& lookups, unsigned slot, const std::string& key, const std::string& host, error_code ec,
              std::vector<tcp::endpoint> endpoints) {
  // The entry exists even though lookupName adds it after starting the thread: this runs from the
  // loop, which cannot get here before lookupName has returned.
  auto found = lookups.running.find(key);
  // The list is taken out and the entry erased before any handler runs: a handler that looks the
  // name up again must start a new lookup, not join a finished one or grow the list being walked.
  std::vector<std::shared_ptr<waiter>> waiting = std::move(found->second);
  lookups.running.erase(found);
  if (!ec && !endpoints.empty()) lookups.kept.remember(key, endpoints, keptAnswers::clock::now());
  if (ec == asio::error::host_not_found) lookups.kept.forget(key);
  for (const std::shared_ptr<waiter>& dial : waiting) {
    if (dial->answered) continue;
    if (ec && isTemporaryFailure(ec) && serveKept(lookups, slot, key, host, *dial, "failed (" + ec.message() + ")")) continue;
    dial->answered = true;
    if (dial->staleTimer) dial->staleTimer->cancel();
    // Each dial gets its own copy of the endpoints, since several may share the lookup.
    dial->handler(ec, endpoints);
  }
}

// The thread works on its own copies, as the caller's strings may be gone by then; it only carries
// the lookups pointer back to the loop.
struct lookupRequest {
  asio::any_io_executor executor;
  nameLookups* lookups;
  unsigned slot;
  std::string key;
  std::string host;
  std::string port;
};

// The same texts as Asio's resolver gives for the same failures.
error_code lookupError(int result, int savedErrno) {
  switch (result) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      // This code alone makes onAnswer forget the kept answer, so a name that exists but has no
      // addresses loses it too.
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    // EAI_SYSTEM: errno says why; a resolver that failed without one is no answer either.
    default: return savedErrno ? error_code(savedErrno, boost::system::system_category()) : asio::error::no_recovery;
  }
}

void* runLookup(void* argument) {
  std::unique_ptr<lookupRequest> request(static_cast<lookupRequest*>(argument));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Leaves out addresses of a family for which this machine has no address configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // An empty host asks for this machine's own addresses, as the resolver has always been asked.
  int result = ::getaddrinfo(request->host.empty() ? nullptr : request->host.c_str(), request->port.c_str(),
                             &hints, &found);
  // Read at once, before another library call can overwrite it.
  int savedErrno = errno;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (result != 0) {
    ec = lookupError(result, savedErrno);
  } else {
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
      endpoint.resize(entry->ai_addrlen);
      endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
  }
  // Copied out first: request is moved into the handler within the same call that needs the
  // executor.
  asio::any_io_executor executor = request->executor;
  asio::post(executor, [request = std::move(request), ec, endpoints = std::move(endpoints)]() mutable {
    onAnswer(*request->lookups, request->slot, request->key, request->host, ec, std::move(endpoints));
  });
  return nullptr;
}

}  // namespace

void keptAnswers::remember(const std::string& name, std::vector<tcp::endpoint> endpoints, clock::time_point now) {
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const entry& kept) { return kept.name == name; });
  if (same == entries_.end()) {
    // Only a new name can push one out; a known name is refreshed in its place.
    if (entries_.size() >= keptNamesPerSlot)
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const entry& a, const entry& b) { return a.answered < b.answered; }));
    entries_.push_back({name, {}, {}});
    same = entries_.end() - 1;
  }
  same->endpoints = std::move(endpoints);
  same->answered = now;
}

std::optional<keptAnswers::answer> keptAnswers::find(const std::string& name, clock::time_point now) const {
  for (const entry& kept : entries_) {
    if (kept.name != name) continue;
    // An answer exactly keptAnswerLife old is already too old. It stays in the list until it is
    // refreshed, forgotten or displaced.
    if (now - kept.answered >= keptAnswerLife) return std::nullopt;
    return answer{kept.endpoints, now - kept.answered};
  }
  return std::nullopt;
}

void keptAnswers::forget(const std::string& name) {
  std::erase_if(entries_, [&](const entry& kept) { return kept.name == name; });
}

void giveUpLookup(const std::shared_ptr<waiter>& place) {
  if (!place) return;
  // The lookup itself runs on, and its answer can still serve other dials and be kept.
  place->answered = true;
  if (place->staleTimer) place->staleTimer->cancel();
}

std::shared_ptr<waiter> lookupName(const asio::any_io_executor& executor, nameLookups& lookups, unsigned slot,
                                   std::string host, std::string port, lookupHandler handler) {
  // The port is part of the key because the endpoints carry it: ports 1000 and 2000 of one host
  // are two lookups.
  std::string key = host + ":" + port;
  auto running = lookups.running.find(key);
  // The limit holds for new names only; joining a running lookup adds no thread.
  if (running == lookups.running.end() && lookups.running.size() >= lookupsPerSlot) {
    // Posted, so that the handler never runs before the caller has its return value.
    asio::post(executor, [handler = std::move(handler)] { handler(dialError::tooManyLookups, {}); });
    return nullptr;
  }
  auto dial = std::make_shared<waiter>(std::move(handler));
  // Only a name with a kept answer needs a timer: it may be dialled on that answer if its lookup
  // is slow to come back.
  if (lookups.kept.find(key, keptAnswers::clock::now())) {
    dial->staleTimer.emplace(executor, staleAnswerWait);
    dial->staleTimer->async_wait([dial, &lookups, slot, key, host](error_code ec) {
      // A timer that has already expired can no longer be cancelled and arrives without an error;
      // answered catches that case.
      if (ec || dial->answered) return;
      // If the kept answer has grown too old meanwhile, nothing is served and the dial goes on
      // waiting for the lookup.
      serveKept(lookups, slot, key, host, *dial, "not answered within " + std::to_string(staleAnswerWait.count()) + " s");
    });
  }
  if (running != lookups.running.end()) {
    running->second.push_back(dial);
    return dial;
  }
  auto request = std::make_unique<lookupRequest>(lookupRequest{executor, &lookups, slot, key, std::move(host), std::move(port)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody joins the thread: a hung getaddrinfo cannot be interrupted, so it ends whenever that
  // call returns.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, lookupStackSize);
  pthread_t thread;
  int result = ::pthread_create(&thread, &attributes, runLookup, request.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    // Keeps the stale timer from calling the handler a second time, after the error posted below.
    dial->answered = true;
    if (dial->staleTimer) dial->staleTimer->cancel();
    asio::post(executor, [dial, result] { dial->handler(error_code(result, boost::system::system_category()), {}); });
    return nullptr;
  }
  // The thread owns the request now.
  request.release();
  // Entered only once the thread runs: a failed start would leave an entry that no answer ever
  // erases, and it would count against lookupsPerSlot.
  lookups.running[key].push_back(dial);
  return dial;
}

}  // namespace kavrin
