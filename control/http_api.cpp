#include "control/http_api.hpp"

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "control/set_request.hpp"
#include "core/log.hpp"
#include "core/slot_table.hpp"
#include "poolconfig/pool_writer.hpp"
#include "relay/accept_loop.hpp"

namespace kavrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t requestBodyLimit = 64 * 1024;

// One HTTP connection, on the network loop. Its lifetime is held by its pending handlers.
class httpSession : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket socket, asio::io_context& fileWork, const filePaths& paths)
      : socket_(std::move(socket)), fileWork_(fileWork), paths_(paths) {}

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(requestBodyLimit);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onRead(ec);
    });
  }

 private:
  void onRead(error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset) {
      return close();
    }
    if (ec) return rejectMalformed(ec);

    const auto& request = parser_->get();
    routedRequest routed = routeRequest(std::string_view(request.method_string()), std::string_view(request.target()));
    response_ = {};
    response_.version(request.version());
    response_.result(routed.reply.status);
    for (auto& [name, value] : routed.reply.headers) response_.set(name, value);
    response_.body() = std::move(routed.reply.body);
    response_.prepare_payload();
    response_.keep_alive(request.keep_alive());
    if (request.method() == http::verb::head) response_.body().clear();

    if (!routed.change) return writeResponse();
    const poolSwitch& change = *routed.change;
    logEvent("HTTP API: slot %u -> %s (TLS=%s)", change.slot, change.target.address.c_str(),
             flagText(change.target.useTLS));
    setTarget(static_cast<int>(change.slot), change.target.address, change.target.useTLS);
    // The rewrite fsyncs: it runs on the file thread. The miner's close is posted to this loop
    // before the reply is, so the miner is dropped before "ok" goes out.
    asio::post(fileWork_, [self = shared_from_this(), slot = change.slot] {
      savePoolMap(self->paths_);
      closeActiveConn(slot);
      asio::post(self->socket_.get_executor(), [self] { self->writeResponse(); });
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
    const char* reply = ec == http::error::header_limit
                            ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n431 Request Header Fields Too Large"
                            : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request";
    asio::async_write(socket_, asio::buffer(reply, std::strlen(reply)),
                      [self = shared_from_this()](error_code, size_t) { self->close(); });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::io_context& fileWork_;
  const filePaths& paths_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

class httpListener : public std::enable_shared_from_this<httpListener> {
 public:
  httpListener(tcp::acceptor acceptor, asio::io_context& fileWork, const filePaths& paths)
      : acceptor_(std::move(acceptor)), fileWork_(fileWork), paths_(paths), backoff_(acceptor_.get_executor()) {}

  void acceptNext() {
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      self->onAccepted(ec, std::move(socket));
    });
  }

 private:
  void onAccepted(error_code ec, tcp::socket socket) {
    if (ec) {
      // The endpoint ends quietly when its listener is gone; a passing shortage is waited out.
      if (!isTransientAcceptError(ec) || !acceptor_.is_open()) return;
      auto delay = backoff_.wait([self = shared_from_this()] { self->acceptNext(); });
      logEvent("http: Accept error: %s; retrying in %lldms", ec.message().c_str(), static_cast<long long>(delay.count()));
      return;
    }
    std::make_shared<httpSession>(std::move(socket), fileWork_, paths_)->readRequest();
    acceptNext();
  }

  tcp::acceptor acceptor_;
  asio::io_context& fileWork_;
  const filePaths& paths_;
  acceptBackoff backoff_;
};

// One dual-stack socket where the system has IPv6, else IPv4 only.
std::optional<tcp::acceptor> openApiListener(asio::io_context& network) {
  for (tcp protocol : {tcp::v6(), tcp::v4()}) {
    tcp::acceptor acceptor(network);
    error_code ec;
    acceptor.open(protocol, ec);
    if (ec) continue;
    if (protocol == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(protocol, apiPort), ec);
    if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) continue;
    if (ec) return std::nullopt;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
  }
  return std::nullopt;
}

}  // namespace

void startHTTPAPI(asio::io_context& network, asio::io_context& fileWork, const filePaths& paths) {
  std::string address = ":" + std::to_string(apiPort);
  logEvent("HTTP API on %s", address.c_str());
  std::optional<tcp::acceptor> acceptor = openApiListener(network);
  if (!acceptor) return;
  std::make_shared<httpListener>(std::move(*acceptor), fileWork, paths)->acceptNext();
}

}  // namespace kavrin
