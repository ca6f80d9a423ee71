#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "support/daemon_test.hpp"
#include "support/openssl_server.hpp"
#include "support/test_ca.hpp"

namespace kavrin::test {
namespace {

class tlsTest : public daemonTest {
 protected:
  void SetUp() override {
    daemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ca = std::make_unique<testCa>(box.root());
    // Names the pools go by: pool.test from /etc/hosts, as a user's resolver would find it.
    box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 pool.test other.test\n");
  }

  // Only the test CA is trusted, whatever this machine exports.
  std::map<std::string, std::string> trustTestCa() const {
    return {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", box.root() + "/no-certs"}};
  }

  // Starts the daemon with slot 0 pointing at url and relays one message through it.
  bool relaysThrough(const std::string& url, std::map<std::string, std::string> env = {}) {
    if (env.empty()) env = trustTestCa();
    startWithPoolMap({url, "", ""}, env);
    miner client(33300);
    client.send("share\n");
    return client.receive(6, 12s) == "share\n";
  }

  // Points slot 1 at a TLS pool through the endpoint, which also drops slot 1's miner.
  static bool switchSlot1(unsigned short port) {
    auto reply = httpExchange(getRequest("/set?url=stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(port) + "&slot=1"));
    return reply && reply->body == "ok";
  }

  // Empty directories over every place a system keeps its trusted roots.
  void hideSystemRoots() {
    for (const char* directory : {"/etc/ssl", "/usr/lib/ssl", "/etc/pki"}) {
      struct stat info{};
      if (::stat(directory, &info) == 0) box.overlayDirectory(directory, {});
    }
  }

  // The log lines that say where the trusted roots came from.
  std::vector<std::string> rootsLines() {
    std::vector<std::string> found;
    for (const std::string& line : box.logLines())
      if (line.find("TLS: trusted roots") != std::string::npos) found.push_back(line.substr(9));
    return found;
  }

  std::unique_ptr<testCa> ca;
};

// `openssl s_server` listens here inside the test's own network namespace.
constexpr unsigned short opensslPort = 34443;

TEST_F(tlsTest, VerifiedPoolByDnsNameIPv4AndIPv6) {
  fakePool v4(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  fakePool v6(poolBehaviour::echo, "::1", &ca->trustedLeaf);
  std::string port4 = std::to_string(v4.port()), port6 = std::to_string(v6.port());
  box.writeFile(box.uiDir() + "/pool_map.json",
                poolMapJson({"stratum+ssl://pool.test:" + port4, "stratum+ssl://127.0.0.1:" + port4,
                             "stratum+ssl://[::1]:" + port6}));
  box.start(trustTestCa());
  waitUntilListening(box);
  for (unsigned short slot : {33300, 33301, 33302}) {
    miner client(slot);
    client.send("hello " + std::to_string(slot));
    EXPECT_EQ(client.receive(11, 12s), "hello " + std::to_string(slot)) << box.logText();
  }
  EXPECT_GE(box.waitForLog("Slot 0: connecting TLS to pool.test:" + port4, 2s), 0);
  EXPECT_GE(box.waitForLog("Slot 0: connected to pool.test:" + port4 + " (TLS=true)", 2s), 0);
  EXPECT_GE(box.waitForLog("Slot 2: connected to [::1]:" + port6 + " (TLS=true)", 2s), 0) << box.logText();
  // The name goes out as SNI, for a pool that serves several; an IP literal never does.
  EXPECT_EQ(v4.serverNames(), (std::vector<std::string>{"pool.test", ""}));
  EXPECT_EQ(v6.serverNames(), std::vector<std::string>{""});
}

// An IPv4 address in any spelling but four decimal numbers is never dialled: the resolver reads
// 127.0.0.010 as 127.0.0.8 (octal), while a certificate check reads 127.0.0.10. A pool at the
// resolver's reading holding a certificate for the other reading must not be relayed to as verified.
TEST_F(tlsTest, HostSpellingsAreDialledAndVerifiedAsOneAddress) {
  testChain chain = makeChain(box.root(), "ten", "ec -pkeyopt ec_paramgen_curve:P-256", "", "IP:127.0.0.10");
  constexpr unsigned short port = 34445;
  fakePool octalReading(poolBehaviour::echo, "127.0.0.8", &chain.leaf, port);
  fakePool decimalReading(poolBehaviour::upperEcho, "127.0.0.10", &chain.leaf, port);
  const std::string at = ":" + std::to_string(port);
  startWithPoolMap({"stratum+ssl://127.0.0.010" + at, "stratum+tcp://127.0.0.010" + at, "stratum+ssl://127.0.0.10" + at},
                   {{"SSL_CERT_FILE", chain.caFile}, {"SSL_CERT_DIR", ""}});
  for (unsigned short slot : {33300, 33301}) {
    miner client(slot);
    client.send("share");
    EXPECT_TRUE(client.waitClosed(5s)) << slot;
    std::string line = "Slot " + std::to_string(slot - 33300) + ": connect failed: ambiguous IPv4 address";
    EXPECT_GE(box.waitForLog(line, 2s), 0) << box.logText();
  }
  miner canonical(33302);
  canonical.send("share");
  EXPECT_EQ(canonical.receive(5, 10s), "SHARE") << box.logText();
  EXPECT_EQ(octalReading.accepted(), 0);

  for (const char* host : {"127.0.0.010", "127.10", "0x7f.0.0.10", "2130706442", "0177.0.0.012"}) {
    auto reply = httpExchange(getRequest(std::string("/set?url=stratum%2Bssl%3A%2F%2F") + host + "%3A" +
                                         std::to_string(port) + "&slot=1"));
    ASSERT_TRUE(reply) << host;
    EXPECT_EQ(reply->status, 400) << host;
    EXPECT_EQ(reply->body, "invalid url\n") << host;
  }
}

TEST_F(tlsTest, RefusesPoolsThatFailVerification) {
  struct Case {
    const char* what;
    const tlsIdentity* identity;
    std::string host;
  };
  const Case cases[] = {
      {"valid chain, wrong name", &ca->otherNameLeaf, "pool.test"},
      {"valid chain, wrong IP address", &ca->otherNameLeaf, "127.0.0.1"},
      {"untrusted chain", &ca->untrustedLeaf, "pool.test"},
  };
  box.start(trustTestCa());
  waitUntilListening(box);
  size_t from = 0;
  for (const Case& c : cases) {
    fakePool pool(poolBehaviour::echo, "127.0.0.1", c.identity);
    auto reply = httpExchange(getRequest("/set?url=stratum%2Bssl%3A%2F%2F" + c.host + "%3A" +
                                         std::to_string(pool.port()) + "&slot=1"));
    ASSERT_TRUE(reply && reply->status == 200) << c.what;
    miner client(33301);
    client.send("secret share");
    EXPECT_TRUE(client.waitClosed(12s)) << c.what;
    int line = box.waitForLog("Slot 1: connect failed: certificate verify failed", 2s, from);
    EXPECT_GE(line, 0) << c.what << "\n" << box.logText();
    from = static_cast<size_t>(std::max(line, 0)) + 1;
  }
}

TEST_F(tlsTest, RefusesATls11OnlyPool) {
  tlsIdentity old = ca->trustedLeaf;
  old.onlyTls11 = true;
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &old);
  // A permissive OpenSSL configuration, so that only the daemon's own floor of TLS 1.2 says no.
  box.writeFile(box.root() + "/permissive.cnf",
                "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  auto env = trustTestCa();
  env["OPENSSL_CONF"] = box.root() + "/permissive.cnf";
  EXPECT_FALSE(relaysThrough("stratum+ssl://pool.test:" + std::to_string(pool.port()), env));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: ", 2s), 0) << box.logText();
}

// An OpenSSL that cannot make a TLS client says why on every dial, not only the first.
TEST_F(tlsTest, ClientContextThatCannotBeMadeSaysWhyOnEveryDial) {
#ifdef KAVRIN_OPENSSL_READS_NO_CONFIG
  GTEST_SKIP() << "this build's OpenSSL reads no configuration file, so none can take its algorithms away";
#endif
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  // A configuration that loads no algorithms at all.
  box.writeFile(box.root() + "/no-algorithms.cnf",
                "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
  auto env = trustTestCa();
  env["OPENSSL_CONF"] = box.root() + "/no-algorithms.cnf";
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(pool.port()), "", ""}, env);
  size_t from = 0;
  for (int dial = 1; dial <= 2; ++dial) {
    miner client(33300);
    EXPECT_TRUE(client.waitClosed(5s)) << "dial " << dial;
    int line = box.waitForLog("Slot 0: connect failed: library has no ciphers", 2s, from);
    ASSERT_GE(line, 0) << "dial " << dial << "\n" << box.logText();
    from = static_cast<size_t>(line) + 1;
  }
}

TEST_F(tlsTest, HandshakeThatNeverAnswersGivesUpAfterTenSeconds) {
  fakePool pool(poolBehaviour::silent);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(pool.port()), "", ""}, trustTestCa());
  miner client(33300);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.waitClosed(15s));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 9s);
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: Connection timed out", 1s), 0) << box.logText();
}

// Both ways at once and in bulk: TLS writes that the pool cannot take at once are kept and finished
// in order, while the other direction goes on.
TEST_F(tlsTest, RelaysExactBytesBothWaysInBulk) {
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(pool.port()), "", ""}, trustTestCa());
  miner client(33300);
  const std::string bulk = randomBytes(8 << 20, 11);
  std::thread sender([&] { client.send(bulk); });
  std::string echoed = client.receive(bulk.size(), 30s);
  sender.join();
  EXPECT_TRUE(echoed == bulk) << "received " << echoed.size() << " of " << bulk.size() << " bytes";
}

// A pool that ends its stream right behind its last bytes: the miner gets every byte, then the end.
TEST_F(tlsTest, LastBytesBeforeThePoolsCloseNotifyAllArrive) {
  fakePool pool(poolBehaviour::burstThenEnd, "127.0.0.1", &ca->trustedLeaf);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(pool.port()), "", ""}, trustTestCa());
  for (int round = 0; round < 3; ++round) {
    miner client(33300);
    client.send("go\n");
    std::string received = client.receive(burstSize + 1, 20s);
    ASSERT_EQ(received.size(), burstSize) << box.logText();
    size_t wrong = 0;
    for (size_t i = 0; i < received.size(); ++i) wrong += received[i] != burstByte(i);
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(client.ended());
  }
}

// A miner that reconnects gets an abbreviated handshake with the same pool; after a switch to
// another pool and back, the old session is gone and the handshake is a full one again.
TEST_F(tlsTest, ReconnectResumesTheSessionUntilTheTargetChanges) {
  fakePool first(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  fakePool second(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(first.port()), "", ""}, trustTestCa());
  auto exchange = [] {
    miner client(33300);
    client.send("share\n");
    return client.receive(6, 5s) == "share\n";
  };
  auto switchTo = [](const fakePool& pool) {
    auto reply = httpExchange(getRequest("/set?url=stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(pool.port())));
    return reply && reply->body == "ok";
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(exchange()) << box.logText();
  EXPECT_EQ(first.handshakes(), 3);
  EXPECT_EQ(first.resumedHandshakes(), 2) << box.logText();

  ASSERT_TRUE(switchTo(second));
  ASSERT_TRUE(exchange()) << box.logText();
  ASSERT_TRUE(switchTo(first));
  ASSERT_TRUE(exchange()) << box.logText();
  EXPECT_EQ(second.resumedHandshakes(), 0);
  EXPECT_EQ(first.handshakes(), 4);
  EXPECT_EQ(first.resumedHandshakes(), 2) << "a session is never offered after its target changed";
}

// A session proves one earlier check, no more: once a dial to the same address fails its
// handshake (here an impostor took the name over for a while, with a certificate nobody vouches
// for), the kept session is dropped, and the next dial to the real pool is a full, verified
// handshake again rather than a resumption on the old word.
TEST_F(tlsTest, FailedHandshakeDropsTheKeptSession) {
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  fakePool impostor(poolBehaviour::echo, "127.0.0.2", &ca->untrustedLeaf, pool.port());
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(pool.port()), "", ""}, trustTestCa());
  auto exchange = [] {
    miner client(33300);
    client.send("share\n");
    return client.receive(6, 5s) == "share\n";
  };
  ASSERT_TRUE(exchange()) << box.logText();
  ASSERT_TRUE(exchange()) << box.logText();
  ASSERT_EQ(pool.resumedHandshakes(), 1) << "the second dial did not resume: nothing to drop";

  // Written in place, through the sandbox's own copy: nothing dials meanwhile.
  auto pointPoolTestAt = [](const std::string& ip) {
    std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.1 localhost\n" << ip << " pool.test\n";
  };
  pointPoolTestAt("127.0.0.2");
  {
    miner client(33300);
    EXPECT_TRUE(client.waitClosed(12s));
  }
  ASSERT_GE(box.waitForLog("Slot 0: connect failed: certificate verify failed", 2s), 0) << box.logText();
  EXPECT_EQ(impostor.handshakes(), 0);

  pointPoolTestAt("127.0.0.1");
  ASSERT_TRUE(exchange()) << box.logText();
  EXPECT_EQ(pool.handshakes(), 3);
  EXPECT_EQ(pool.resumedHandshakes(), 1) << "the session kept before the failed handshake was offered again";
}

// No SSL_CERT_* variables and nothing at OpenSSL's own default places (a static build looks only
// there): the roots are found where another distribution keeps its bundle. Settings that name
// places without a root are final, even with that bundle there, which would verify the pool.
TEST_F(tlsTest, FindsTrustedRootsInTheUsualPlaces) {
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  box.overlayDirectory("/etc/ssl", {{"cert.pem", box.readFile(ca->caFile)}});
  box.overlayDirectory("/usr/lib/ssl", {});
  std::string emptyFile = box.root() + "/empty.pem", emptyDirectory = box.root() + "/no-roots";
  box.writeFile(emptyFile, "");
  ASSERT_EQ(::mkdir(emptyDirectory.c_str(), 0755), 0);
  struct Case {
    std::map<std::string, std::string> env;
    std::string rootsLine;    // empty: none, and the dial fails with dialFailure
    std::string dialFailure;
  };
  const Case cases[] = {
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, "TLS: trusted roots from /etc/ssl/cert.pem", ""},
      {{{"SSL_CERT_FILE", emptyFile}, {"SSL_CERT_DIR", ""}}, "",
       "Slot 0: connect failed: no usable trusted root in SSL_CERT_FILE=" + emptyFile},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", emptyDirectory}}, "",
       "Slot 0: connect failed: no usable trusted root in SSL_CERT_DIR=" + emptyDirectory},
  };
  for (const Case& c : cases) {
    const std::string what = "SSL_CERT_FILE=" + c.env.at("SSL_CERT_FILE") + " SSL_CERT_DIR=" + c.env.at("SSL_CERT_DIR");
    EXPECT_EQ(relaysThrough("stratum+ssl://pool.test:" + std::to_string(pool.port()), c.env), c.dialFailure.empty())
        << what << "\n" << box.logText();
    EXPECT_EQ(rootsLines(), c.rootsLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.rootsLine})
        << what;
    if (!c.dialFailure.empty()) {
      EXPECT_GE(box.waitForLog(c.dialFailure, 2s), 0) << what << "\n" << box.logText();
    }
    EXPECT_EQ(box.stop(SIGTERM), 0);
  }
}

// A system without a single trusted root: the daemon falls back to the roots built into it (the
// tests' daemon is built with two throwaway CAs, the pools' one second, in place of Debian's
// bundle). Roots the system does have always win over the built-in ones. A daemon built with no
// roots of its own on such a system refuses every TLS pool and says why on each dial.
TEST_F(tlsTest, BuiltInRootsServeOnlyWhenTheSystemHasNone) {
  hideSystemRoots();
  std::string hashedDirectory = box.root() + "/hashed";
  ASSERT_EQ(::mkdir(hashedDirectory.c_str(), 0755), 0);
  box.writeFile(hashedDirectory + "/test-ca.pem", box.readFile(ca->caFile));
  ASSERT_EQ(std::system(("openssl rehash " + hashedDirectory).c_str()), 0);
  fakePool builtIn(poolBehaviour::echo, "127.0.0.1", &ca->builtInLeaf);
  fakePool system(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  fakePool stranger(poolBehaviour::echo, "127.0.0.1", &ca->untrustedLeaf);
  std::string emptyFile = box.root() + "/empty.pem", derFile = box.root() + "/ca.der", missing = box.root() + "/none.pem";
  std::string emptyDirectory = box.root() + "/no-roots";
  box.writeFile(emptyFile, "");
  ASSERT_EQ(::mkdir(emptyDirectory.c_str(), 0755), 0);
  ASSERT_EQ(std::system(("openssl x509 -in " + ca->caFile + " -outform DER -out " + derFile).c_str()), 0);
  struct Case {
    const char* what;
    const char* daemon;
    std::map<std::string, std::string> env;
    std::string rootsLine;
    std::vector<std::pair<const fakePool*, bool>> relayed;
    std::string dialFailure;  // on the log of every dial that failed, when not empty
  };
  const std::map<std::string, std::string> noSystemRoots = {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}};
  const Case cases[] = {
      {"no roots on the system", KAVRIN_PROXY_TEST_ROOTS_BINARY, noSystemRoots,
       "TLS: trusted roots built in (2 certificates)", {{&builtIn, true}, {&stranger, false}}, ""},
      {"SSL_CERT_FILE", KAVRIN_PROXY_TEST_ROOTS_BINARY, {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", ""}},
       "TLS: trusted roots from " + ca->caFile, {{&system, true}, {&builtIn, false}}, ""},
      {"SSL_CERT_DIR", KAVRIN_PROXY_TEST_ROOTS_BINARY, {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", hashedDirectory}},
       "TLS: trusted roots from " + hashedDirectory, {{&system, true}, {&builtIn, false}}, ""},
      {"SSL_CERT_FILE beside an empty SSL_CERT_DIR", KAVRIN_PROXY_TEST_ROOTS_BINARY,
       {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", emptyDirectory}}, "TLS: trusted roots from " + ca->caFile,
       {{&system, true}, {&builtIn, false}}, ""},
      // An explicit setting is final: nothing else is trusted in its place, the built-in roots included.
      {"empty SSL_CERT_FILE", KAVRIN_PROXY_TEST_ROOTS_BINARY, {{"SSL_CERT_FILE", emptyFile}, {"SSL_CERT_DIR", ""}}, "",
       {{&builtIn, false}, {&system, false}}, "Slot 1: connect failed: no usable trusted root in SSL_CERT_FILE=" + emptyFile},
      {"DER SSL_CERT_FILE", KAVRIN_PROXY_TEST_ROOTS_BINARY, {{"SSL_CERT_FILE", derFile}, {"SSL_CERT_DIR", ""}}, "",
       {{&system, false}}, "Slot 1: connect failed: no usable trusted root in SSL_CERT_FILE=" + derFile},
      {"missing SSL_CERT_FILE, empty SSL_CERT_DIR", KAVRIN_PROXY_TEST_ROOTS_BINARY,
       {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", emptyDirectory}}, "", {{&builtIn, false}},
       "Slot 1: connect failed: no usable trusted root in SSL_CERT_FILE=" + missing + ", SSL_CERT_DIR=" + emptyDirectory},
      {"no roots on the system, none built in", KAVRIN_PROXY_NO_ROOTS_BINARY, noSystemRoots,
       "TLS: trusted roots: none on this system and none built in", {{&builtIn, false}, {&system, false}},
       "Slot 1: connect failed: no trusted roots to verify the pool by: none on this system, none built in"},
  };
  for (const Case& c : cases) {
    box.useDaemon(c.daemon);
    box.start(c.env);
    waitUntilListening(box);
    // Nothing is loaded or parsed at start: a daemon with only plain pools never pays for roots.
    EXPECT_EQ(rootsLines(), std::vector<std::string>{}) << c.what << "\n" << box.logText();
    for (const auto& [pool, relayed] : c.relayed) {
      ASSERT_TRUE(switchSlot1(pool->port())) << c.what;
      size_t mark = box.logCount();
      miner client(33301);
      client.send("share\n");
      if (relayed)
        EXPECT_EQ(client.receive(6, 12s), "share\n") << c.what << "\n" << box.logText();
      else
        EXPECT_TRUE(client.waitClosed(12s)) << c.what << "\n" << box.logText();
      if (!c.dialFailure.empty()) {
        EXPECT_GE(box.waitForLog(c.dialFailure, 2s, mark), 0) << c.what << "\n" << box.logText();
      }
    }
    // Once per run, at the first TLS dial, however many follow.
    // rootsLine empty: the settings yield no root; no other place is even looked at.
    EXPECT_EQ(rootsLines(), c.rootsLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.rootsLine})
        << c.what << "\n" << box.logText();
    // Loaded at the first TLS dial, not at start.
    if (!c.rootsLine.empty()) {
      EXPECT_LT(box.waitForLog("Slot 1: connecting TLS", 0s), box.waitForLog("TLS: trusted roots", 0s)) << c.what;
    }
    EXPECT_EQ(box.stop(SIGTERM), 0);
  }
}

// Relays one line each way through the daemon's slot 0 to an `openssl s_server` pool.
void exchangeThrough(miner& client, opensslServer& pool, const std::string& tag) {
  client.send("up " + tag + "\n");
  EXPECT_NE(pool.waitFor("up " + tag + "\n"), std::string::npos) << "the pool never got: up " << tag;
  pool.type("down " + tag);
  EXPECT_EQ(client.receive(6 + tag.size(), 10s), "down " + tag + "\n");
}

// TLS 1.3 key updates from the pool, alone and asking for one back, in the middle of a session:
// bytes keep flowing both ways, and the requested update is answered.
TEST_F(tlsTest, KeyUpdatesFromThePoolKeepRelayingBothWays) {
  // No session tickets: the key update is the first record that carries no bytes for the miner.
  opensslServer pool(box.root(), opensslPort, ca->trustedLeaf, {"-tls1_3", "-num_tickets", "0"});
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(opensslPort), "", ""}, trustTestCa());
  miner client(33300);
  exchangeThrough(client, pool, "first");
  const std::string sent = ">>> TLS 1.3, Handshake [length 0005], KeyUpdate";
  const std::string received = "<<< TLS 1.3, Handshake [length 0005], KeyUpdate";
  size_t at = pool.output().size();
  int round = 0;
  for (const std::string command : {"k", "K", "k", "K"}) {
    // Each round's lines are told apart: the pool's output is searched from its start.
    const std::string tag = "after " + command + " (" + std::to_string(++round) + ")";
    pool.type(command);
    at = pool.waitFor(sent, at);
    ASSERT_NE(at, std::string::npos) << pool.output();
    // The console reads its next line only after this one has been acted on.
    at = pool.waitFor("SSL_do_handshake -> 1", at);
    ASSERT_NE(at, std::string::npos) << pool.output();
    exchangeThrough(client, pool, tag);
    // A requested update is answered before the next bytes to the pool.
    size_t answer = pool.waitFor(received, at, 0ms);
    EXPECT_EQ(answer != std::string::npos && answer < pool.waitFor("up " + tag, at, 0ms), command == "K")
        << tag << ":\n" << pool.output();
    at = pool.waitFor("up " + tag, at);
  }
  EXPECT_EQ(box.logText().find("session ended"), std::string::npos) << box.logText();
}

// A TLS 1.2 pool that asks to renegotiate is told no: the daemon never runs a second handshake
// under a running session (OpenSSL's server then ends the connection).
TEST_F(tlsTest, RenegotiationFromThePoolIsRefused) {
  opensslServer pool(box.root(), opensslPort, ca->trustedLeaf, {"-tls1_2"});
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(opensslPort), "", ""}, trustTestCa());
  miner client(33300);
  exchangeThrough(client, pool, "first");
  pool.type("r");
  EXPECT_NE(pool.waitFor("no renegotiation"), std::string::npos) << pool.output();
  EXPECT_TRUE(client.waitClosed(10s));
  EXPECT_GE(box.waitForLog("Slot 0: session ended for pool.test:" + std::to_string(opensslPort)), 0) << box.logText();
}

// What a pool may present and negotiate, against `openssl s_server`: RSA (PKCS#1 v1.5 and PSS
// signatures) and ECDSA chains, TLS 1.2 and 1.3, each key exchange group and each AEAD. Every
// combination relays both ways with the chain and the name verified; a chain for another name and
// one nobody trusts are refused. The daemon starts afresh for each, so no session is resumed.
TEST_F(tlsTest, PoolCertificatesVersionsAndGroupsMatrix) {
  const std::string dir = box.root();
  struct Chain {
    const char* what;
    testChain chain;
    const char* keyExchange;  // the TLS 1.2 suites' prefix for the certificate's key
  };
  const Chain chains[] = {
      {"RSA-2048, PKCS#1 v1.5", makeChain(dir, "rsa2048", "rsa:2048", "-sha256"), "ECDHE-RSA-"},
      {"RSA-4096, PSS", makeChain(dir, "rsa4096", "rsa:4096", "-sha512 -sigopt rsa_padding_mode:pss"), "ECDHE-RSA-"},
      {"ECDSA P-256", makeChain(dir, "p256", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha256"), "ECDHE-ECDSA-"},
      {"ECDSA P-384", makeChain(dir, "p384", "ec -pkeyopt ec_paramgen_curve:P-384", "-sha384"), "ECDHE-ECDSA-"},
  };
  const testChain otherName = makeChain(dir, "other", "rsa:2048", "-sha256", "DNS:other.test");
  const testChain stranger = makeChain(dir, "stranger", "rsa:2048", "-sha256");
  std::string trusted;
  for (const Chain& c : chains) trusted += box.readFile(c.chain.caFile);
  box.writeFile(dir + "/matrix-roots.pem", trusted + box.readFile(otherName.caFile));
  const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", dir + "/matrix-roots.pem"},
                                                  {"SSL_CERT_DIR", dir + "/no-certs"}};
  const std::string url = "stratum+ssl://pool.test:" + std::to_string(opensslPort);
  const char* groups[] = {"X25519", "P-256", "P-384"};
  // One AEAD per group, so each certificate and version meets all three.
  const char* tls13Suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
  const char* tls12Suites[] = {"AES128-GCM-SHA256", "AES256-GCM-SHA384", "CHACHA20-POLY1305"};

  for (const Chain& c : chains) {
    for (bool tls13 : {false, true}) {
      for (size_t g = 0; g < std::size(groups); ++g) {
        const std::string suite = tls13 ? tls13Suites[g] : std::string(c.keyExchange) + tls12Suites[g];
        SCOPED_TRACE(std::string(c.what) + (tls13 ? ", TLS 1.3, " : ", TLS 1.2, ") + groups[g] + ", " + suite);
        opensslServer pool(dir, opensslPort, c.chain.leaf,
                           {tls13 ? "-tls1_3" : "-tls1_2", "-groups", groups[g], tls13 ? "-ciphersuites" : "-cipher", suite});
        startWithPoolMap({url, "", ""}, env);
        miner client(33300);
        exchangeThrough(client, pool, std::to_string(g));
        EXPECT_NE(pool.output().find("CIPHER is " + suite), std::string::npos) << pool.output() << box.logText();
        ASSERT_EQ(box.stop(SIGTERM), 0);
      }
    }
  }
  for (const testChain* refused : {&otherName, &stranger}) {
    opensslServer pool(dir, opensslPort, refused->leaf, {});
    startWithPoolMap({url, "", ""}, env);
    miner client(33300);
    client.send("secret share\n");
    EXPECT_TRUE(client.waitClosed(12s)) << refused->leaf.certificateFile;
    EXPECT_GE(box.waitForLog("Slot 0: connect failed: certificate verify failed", 2s), 0) << box.logText();
    ASSERT_EQ(box.stop(SIGTERM), 0);
  }
}

// The fingerprint as a URL may carry it: lower case, without the colons.
std::string compactPin(std::string fingerprint) {
  std::erase(fingerprint, ':');
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return fingerprint;
}

// The same fingerprint, but for its last byte.
std::string lastByteChanged(std::string fingerprint) {
  fingerprint.back() = fingerprint.back() == '0' ? '1' : '0';
  return fingerprint;
}

// A pool with its own certificate is trusted by its pin alone, in either spelling, whatever name
// it is dialled by; without the pin or with another one it is refused, and the log shows what it
// sent. A session is never resumed across pins; the watcher notices a changed pin; a pin on a
// plain TCP pool is refused, never relayed without TLS.
TEST_F(tlsTest, PinnedPoolIsTrustedByItsCertificateAlone) {
  tlsIdentity own = makeSelfSigned(box.root(), "solo");
  std::string pin = fingerprintOf(own.certificateFile);
  std::string otherPin = fingerprintOf(makeSelfSigned(box.root(), "impostor").certificateFile);
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &own);
  fakePool plain(poolBehaviour::echo);
  const std::string port = std::to_string(pool.port());
  // other.test is not among the certificate's names: only the pin can vouch for it.
  std::array<std::string, 3> urls = {"stratum+ssl://pool.test:" + port, "stratum+ssl://pool.test:" + port + "#sha256=" + pin,
                                     "stratum+ssl://other.test:" + port + "#sha256=" + compactPin(pin)};
  startWithPoolMap(urls, trustTestCa());
  auto relays = [](unsigned short slot) {
    miner client(slot);
    client.send("share\n");
    return client.receive(6, 10s) == "share\n";
  };
  EXPECT_FALSE(relays(33300));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: certificate verify failed", 2s), 0) << box.logText();
  EXPECT_TRUE(relays(33301)) << box.logText();
  EXPECT_TRUE(relays(33301)) << box.logText();
  EXPECT_TRUE(relays(33302)) << box.logText();
  EXPECT_EQ(pool.resumedHandshakes(), 1);
  auto status = httpExchange(getRequest("/status"));
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"pin\":\"sha256=" + pin + "\""), std::string::npos) << status->body;

  // Another pin on slot 1, one that differs from the first byte on and one that differs in the
  // last byte only: its session with the pool is not resumed, the pool is refused, and the last
  // error names what the pool presented.
  for (const std::string& wrongPin : {otherPin, lastByteChanged(pin)}) {
    int handshakes = pool.handshakes();
    auto reply = httpExchange(getRequest("/set?url=stratum%2Bssl%3A%2F%2Fpool.test%3A" + port + "%23sha256%3D" +
                                         wrongPin + "&slot=1"));
    ASSERT_TRUE(reply && reply->body == "ok");
    EXPECT_FALSE(relays(33301)) << "pinned sha256=" << wrongPin;
    EXPECT_GE(box.waitForLog("Slot 1: connect failed: certificate verify failed: the pool's certificate is not the "
                             "pinned sha256=" + wrongPin + "; the pool presented subject=solo, notAfter=" +
                                 dateOf(own.certificateFile, "enddate") + ", sha256=" + pin,
                             2s),
              0)
        << box.logText();
    EXPECT_EQ(pool.handshakes(), handshakes) << "the pool's certificate was taken on an earlier session's word";
  }

  // A pin on plain TCP: refused at the endpoint, and from a file it fails the dial.
  auto reply = httpExchange(getRequest("/set?url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A" + std::to_string(plain.port()) +
                                       "%23sha256%3D" + pin + "&slot=0"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  urls[0] = "stratum+tcp://127.0.0.1:" + std::to_string(plain.port()) + "#sha256=" + pin;
  // Only the pin of slot 2 changes: the watcher takes that as a change too.
  urls[2] = "stratum+ssl://other.test:" + port + "#sha256=" + otherPin;
  size_t before = box.logCount();
  box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson(urls));
  ASSERT_GE(box.waitForLog("Slot 2 target changed: other.test:" + port + " (TLS=true)", 8s, before), 0)
      << box.logText();
  ASSERT_GE(box.waitForLog("Slot 0 target changed: 127.0.0.1:" + std::to_string(plain.port()) + " (TLS=false)", 1s, before), 0)
      << box.logText();
  EXPECT_FALSE(relays(33302));
  EXPECT_FALSE(relays(33300));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: a certificate pin needs a stratum+ssl:// pool", 2s), 0)
      << box.logText();
  EXPECT_EQ(plain.accepted(), 0);
}

// A board without a battery-backed clock boots in 1970: until the clock is set, certificates are
// checked at this build's date. One that is valid only from after the build is let through (with
// one line that says so); one that had expired by the build's date is not.
TEST_F(tlsTest, UnsetClockChecksDatesAtTheBuildsDate) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "libfaketime and the sanitizers' runtimes both want to come first and take over the clock";
#endif
  if (!std::string(KAVRIN_EMULATOR).empty()) GTEST_SKIP() << "an emulated daemon's clock is the host kernel's";
  std::string faketime;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib"))
    if (std::filesystem::exists(entry.path() / "faketime/libfaketime.so.1")) faketime = entry.path() / "faketime/libfaketime.so.1";
  if (faketime.empty()) {
    // CI installs it and must not pass by skipping.
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "libfaketime is not installed (Debian's faketime)";
    GTEST_SKIP() << "libfaketime is not installed (Debian's faketime)";
  }
  fakePool current(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);  // valid from now on, after the build
  tlsIdentity expired = makeExpiredLeaf(box.root());
  fakePool stale(poolBehaviour::echo, "127.0.0.1", &expired);
  auto env = trustTestCa();
  env["LD_PRELOAD"] = faketime;
  env["FAKETIME"] = "@1970-01-02 00:00:00";
  env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(current.port()),
                    "stratum+ssl://pool.test:" + std::to_string(stale.port()), ""},
                   env);
  auto status = httpExchange(getRequest("/status"));
  ASSERT_TRUE(status);
  size_t startTime = status->body.find("\"start_time\":");
  ASSERT_NE(startTime, std::string::npos) << status->body;
  if (std::stoll(status->body.substr(startTime + 13)) > 1000000000)
    GTEST_SKIP() << "the daemon's clock cannot be moved here (a static or emulated build): " << status->body;

  // The second session is resumed: it verified nothing, and leaves the first one's word on the trust.
  for (int session = 0; session < 2; ++session) {
    miner client(33300);
    client.send("share\n");
    EXPECT_EQ(client.receive(6, 10s), "share\n") << box.logText();
  }
  EXPECT_EQ(current.resumedHandshakes(), 1);
  status = httpExchange(getRequest("/status"));
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find("\"trusted_by\":\"roots at the build date (clock unset)\""), std::string::npos)
      << status->body;
  EXPECT_GE(box.waitForLog("TLS: the clock reads 1970-01-02T", 2s), 0) << box.logText();
  miner late(33301);
  late.send("share\n");
  EXPECT_TRUE(late.waitClosed(10s));
  EXPECT_GE(box.waitForLog("Slot 1: connect failed: certificate verify failed: certificate has expired", 2s), 0)
      << box.logText();
  auto lines = box.logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("TLS: the clock reads") != std::string::npos; }),
            1)
      << "said once, at the first dial";

  // A clock that is set changes nothing: a certificate valid only from later on is refused.
  ASSERT_EQ(box.stop(SIGTERM), 0);
  tlsIdentity notYet = makeFutureLeaf(box.root());
  fakePool early(poolBehaviour::echo, "127.0.0.1", &notYet);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(early.port()), "", ""}, trustTestCa());
  miner onTime(33300);
  onTime.send("share\n");
  EXPECT_TRUE(onTime.waitClosed(10s));
  EXPECT_GE(box.waitForLog("Slot 0: connect failed: certificate verify failed: certificate is not yet valid", 2s), 0)
      << box.logText();
  EXPECT_LT(box.waitForLog("TLS: the clock reads", 0s), 0) << box.logText();
}

}  // namespace
}  // namespace kavrin::test
