#include "control/http_api.hpp"

#include <list>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "control/set_access.hpp"
#include "control/set_request.hpp"
#include "core/listener.hpp"
#include "core/log.hpp"
#include "core/slot_switch.hpp"

namespace kavrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connection buffers at most one header (Beast's 8 KiB limit) and one read beyond it.
constexpr size_t connectionBufferLimit = 16 * 1024;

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

// The endpoint's open connections, the longest idle first. Network loop only.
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
              std::shared_ptr<connectionTable> table, std::shared_ptr<const accessFiles> access)
      : socket_(std::move(socket)), switches_(switches), reports_(std::move(reports)), table_(std::move(table)),
        access_(std::move(access)), place_(table_->add(this)) {}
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
    if (routed.refusal)
      logEvent("HTTP API: refused /set from %s: %s", routed.refusal->from.c_str(), routed.refusal->reason.c_str());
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
    const poolSwitch& change = *routed.change;
    logEvent("HTTP API: slot %u -> %s (TLS=%s)", change.slot, change.target.address.c_str(),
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
  slotSwitch& switches_;
  std::shared_ptr<const reportSource> reports_;
  std::shared_ptr<connectionTable> table_;
  std::shared_ptr<const accessFiles> access_;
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
  httpEndpoint(slotSwitch& switches, reportSource reports, std::shared_ptr<const accessFiles> access)
      : switches_(switches), reports_(std::make_shared<const reportSource>(std::move(reports))), access_(std::move(access)) {}

  void onAccepted(tcp::socket socket) {
    if (makeRoom())
      std::make_shared<httpSession>(std::move(socket), switches_, reports_, table_, access_)->readRequest();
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
  auto endpoint = std::make_shared<httpEndpoint>(switches, std::move(reports), std::move(access));
  acceptHandlers handlers;
  handlers.accepted = [endpoint](tcp::socket socket, const tcp::endpoint&) { endpoint->onAccepted(std::move(socket)); };
  // The endpoint ends quietly when its listener is gone; a passing shortage is waited out.
  handlers.failed = [](const error_code& ec, std::optional<std::chrono::milliseconds> retryIn) {
    if (retryIn)
      logEvent("http: Accept error: %s; retrying in %lldms", ec.message().c_str(), static_cast<long long>(retryIn->count()));
  };
  acceptConnections(std::move(listener), std::move(handlers));
}

}  // namespace kavrin
