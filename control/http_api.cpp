#include "control/http_api.hpp"

#include <list>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "control/refusal_log.hpp"
#include "control/set_access.hpp"
#include "control/router.hpp"
#include "core/fixed_values.hpp"
#include "core/listener.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/slot_switch.hpp"

namespace kavrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request bodies are never used, only read past so the next request on the connection can be
// parsed: they land here, a piece at a time. Network loop only; nobody reads it.
char discardedBody[4096];

class httpSession;

std::optional<std::string_view> headerValue(const http::request_header<>& request, beast::string_view name) {
  auto field = request.find(name);
  if (field == request.end()) return std::nullopt;
  return std::string_view(field->value().data(), field->value().size());
}

requestHeaders headersOf(const http::request_header<>& request) {
  requestHeaders headers;
  headers.host = headerValue(request, "Host");
  headers.origin = headerValue(request, "Origin");
  headers.referer = headerValue(request, "Referer");
  headers.userAgent = headerValue(request, "User-Agent");
  headers.authorization = headerValue(request, "Authorization");
  headers.secFetchSite = headerValue(request, "Sec-Fetch-Site");
  for (const auto& field : request) {
    auto name = field.name_string();
    if (name.size() >= 10 && beast::iequals(name.substr(0, 10), "sec-fetch-")) headers.anySecFetch = true;
  }
  return headers;
}

// The peer's address as an operator writes it: an IPv4 client of the dual-stack socket without
// its ::ffff: prefix.
std::string peerAddress(const tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// The refusals of /set as the log says them: bounded per peer, the counted rest said by a timer
// that runs only while some peer is remembered. Network loop only.
class refusalLines : public std::enable_shared_from_this<refusalLines> {
 public:
  explicit refusalLines(const asio::any_io_executor& loop) : timer_(loop) {}

  void refused(const std::string& peer, const accessRefusal& refusal) {
    if (counts_.admit(peer, refusalLog::clock::now()))
      logEvent("HTTP API: refused /set from %s: %s", outsideText(refusal.from).c_str(),
               outsideText(refusal.reason).c_str());
    if (!ticking_) tick();
  }

 private:
  void tick() {
    ticking_ = true;
    timer_.expires_after(refusalLogInterval / 4);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      self->counts_.sayDue(refusalLog::clock::now(), [](const std::string& peer, std::uint64_t count, std::int64_t seconds) {
        logEvent("HTTP API: refused %llu more /set from %s in %lld s", static_cast<unsigned long long>(count),
                 peer.c_str(), static_cast<long long>(seconds));
      });
      if (self->counts_.pending()) return self->tick();
      self->ticking_ = false;
    });
  }

  refusalLog counts_;
  asio::steady_timer timer_;
  bool ticking_ = false;
};

// The endpoint's open connections, the longest idle first. On the network loop.
class connectionTable {
 public:
  using place = std::list<httpSession*>::iterator;

  size_t size() const { return sessions_.size(); }
  bool full() const { return size() >= apiMaxConnections; }
  place add(httpSession* session) { return sessions_.insert(sessions_.end(), session); }
  void remove(place where) { sessions_.erase(where); }
  // The connection goes to the back: it has just started to wait.
  void touch(place where) { sessions_.splice(sessions_.end(), sessions_, where); }
  // Closes the connection idle longest to make room; false if every one is in the middle of a switch.
  bool evictLongestIdle();

 private:
  std::list<httpSession*> sessions_;
};

// One HTTP connection, on the network loop. Its lifetime is held by its pending handlers; it is
// listed in the table from its accept until it is closed.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket socket, slotSwitch& switches, std::shared_ptr<const reportSource> reports,
              std::shared_ptr<connectionTable> table, std::shared_ptr<const accessFiles> access,
              std::shared_ptr<refusalLines> refusals)
      : socket_(std::move(socket)), peer_(peerAddress(socket_)), switches_(switches), reports_(std::move(reports)),
        table_(std::move(table)), access_(std::move(access)), refusals_(std::move(refusals)), place_(table_->add(this)) {}
  ~httpSession() { close(); }

  void readRequest() {
    if (!place_) return;  // closed to make room while its reply went out
    table_->touch(*place_);
    // A connection that waits holds no buffer from its last request.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onReadSome(ec);
    });
  }

  // Waiting for a request, reading past a body or sending a reply: nothing is lost by closing.
  bool idle() const { return !switching_; }

  void close() {
    if (place_) table_->remove(*place_);
    place_.reset();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  void onReadSome(error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return rejectMalformed(ec);
    if (!parser_->is_done()) return readBodyPiece();
    handleRequest();
  }

  void readBodyPiece() {
    auto& body = parser_->get().body();
    body.data = discardedBody;
    body.size = sizeof discardedBody;
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onReadSome(ec);
    });
  }

  void handleRequest() {
    const auto& request = parser_->get();
    routedRequest routed = routeRequest(std::string_view(request.method_string()), std::string_view(request.target()), *reports_,
                                        headersOf(request), access_->current());
    if (routed.refusal) refusals_->refused(peer_, *routed.refusal);
    response_ = {};
    response_.version(request.version());
    response_.result(routed.reply.status);
    for (auto& [name, value] : routed.reply.headers) response_.set(name, value);
    response_.body() = std::move(routed.reply.body);
    response_.prepare_payload();
    response_.keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) response_.body().clear();
    parser_.reset();

    if (!routed.change) return writeResponse();
    const requestedSwitch& change = *routed.change;
    logEvent("HTTP API: slot %u -> %s (TLS=%s)", change.slot, outsideText(change.target.address).c_str(),
             flagText(change.target.useTLS));
    switching_ = true;
    // The slot's sessions are dropped now; "ok" goes out once both pool map copies hold the switch.
    switches_.switchTo(change.slot, change.target, [self = shared_from_this()] {
      self->switching_ = false;
      self->writeResponse();
    });
  }

  void writeResponse() {
    http::async_write(socket_, response_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->close();
      self->readRequest();
    });
  }

  // A request that does not parse gets a plain 400 and the connection is closed.
  void rejectMalformed(error_code ec) {
    const char* reply = ec == http::error::header_limit || ec == http::error::buffer_overflow
                            ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n431 Request Header Fields Too Large"
                            : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request";
    asio::async_write(socket_, asio::buffer(reply, std::strlen(reply)),
                      [self = shared_from_this()](error_code, size_t) { self->close(); });
  }

  tcp::socket socket_;
  std::string peer_;
  slotSwitch& switches_;
  std::shared_ptr<const reportSource> reports_;
  std::shared_ptr<connectionTable> table_;
  std::shared_ptr<const accessFiles> access_;
  std::shared_ptr<refusalLines> refusals_;
  std::optional<connectionTable::place> place_;
  bool switching_ = false;
  beast::flat_buffer buffer_{connectionBufferLimit};
  std::optional<http::request_parser<http::buffer_body>> parser_;
  http::response<http::string_body> response_;
};

bool connectionTable::evictLongestIdle() {
  for (httpSession* session : sessions_) {
    if (session->idle()) {
      session->close();
      return true;
    }
  }
  return false;
}

// What the endpoint's accept loop keeps between connections. Network loop only.
class httpEndpoint {
 public:
  httpEndpoint(asio::io_context& network, slotSwitch& switches, reportSource reports,
               std::shared_ptr<const accessFiles> access)
      : switches_(switches), reports_(std::make_shared<const reportSource>(std::move(reports))), access_(std::move(access)),
        refusals_(std::make_shared<refusalLines>(network.get_executor())) {}

  void onAccepted(tcp::socket socket) {
    if (makeRoom())
      std::make_shared<httpSession>(std::move(socket), switches_, reports_, table_, access_, refusals_)->readRequest();
  }

 private:
  // At the bound the longest idle connection is closed: a dashboard's new request always gets in
  // through a crowd of idle clients. Only when every connection is mid-switch is the new one refused.
  bool makeRoom() {
    // Said once per crowd, not once per connection.
    if (table_->size() < apiMaxConnections / 2) crowded_ = false;
    if (!table_->full()) return true;
    if (!crowded_) logEvent("http: %zu connections open; closing the longest idle for each new one", apiMaxConnections);
    crowded_ = true;
    return table_->evictLongestIdle();
  }

  slotSwitch& switches_;
  std::shared_ptr<const reportSource> reports_;
  std::shared_ptr<connectionTable> table_ = std::make_shared<connectionTable>();
  std::shared_ptr<const accessFiles> access_;
  std::shared_ptr<refusalLines> refusals_;
  bool crowded_ = false;
};

// One dual-stack socket where the system has IPv6, else IPv4 only.
std::shared_ptr<tcp::acceptor> openApiListener(asio::io_context& network) {
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    auto listener = std::make_shared<tcp::acceptor>(network);
    error_code ec = openListener(*listener, tcp::endpoint(protocol, apiPort));
    if (!ec) return listener;
    // No IPv6 here: its socket or its address is refused.
    if (!listener->is_open() || ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available)
      continue;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

void startHTTPAPI(asio::io_context& network, slotSwitch& switches, reportSource reports,
                  std::shared_ptr<const accessFiles> access) {
  std::string address = ":" + std::to_string(apiPort);
  logEvent("HTTP API on %s", address.c_str());
  std::shared_ptr<tcp::acceptor> listener = openApiListener(network);
  if (!listener) return;
  auto endpoint = std::make_shared<httpEndpoint>(network, switches, std::move(reports), std::move(access));
  acceptHandlers handlers;
  handlers.accepted = [endpoint](tcp::socket socket, const tcp::endpoint&) { endpoint->onAccepted(std::move(socket)); };
  // The endpoint ends quietly when its listener is gone; a passing shortage is waited out.
  handlers.failed = [](const error_code& ec, std::optional<std::chrono::milliseconds> retryIn) {
    if (retryIn)
      logEvent("http: Accept error: %s; retrying in %lldms", ec.message().c_str(), static_cast<long long>(retryIn->count()));
  };
  acceptWithBackOff(std::move(listener), std::move(handlers));
}

}  // namespace kavrin
