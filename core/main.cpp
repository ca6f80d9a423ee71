// The process entry: start-up, the slot listeners, and shutdown on SIGTERM or SIGINT.
#include <array>
#include <csignal>
#include <memory>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "control/http_api.hpp"
#include "core/fixed_values.hpp"
#include "core/listener.hpp"
#include "core/log.hpp"
#include "poolconfig/config_watcher.hpp"
#include "poolconfig/pool_writer.hpp"
#include "relay/accept_loop.hpp"
#include "relay/daemon_report.hpp"
#include "relay/slot_table.hpp"
#include "relay/socket_options.hpp"
#include "relay/tls_client.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace kavrin;

namespace {

using slotListeners = std::array<std::shared_ptr<tcp::acceptor>, slotCount>;

std::shared_ptr<tcp::acceptor> listenOnSlot(asio::io_context& network, unsigned slot) {
  tcp::endpoint endpoint(asio::ip::make_address_v4(slotListenHost), static_cast<unsigned short>(slotBasePort + slot));
  auto listener = std::make_shared<tcp::acceptor>(network);
  // Accepted miners inherit the listener's no-delay and keep-alive settings.
  error_code ec = openListener(*listener, endpoint, [](tcp::acceptor& socket) { tuneRelaySocket(socket.native_handle()); });
  if (ec) {
    logEvent("Listen slot %u failed: %s", slot, ec.message().c_str());
    flushLog();
    ::_exit(1);
  }
  return listener;
}

// Lives on the network loop. Sessions are not drained and the pool map is not written: every write
// is already complete on disk when it returns.
void waitForShutdown(asio::io_context& network, slotListeners listeners) {
  auto signals = std::make_shared<asio::signal_set>(network, SIGTERM, SIGINT);
  signals->async_wait([signals, listeners](error_code ec, int) {
    if (ec) return;
    // The exit below skips everything: the log thread's queue is written out first, and the last
    // line waits for room rather than being dropped.
    flushLog();
    logEvent("Shutting down");
    flushLog();
    for (const auto& listener : listeners) {
      error_code ignored;
      listener->close(ignored);
    }
    // The exit skips destructors and atexit handlers, and with them LeakSanitizer: a leak check
    // build runs the check here, with every live session still reachable.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(0);
  });
}

}  // namespace

int main() {
  // Peers that vanish mid-write must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every miner, pool and HTTP client costs a descriptor: take all the system grants.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  logEvent("Kavrin proxy (multi-slot) starting...");

  // Two threads: the network loop, which owns the slot table (targets, sessions, counters,
  // lookups), and the file thread, which reads and writes the files and hands the loop values
  // (the log's own thread, started by the first line, only writes standard error).
  // One thread only ever runs the network loop, and every socket and timer made on it is used by
  // that thread alone (other threads only post to it): so the reactor's lock on each descriptor is
  // left out, a lock and unlock less on every wait and every wake-up. Posting stays safe.
  asio::io_context network(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
  asio::io_context fileWork(1);
  auto fileWorkGuard = asio::make_work_guard(fileWork);

  // A switch's pool map write runs on the file thread (it fsyncs); its end is handed back.
  slotTable slots(network.get_executor(), [&network, &fileWork](std::array<poolTarget, slotCount> targets,
                                                                std::function<void()> written) {
    asio::post(fileWork, [&network, targets = std::move(targets), written = std::move(written)]() mutable {
      savePoolMap(targets, devicePaths);
      asio::post(network, std::move(written));
    });
  });
  // One poll for every file read again: the pool maps, the miner's configuration, and the access
  // files that guard /set.
  auto access = std::make_shared<accessFiles>(devicePaths);
  auto targetsLoaded = watchConfig(fileWork, network.get_executor(), slots, devicePaths,
                                   [access, loop = network.get_executor()](bool first) { access->poll(loop, first); });
  // Nothing is read from disk on the network loop: the trusted roots neither.
  readTrustedRootsOn(fileWork.get_executor());
  std::thread fileThread([&fileWork] { fileWork.run(); });
  fileThread.detach();

  startHTTPAPI(network, slots, [&slots](size_t detailed) { return describeDaemon(slots, detailed); }, access);
  // A miner that connects at boot should find its pool, not be closed for want of a target. The
  // loop does not run yet, so the slots are still this thread's to fill.
  slots.setFirstTargets(targetsLoaded.get());

  slotListeners listeners;
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    listeners[slot] = listenOnSlot(network, slot);
    logEvent("Slot %u listening on %s:%u", slot, slotListenHost, slotBasePort + slot);
    if (slot < slotCount - 1) acceptLoop(listeners[slot], slots[slot]);
  }
  waitForShutdown(network, listeners);
  // The last slot's accept loop is the process: when it ends, so does the daemon.
  acceptLoop(listeners[slotCount - 1], slots[slotCount - 1], [&network] { network.stop(); });
  network.run();
  flushLog();
  ::_exit(0);
}
