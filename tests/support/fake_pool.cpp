/*
 * Runs a pool on one io_context thread, where every accept, handshake, read and write handler
 * executes. Each accepted socket becomes a connection object, kept alive by the shared pointer in
 * its pending handler, while the pool holds only a weak one. A connection goes from the optional
 * handshake to a read, then to what the behaviour asks for, and an error closes it. Counters are
 * atomic, and the names and cipher sit behind a mutex, because other threads read them meanwhile.
 */
#include "support/fake_pool.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace kavrin::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct fakePool::connection : std::enable_shared_from_this<fakePool::connection> {
  connection(tcp::socket socket, asio::ssl::context* tls, poolBehaviour behaviour, fakePool& pool)
      : stream(std::move(socket), tls ? *tls : dummyContext()), useTls(tls != nullptr), behaviour(behaviour), pool(pool) {
    // Only the pool's thread makes and drops connections.
    int open = ++pool.open_;
    if (open > pool.peakOpen_) pool.peakOpen_ = open;
  }
  // Runs when the last handler lets go of the object, so the open count can fall slightly later
  // than close().
  ~connection() { --pool.open_; }

  // The stream type needs a context even for plain TCP, where only next_layer() is used and no
  // handshake takes place.
  static asio::ssl::context& dummyContext() {
    static asio::ssl::context context(asio::ssl::context::tls_server);
    return context;
  }

  void start() {
    // A silent pool skips the handshake even with TLS set up: the client's hello is read as plain
    // bytes and dropped.
    if (!useTls || behaviour == poolBehaviour::silent) return read();
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      {
        std::lock_guard lock(self->pool.mutex_);
        const char* name = SSL_get_servername(self->stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        self->pool.serverNames_.push_back(name ? name : "");
        self->pool.negotiatedCipher_ = SSL_get_cipher_name(self->stream.native_handle());
      }
      // Counted after the name and cipher are stored, so a test that sees the new count finds them
      // too.
      ++self->pool.handshakes_;
      if (SSL_session_reused(self->stream.native_handle())) ++self->pool.resumed_;
      self->read();
    });
  }

  template <class Handler>
  void readSome(Handler&& handler) {
    if (useTls && behaviour != poolBehaviour::silent)
      stream.async_read_some(asio::buffer(buffer), std::forward<Handler>(handler));
    else
      stream.next_layer().async_read_some(asio::buffer(buffer), std::forward<Handler>(handler));
  }

  void read() {
    readSome([self = shared_from_this()](error_code ec, size_t length) {
      if (ec) return self->close();
      if (self->behaviour == poolBehaviour::silent) return self->read();
      if (self->behaviour == poolBehaviour::resetOnData) {
        error_code ignored;
        // Lingering for zero seconds makes the close send a reset instead of an orderly end.
        self->stream.next_layer().set_option(tcp::socket::linger(true, 0), ignored);
        return self->close();
      }
      if (self->behaviour == poolBehaviour::burstThenEnd) return self->burstThenEnd();
      if (self->behaviour == poolBehaviour::upperEcho)
        std::transform(self->buffer.begin(), self->buffer.begin() + length, self->buffer.begin(),
                       [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      // The next read starts only once the whole write is done, as both use the same buffer.
      auto onWritten = [self](error_code writeError, size_t) {
        if (writeError) return self->close();
        self->read();
      };
      if (self->useTls)
        asio::async_write(self->stream, asio::buffer(self->buffer.data(), length), onWritten);
      else
        asio::async_write(self->stream.next_layer(), asio::buffer(self->buffer.data(), length), onWritten);
    });
  }

  // The bytes live in a member because the write outlasts this call. There are 4194307 of them,
  // running from 'a' to 'w' and round again: index 22 is 'w', 23 is 'a', and the last, 4194306, is
  // 'd'.
  void burstThenEnd() {
    burst.resize(burstSize);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = burstByte(i);
    auto finish = [self = shared_from_this()](error_code ec, size_t) {
      if (ec || !self->useTls) return self->close();
      self->stream.async_shutdown([self](error_code) { self->close(); });
    };
    if (useTls)
      asio::async_write(stream, asio::buffer(burst), finish);
    else
      asio::async_write(stream.next_layer(), asio::buffer(burst), finish);
  }

  // Closing also cancels a pending operation, whose handler then gets an error and releases the
  // connection.
  void close() {
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  asio::ssl::stream<tcp::socket> stream;
  bool useTls;
  poolBehaviour behaviour;
  fakePool& pool;
  std::array<char, 65536> buffer{};
  std::string burst;
};

fakePool::fakePool(poolBehaviour behaviour, std::string address, const tlsIdentity* tls, unsigned short port)
    : acceptor_(context_), behaviour_(behaviour) {
  if (tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = tls_->native_handle();
    if (tls->onlyTls11) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
      // Equal minimum and maximum leave TLS 1.1 as the only version on offer.
      SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    }
    if (!tls->tls13Suites.empty()) SSL_CTX_set_ciphersuites(ctx, tls->tls13Suites.c_str());
    tls_->use_certificate_chain_file(tls->certificateFile);
    tls_->use_private_key_file(tls->keyFile, asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // With port 0 the kernel picks the number at bind, so it has to be read back.
  port_ = acceptor_.local_endpoint().port();
  // The first accept must be queued before the thread starts, since run() returns at once when
  // there is no work.
  acceptNext();
  thread_ = std::thread([this] { context_.run(); });
}

fakePool::~fakePool() {
  context_.stop();
  thread_.join();
}

void fakePool::acceptNext() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    ++accepted_;
    auto conn = std::make_shared<connection>(std::move(socket), tls_.get(), behaviour_, *this);
    // This list is touched only on the pool's thread, which is why it needs no lock.
    connections_.push_back(conn);
    conn->start();
    acceptNext();
  });
}

std::vector<std::string> fakePool::serverNames() const {
  std::lock_guard lock(mutex_);
  return serverNames_;
}

std::string fakePool::negotiatedCipher() const {
  std::lock_guard lock(mutex_);
  return negotiatedCipher_;
}

// Posted to the pool's thread, so the connections may still be open when this returns.
void fakePool::dropConnections() {
  asio::post(context_, [this] {
    for (auto& weak : connections_)
      if (auto conn = weak.lock()) conn->close();
  });
}

}  // namespace kavrin::test
