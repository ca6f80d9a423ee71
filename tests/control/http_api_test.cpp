#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "support/daemon_test.hpp"
#include "support/open_gate.hpp"

namespace kavrin::test {
namespace {

// What the daemon reads of a pool map copy at most.
constexpr size_t smallFileLimitForTest = 64 * 1024;

class httpApiTest : public daemonTest {
 protected:
  void startDaemon() {
    box.start();
    waitUntilListening(box);
  }
  std::string uiMap() { return box.readFile(box.uiDir() + "/pool_map.json"); }
  std::string configMap() { return box.readFile(box.configDir() + "/pool_map.json"); }
};

TEST_F(httpApiTest, RequestTable) {
  startDaemon();
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string logLine;  // empty: no switch may be logged
    std::string mapHolds;
  };
  const Case cases[] = {
      {getRequest("/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443&slot=2"), 200, "ok",
       "HTTP API: slot 2 -> pool:443 (TLS=true)", R"("real":"stratum+ssl://pool:443")"},
      {getRequest("/set?url=pool-b%3A3333&slot=1", "POST"), 200, "ok", "HTTP API: slot 1 -> pool-b:3333 (TLS=false)",
       R"("real":"stratum+tcp://pool-b:3333")"},
      {getRequest("/set?url=pool-c%3A1", "HEAD"), 200, "", "HTTP API: slot 0 -> pool-c:1 (TLS=false)",
       R"("real":"stratum+tcp://pool-c:1")"},
      {getRequest("/set?url=pool-d%3A1&slot=1", "GET", "1.0"), 200, "ok", "HTTP API: slot 1 -> pool-d:1", "pool-d:1"},
      {getRequest("/set?url=x%3A1", "OPTIONS"), 200, "", "", ""},
      {getRequest("/set?slot=1"), 400, "missing url\n", "", ""},
      {getRequest("/set?url=x%3A1&slot=7"), 400, "invalid slot\n", "", ""},
      {getRequest("/set?url=127.0.0.1%3A33301"), 400, "url points to the relay itself\n", "", ""},
      {getRequest("/set?url=stratum+tcp://pool:3333"), 400, "invalid url\n", "", ""},
      {getRequest("//set?url=x%3A1"), 301, "<a href=\"/set?url=x%3A1\">Moved Permanently</a>.\n\n", "", ""},
      {getRequest("/set/?url=x%3A1"), 404, "404 page not found\n", "", ""},
      {getRequest("/stats"), 404, "404 page not found\n", "", ""},
  };
  for (const Case& c : cases) {
    size_t mark = box.logCount();
    auto reply = httpExchange(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
    bool handler = c.status != 301 && c.status != 404;
    EXPECT_EQ(reply->has("access-control-allow-origin"), handler) << c.request;
    if (c.status == 301) {
      EXPECT_EQ(reply->headers["location"], "/set?url=x%3A1");
    }
    if (c.request.starts_with("HEAD")) {
      EXPECT_EQ(reply->headers["content-length"], "2");
    }
    if (c.logLine.empty()) {
      EXPECT_LT(box.waitForLog("HTTP API: slot", 100ms, mark), 0) << c.request;
    } else {
      EXPECT_GE(box.waitForLog(c.logLine, 2s, mark), 0) << c.request << box.logText();
      EXPECT_NE(uiMap().find(c.mapHolds), std::string::npos) << uiMap();
      EXPECT_EQ(uiMap(), configMap());
    }
  }
}

// A full descriptor table: each failed accept is logged with the wait before the next, the waits
// double up to their cap of 1 s, and the waiting client is answered once descriptors are free again.
TEST_F(httpApiTest, AcceptFailuresAreWaitedOut) {
  startDaemon();
  descriptorLimit files(box.pid());
  const std::string acceptFailed = "http: Accept error: Too many open files; retrying in ";
  // A round starts only once what the daemon was closing (the probe of its ports, the last round's
  // client) is closed, or the descriptor it frees after the exhaustion lets the next client in.
  const size_t idle = files.settledCount();
  // The ninth wait is the first one the cap cuts short (1,280 ms uncapped).
  const std::vector<std::string> expected = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1000ms"};
  std::unique_ptr<miner> waiting;
  std::vector<std::string> waits;
  // The file thread opens the pool maps now and then: a round in which its passing descriptor let
  // the client in, and so ended the failures early, is taken again.
  for (int round = 0; round < 3 && waits.size() < expected.size(); ++round) {
    files.restore();
    waiting.reset();
    eventually([&] { return files.openCount() <= idle; });
    size_t mark = box.logCount();
    files.exhaust();
    waiting = std::make_unique<miner>(apiPort);
    waits.clear();
    for (int line = box.waitForLog(acceptFailed, 2s, mark); line >= 0 && waits.size() < expected.size();
         line = box.waitForLog(acceptFailed, 3s, static_cast<size_t>(line) + 1)) {
      std::string text = box.logLines()[static_cast<size_t>(line)];
      waits.push_back(text.substr(text.find(acceptFailed) + acceptFailed.size()));
    }
  }
  EXPECT_EQ(waits, expected) << box.logText();

  files.restore();
  waiting->send(getRequest("/nothing-here"));
  auto reply = readHttpResponse(*waiting, false, 3s);
  ASSERT_TRUE(reply) << box.logText();
  EXPECT_EQ(reply->status, 404);
}

TEST_F(httpApiTest, KeepAliveAndDualStack) {
  startDaemon();
  miner connection(33380, "::1");
  ASSERT_TRUE(connection.connected());
  connection.send(getRequest("/set?url=one%3A1"));
  auto first = readHttpResponse(connection);
  connection.send(getRequest("/set?url=two%3A2&slot=1"));
  auto second = readHttpResponse(connection);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ok");
  EXPECT_EQ(second->body, "ok");
  // Bodies are read past, whatever their size or framing, and the next request is answered.
  connection.send("POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                  std::string(1048576, 'b') +
                  "POST /set?url=four%3A4 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n\r\n");
  auto afterBody = readHttpResponse(connection);
  auto afterChunks = readHttpResponse(connection);
  ASSERT_TRUE(afterBody && afterChunks);
  EXPECT_EQ(afterBody->status, 404);
  EXPECT_EQ(afterChunks->body, "ok");
  // HTTP/1.0 asking for keep-alive keeps the connection too.
  miner old(33380);
  old.send("GET /set?url=three%3A3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(readHttpResponse(old));
  old.send("GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto notFound = readHttpResponse(old);
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
}

TEST_F(httpApiTest, SwitchDropsTheMinerBeforeAnsweringAndTheReconnectUsesTheNewPool) {
  fakePool oldPool(poolBehaviour::echo);
  fakePool newPool(poolBehaviour::upperEcho);
  startWithPoolMap({"", "", tcpUrl(oldPool)});
  miner client(33302);
  client.send("before");
  ASSERT_EQ(client.receive(6), "before");

  miner api(33380);
  api.send(getRequest("/set?url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A" + std::to_string(newPool.port()) + "&slot=2"));
  auto reply = readHttpResponse(api);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // By the time "ok" is read, the miner's connection has already been closed: its end of stream
  // arrived before the reply did (loopback delivers in order of sending).
  EXPECT_TRUE(client.waitClosed(0ms));
  std::string address = "127.0.0.1:" + std::to_string(newPool.port());
  EXPECT_NE(uiMap().find(R"({"proxy":"stratum+tcp://127.0.0.1:33302","real":"stratum+tcp://)" + address + "\"}"),
            std::string::npos);
  EXPECT_EQ(uiMap(), configMap());

  miner again(33302);
  again.send("after");
  EXPECT_EQ(again.receive(5), "AFTER");
}

// The longest targets /set takes, on every slot and with characters the pool map escapes six-fold
// ("<" is written \u003c): the copies stay readable, and a restart finds all three again. One
// character more is refused, and nothing is written for it.
TEST_F(httpApiTest, LongestTargetsSurviveARestartAndLongerOnesAreRefused) {
  startDaemon();
  const std::string host(253, '<');
  const std::string pin = "sha256=" + std::string("AB") + [] {
    std::string rest;
    for (int i = 1; i < 32; ++i) rest += ":AB";
    return rest;
  }();
  ASSERT_EQ(pin.size(), maxPoolPinLength);
  const std::array<std::string, 3> urls = {
      "stratum%2Bssl%3A%2F%2F" + host + "%3A65535%23" + pin,
      "stratum%2Btcp%3A%2F%2F" + host + "%3A65534",
      host + "%3A65533",
  };
  for (unsigned slot = 0; slot < 3; ++slot) {
    auto reply = httpExchange(getRequest("/set?url=" + urls[slot] + "&slot=" + std::to_string(slot)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok") << slot;
  }
  std::string written = uiMap();
  EXPECT_GT(written.size(), 3 * 253 * 6u);
  EXPECT_LE(written.size(), smallFileLimitForTest);

  const std::string longer(254, '<');
  auto refused = httpExchange(getRequest("/set?url=" + longer + "%3A65535&slot=1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "invalid url\n");
  EXPECT_TRUE(uiMap() == written) << "the refused switch was written";

  ASSERT_EQ(box.stop(SIGTERM), 0);
  box.start();
  waitUntilListening(box);
  // The log cuts such long addresses; /status has them whole.
  auto status = httpExchange(getRequest("/status"));
  ASSERT_TRUE(status);
  for (const char* expected : {":65535\",\"tls\":true,\"pin\":\"sha256=AB:AB", ":65534\",\"tls\":false", ":65533\",\"tls\":false"}) {
    EXPECT_NE(status->body.find("\"address\":\"" + host + expected), std::string::npos) << expected;
  }
}

TEST_F(httpApiTest, StalledAndHostileClientsDoNotStopTheRelayOrTheEndpoint) {
  fakePool pool;
  startWithPoolMap({tcpUrl(pool), "", ""});
  miner stalled(33380);
  stalled.send("GET /set?url=a%3A1 HTTP/1.1\r\nHost: x\r\n");  // never finished
  // Garbage gets a 400 and a header past the limit a 431, each with the connection closed.
  miner garbage(33380);
  garbage.send(std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17));
  auto refused = readHttpResponse(garbage);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The body runs to the end of the connection.
  EXPECT_EQ(refused->body + garbage.receive(64, 2s), "400 Bad Request");
  EXPECT_TRUE(garbage.ended() || garbage.waitClosed(2s));
  miner huge(33380);
  huge.send("GET /set HTTP/1.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
  refused = readHttpResponse(huge);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(refused->body + huge.receive(64, 2s), "431 Request Header Fields Too Large");
  EXPECT_TRUE(huge.ended() || huge.waitClosed(2s));

  miner client(33300);
  client.send("still relaying");
  EXPECT_EQ(client.receive(14), "still relaying");
  auto reply = httpExchange(getRequest("/set?url=pool%3A1&slot=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(box.running());
}

// At the bound a new connection closes the one idle longest: a dashboard that connected after a
// crowd keeps its connection while more of the crowd arrives.
TEST_F(httpApiTest, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  startDaemon();
  std::vector<std::unique_ptr<miner>> crowd;
  for (size_t i = 0; i < apiMaxConnections; ++i) crowd.push_back(std::make_unique<miner>(33380));
  // The first one to connect is the last to have been answered: idle order, not accept order. The
  // last one's answer shows that every connection of the crowd has been accepted by then.
  for (size_t speaker : {apiMaxConnections - 1, size_t{0}}) {
    crowd[speaker]->send(getRequest("/stats"));
    auto answered = readHttpResponse(*crowd[speaker]);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 404);
  }
  miner dashboard(33380);
  miner latecomer(33380);
  EXPECT_TRUE(crowd[1]->waitClosed(2s));
  EXPECT_TRUE(crowd[2]->waitClosed(2s));
  dashboard.send(getRequest("/set?url=dash%3A1"));
  auto reply = readHttpResponse(dashboard);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  // The one that spoke last is still served on its kept-alive connection.
  crowd[0]->send(getRequest("/stats"));
  auto again = readHttpResponse(*crowd[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  EXPECT_GE(box.waitForLog("http: 64 connections open; closing the longest idle for each new one"), 0);
}

// Only when every connection is in the middle of a switch is a newcomer refused, and no switch is
// cut short to make room for it. The switches are held mid-way by a FIFO at the /config copy, which
// the pool map writer opens to read its base and waits at until the test lets it go.
TEST_F(httpApiTest, AtTheBoundOfSwitchesInFlightTheNewcomerIsRefused) {
  startDaemon();
  // The file thread's next open in /config (a switch's write, or a poll's read) is held there.
  openGate gate(box.configDir());
  if (!gate.ready() && *KAVRIN_EMULATOR) GTEST_SKIP() << "no fanotify under qemu-user";
  ASSERT_TRUE(gate.ready()) << "fanotify permission events: " << std::strerror(errno);
  std::vector<std::unique_ptr<miner>> switching;
  for (size_t i = 0; i < apiMaxConnections; ++i) {
    switching.push_back(std::make_unique<miner>(33380));
    switching.back()->send(getRequest("/set?url=held-" + std::to_string(i) + "%3A1&slot=" + std::to_string(i % 3)));
  }
  ASSERT_TRUE(gate.holdOpenBy(box.pid(), 5s)) << box.logText();
  ASSERT_TRUE(eventually([&] {
    auto lines = box.logLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
             return line.find("HTTP API: slot") != std::string::npos;
           }) == static_cast<long>(apiMaxConnections);
  })) << box.logText();

  miner newcomer(33380);
  try {
    newcomer.send(getRequest("/status"));
  } catch (const std::exception&) {
    // already closed by the daemon
  }
  EXPECT_FALSE(readHttpResponse(newcomer, false, 2s)) << "a newcomer got in while every connection was mid-switch";
  EXPECT_TRUE(newcomer.ended() || newcomer.waitClosed(2s));

  gate.lift();
  for (size_t i = 0; i < apiMaxConnections; ++i) {
    auto reply = readHttpResponse(*switching[i], false, 10s);
    ASSERT_TRUE(reply) << "switch " << i << " was cut short\n" << box.logText();
    EXPECT_EQ(reply->body, "ok");
  }
  EXPECT_NE(configMap().find("held-"), std::string::npos) << configMap();
}

// A dashboard page served by the device on another port (another origin) switches a pool with
// fetch() in a real browser.
TEST_F(httpApiTest, DashboardOnAnotherPortCanSwitch) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  startDaemon();
  std::string page =
      "<!doctype html><title>pending</title><script>"
      "fetch('http://127.0.0.1:33380/set?url='+encodeURIComponent('stratum+tcp://browser-pool:3333')+'&slot=1')"
      ".then(r=>r.text()).then(t=>{document.title='answer:'+t;document.body.textContent='answer:'+t;})"
      ".catch(e=>{document.title='error:'+e;document.body.textContent='error:'+e;});</script><body>pending</body>";
  box.writeFile(box.root() + "/index.html", page);
  // The page's own origin: another port, served by a tiny HTTP server.
  std::string serve = "cd " + box.root() + " && exec python3 -m http.server 8123 --bind 127.0.0.1 >/dev/null 2>&1";
  pid_t server = fork();
  if (server == 0) {
    execl("/bin/sh", "sh", "-c", serve.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 50 && !miner(8123).connected(); ++i) std::this_thread::sleep_for(100ms);
  std::string dom = box.root() + "/dom.html";
  std::string command = std::string(chromium) +
                        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update --disable-sync"
                        " --user-data-dir=" + box.root() + "/chromium --virtual-time-budget=5000 --dump-dom"
                        " http://127.0.0.1:8123/index.html > " + dom + " 2>/dev/null";
  int status = std::system(command.c_str());
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(status, 0);
  std::string shown = box.readFile(dom);
  EXPECT_NE(shown.find("answer:ok"), std::string::npos) << shown;
  EXPECT_GE(box.waitForLog("HTTP API: slot 1 -> browser-pool:3333 (TLS=false)", 2s), 0) << box.logText();
  EXPECT_NE(uiMap().find("stratum+tcp://browser-pool:3333"), std::string::npos);
}

}  // namespace
}  // namespace kavrin::test
