// The daemon's counterpart in the device scenario on the ARM kernel: pools, miners, a DNS server that
// never answers, and a reader of the pool map, in one static binary beside the daemon.
//
//   device_peer pool PORT echo|upper [CERT KEY]   serve until killed (TLS with a certificate)
//   device_peer exchange PORT BYTES echo|upper    one session: BYTES relayed both ways, checked
//   device_peer hold PORT COUNT                   COUNT idle sessions; exits 0 once one is dropped
//   device_peer dns-silent                        UDP 127.0.0.1:53, reads queries, answers none
//   device_peer pool-map FILE                     decode a pool map copy, print each slot's pool
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "support/client.hpp"
#include "support/fake_pool.hpp"

namespace {

using namespace kavrin;
using namespace kavrin::test;

// The scenario reads these lines while the process is still running: each goes out at once.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

unsigned short portArgument(const char* text) { return static_cast<unsigned short>(std::atoi(text)); }

// Every byte value, with a period (251) that never lines up with a buffer boundary.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

std::string upperCased(std::string bytes) {
  std::transform(bytes.begin(), bytes.end(), bytes.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  return bytes;
}

int servePool(int argc, char** argv) {
  if (argc != 4 && argc != 6) return 2;
  auto behaviour = std::strcmp(argv[3], "upper") == 0 ? poolBehaviour::upperEcho : poolBehaviour::echo;
  tlsIdentity identity;
  if (argc == 6) identity = {argv[4], argv[5], false, ""};
  fakePool pool(behaviour, "127.0.0.1", argc == 6 ? &identity : nullptr, portArgument(argv[2]));
  say("pool on 127.0.0.1:" + std::to_string(pool.port()));
  for (;;) ::pause();
}

// Chunk by chunk, each read back before the next is sent: the echo never backs up into our send.
int exchange(int argc, char** argv) {
  if (argc != 5) return 2;
  bool upper = std::strcmp(argv[4], "upper") == 0;
  size_t total = std::strtoul(argv[3], nullptr, 10);
  miner session(portArgument(argv[2]));
  if (!session.connected()) return say("exchange: cannot connect to the slot"), 1;
  std::string bytes = pattern(total);
  constexpr size_t chunk = 16384;
  for (size_t offset = 0; offset < total; offset += chunk) {
    std::string sent = bytes.substr(offset, chunk);
    session.send(sent);
    std::string back = session.receive(sent.size(), 15s);
    if (back != (upper ? upperCased(sent) : sent)) {
      say("exchange: bytes differ or missing after offset " + std::to_string(offset));
      return 1;
    }
  }
  say("exchange: " + std::to_string(total) + " bytes relayed both ways, exact");
  return 0;
}

int holdSessions(int argc, char** argv) {
  if (argc != 4) return 2;
  long count = std::atol(argv[3]);
  std::vector<std::unique_ptr<miner>> sessions;
  const std::string hello = "hello\n";
  // Eight at a time, side by side: the pool is named, and a slot looks up at most eight names at
  // once, refusing the dials beyond that, which a slow guest's burst of a hundred would reach.
  constexpr long batch = 8;
  for (long first = 0; first < count; first += batch) {
    for (long i = first; i < std::min(count, first + batch); ++i) {
      sessions.push_back(std::make_unique<miner>(portArgument(argv[2])));
      if (!sessions.back()->connected()) return say("hold: cannot connect"), 1;
      sessions.back()->send(hello);
    }
    // Each session has relayed once before it counts as held.
    for (long i = first; i < static_cast<long>(sessions.size()); ++i)
      if (sessions[i]->receive(hello.size(), 60s) != hello) return say("hold: a session did not relay"), 1;
  }
  say("hold: " + std::to_string(count) + " sessions relayed once, now idle");
  std::vector<pollfd> waiting;
  for (auto& session : sessions) waiting.push_back({session->descriptor(), POLLIN, 0});
  while (::poll(waiting.data(), waiting.size(), -1) >= 0) {
    for (auto& entry : waiting)
      if (entry.revents) return say("hold: a session was dropped"), 0;
  }
  return 1;
}

int silentDns() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return say("dns-silent: cannot bind 127.0.0.1:53"), 1;
  say("dns-silent: on 127.0.0.1:53, answering nothing");
  char query[1500];
  while (::recv(fd, query, sizeof query, 0) >= 0) {
  }
  return 1;
}

int printPoolMap(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string text;
  multiPoolMap map;
  if (readWholeFile(argv[2], text, smallFileLimit)) return say(std::string("pool-map: cannot read ") + argv[2]), 1;
  if (!decodePoolMap(text, map)) return say(std::string("pool-map: does not decode: ") + argv[2]), 1;
  for (size_t slot = 0; slot < map.Pools.size(); ++slot) {
    const auto& entry = map.Pools[slot];
    std::printf("slot %zu: %s\n", slot, entry ? entry->Real.c_str() : "null");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  int status = 2;
  if (command == "pool") status = servePool(argc, argv);
  if (command == "exchange") status = exchange(argc, argv);
  if (command == "hold") status = holdSessions(argc, argv);
  if (command == "dns-silent") status = silentDns();
  if (command == "pool-map") status = printPoolMap(argc, argv);
  if (status == 2) std::fprintf(stderr, "usage: see the top of device_peer.cpp\n");
  return status;
}
