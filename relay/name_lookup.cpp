#include "relay/name_lookup.hpp"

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

#include "core/fixed_values.hpp"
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

// Lookups running per slot, in all and by name. Counted on the network loop only: a lookup is
// counted when it starts and uncounted when its answer reaches the loop.
struct slotLookups {
  unsigned total = 0;
  std::map<std::string, unsigned> byName;
};
std::array<slotLookups, slotCount> runningLookups{};

void uncount(unsigned slot, const std::string& host) {
  slotLookups& running = runningLookups[slot];
  --running.total;
  auto name = running.byName.find(host);
  if (--name->second == 0) running.byName.erase(name);
}

struct lookupRequest {
  asio::any_io_executor executor;
  unsigned slot;
  std::string host;
  std::string port;
  lookupHandler handler;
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
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {savedErrno, boost::system::system_category()};
  }
}

void* runLookup(void* argument) {
  std::unique_ptr<lookupRequest> request(static_cast<lookupRequest*>(argument));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // An empty host asks for this machine's own addresses, as the resolver has always been asked.
  int result = ::getaddrinfo(request->host.empty() ? nullptr : request->host.c_str(), request->port.c_str(),
                             &hints, &found);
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
  asio::any_io_executor executor = request->executor;
  asio::post(executor, [request = std::move(request), ec, endpoints = std::move(endpoints)]() mutable {
    uncount(request->slot, request->host);
    request->handler(ec, std::move(endpoints));
  });
  return nullptr;
}

}  // namespace

void lookupName(const asio::any_io_executor& executor, unsigned slot, std::string host, std::string port,
                lookupHandler handler) {
  if (slot >= slotCount) slot = 0;
  slotLookups& running = runningLookups[slot];
  auto sameName = running.byName.find(host);
  if (running.total >= lookupsPerSlot || (sameName != running.byName.end() && sameName->second >= lookupsPerName)) {
    asio::post(executor, [handler = std::move(handler)] { handler(dialError::tooManyLookups, {}); });
    return;
  }
  auto request = std::make_unique<lookupRequest>(lookupRequest{executor, slot, host, std::move(port), std::move(handler)});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, lookupStackSize);
  pthread_t thread;
  int result = ::pthread_create(&thread, &attributes, runLookup, request.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    asio::post(executor, [handler = std::move(request->handler), result] {
      handler(error_code(result, boost::system::system_category()), {});
    });
    return;
  }
  // The thread owns the request now.
  request.release();
  ++running.total;
  ++running.byName[host];
}

}  // namespace kavrin
