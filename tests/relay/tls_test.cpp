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

// No SSL_CERT_* variables and nothing at OpenSSL's own default places (a static build looks only
// there): the roots are found where another distribution keeps its bundle.
TEST_F(tlsTest, FindsTrustedRootsInTheUsualPlaces) {
  fakePool pool(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  box.overlayDirectory("/etc/ssl", {{"cert.pem", box.readFile(ca->caFile)}});
  box.overlayDirectory("/usr/lib/ssl", {});
  EXPECT_TRUE(relaysThrough("stratum+ssl://pool.test:" + std::to_string(pool.port()),
                            {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}))
      << box.logText();
  EXPECT_EQ(rootsLines(), std::vector<std::string>{"TLS: trusted roots from /etc/ssl/cert.pem"});
}

// A system without a single trusted root: the daemon falls back to the roots built into it (the
// tests' daemon is built with two throwaway CAs, the pools' one second, in place of Debian's
// bundle). Roots the system does have always win over the built-in ones.
TEST_F(tlsTest, BuiltInRootsServeOnlyWhenTheSystemHasNone) {
  hideSystemRoots();
  std::string hashedDirectory = box.root() + "/hashed";
  ASSERT_EQ(::mkdir(hashedDirectory.c_str(), 0755), 0);
  box.writeFile(hashedDirectory + "/test-ca.pem", box.readFile(ca->caFile));
  ASSERT_EQ(std::system(("openssl rehash " + hashedDirectory).c_str()), 0);
  fakePool builtIn(poolBehaviour::echo, "127.0.0.1", &ca->builtInLeaf);
  fakePool system(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  fakePool stranger(poolBehaviour::echo, "127.0.0.1", &ca->untrustedLeaf);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string rootsLine;
    std::vector<std::pair<const fakePool*, bool>> relayed;
  };
  const Case cases[] = {
      {"no roots anywhere", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       "TLS: trusted roots built in (2 certificates)", {{&builtIn, true}, {&stranger, false}}},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", ""}},
       "TLS: trusted roots from " + ca->caFile, {{&system, true}, {&builtIn, false}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", hashedDirectory}},
       "TLS: trusted roots from " + hashedDirectory, {{&system, true}, {&builtIn, false}}},
  };
  box.useDaemon(KAVRIN_PROXY_TEST_ROOTS_BINARY);
  for (const Case& c : cases) {
    box.start(c.env);
    waitUntilListening(box);
    // Nothing is loaded or parsed at start: a daemon with only plain pools never pays for roots.
    EXPECT_EQ(rootsLines(), std::vector<std::string>{}) << c.what << "\n" << box.logText();
    for (const auto& [pool, relayed] : c.relayed) {
      ASSERT_TRUE(switchSlot1(pool->port())) << c.what;
      miner client(33301);
      client.send("share\n");
      if (relayed)
        EXPECT_EQ(client.receive(6, 12s), "share\n") << c.what << "\n" << box.logText();
      else
        EXPECT_TRUE(client.waitClosed(12s)) << c.what << "\n" << box.logText();
    }
    // Once per run, at the first TLS dial, however many follow.
    EXPECT_EQ(rootsLines(), std::vector<std::string>{c.rootsLine}) << c.what << "\n" << box.logText();
    EXPECT_LT(box.waitForLog("Slot 1: connecting TLS", 0s), box.waitForLog("TLS: trusted roots", 0s)) << c.what;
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

}  // namespace
}  // namespace kavrin::test
