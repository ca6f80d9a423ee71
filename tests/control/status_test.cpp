#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/daemon_test.hpp"
#include "support/test_ca.hpp"

namespace kavrin::test {
namespace {

namespace json = boost::json;

// "" when the command succeeds, else what it printed.
std::string verdictOf(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char chunk[512];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  int status = ::pclose(pipe);
  return status == 0 ? "" : output.empty() ? command + " failed" : output;
}

class statusTest : public daemonTest {
 protected:
  void SetUp() override {
    daemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ca = std::make_unique<testCa>(box.root());
    box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 pool.test\n");
    // No DNS server answers in the sandbox: a name outside /etc/hosts fails to resolve at once.
    box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  }

  std::map<std::string, std::string> trustTestCa() const {
    return {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", box.root() + "/no-certs"}};
  }

  static json::value status() {
    auto reply = httpExchange(getRequest("/status"));
    if (!reply || reply->status != 200) return nullptr;
    return json::parse(reply->body);
  }

  static std::string metrics() {
    auto reply = httpExchange(getRequest("/metrics"));
    return reply && reply->status == 200 ? reply->body : "";
  }

  // One echoed exchange of n bytes through a slot.
  static bool relay(miner& client, size_t n, unsigned seed) {
    std::string bytes = randomBytes(n, seed);
    client.send(bytes);
    return client.receive(n, 12s) == bytes;
  }

  // promtool parses the text as Prometheus does and lints names, types and units.
  std::string promtoolVerdict(const std::string& text) {
    std::string file = box.root() + "/metrics.txt";
    box.writeFile(file, text);
    return verdictOf("promtool check metrics < " + file);
  }

  // The leaf's expiry in seconds since 1970, worked out in 64 bits from its calendar date: the
  // ARM build's time_t stops in 2038, and the leaf runs past it.
  static std::int64_t expiryOf(const std::string& certificateFile) {
    FILE* file = std::fopen(certificateFile.c_str(), "r");
    X509* leaf = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    std::tm at{};
    ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &at);
    X509_free(leaf);
    // Days from 1970-01-01 to the date, counting years from March so the leap day comes last.
    std::int64_t year = at.tm_year + 1900 - (at.tm_mon < 2);
    std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    std::int64_t yearOfEra = year - era * 400;
    std::int64_t dayOfYear = (153 * (at.tm_mon + (at.tm_mon < 2 ? 10 : -2)) + 2) / 5 + at.tm_mday - 1;
    std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + at.tm_hour * 3600 + at.tm_min * 60 + at.tm_sec;
  }

  std::unique_ptr<testCa> ca;
};

std::string textOf(const json::value& value) { return value.is_string() ? std::string(value.as_string()) : "<not text>"; }

bool hasPromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

TEST_F(statusTest, PlainAndTlsSessionsReportTheirBytesExactly) {
  fakePool plain(poolBehaviour::echo);
  // A suite other than the one both sides would pick by default: the report must name what was
  // negotiated, not any cipher.
  tlsIdentity chachaOnly = ca->longLivedLeaf;
  chachaOnly.tls13Suites = "TLS_CHACHA20_POLY1305_SHA256";
  fakePool secure(poolBehaviour::echo, "127.0.0.1", &chachaOnly);
  std::string secureAddress = "pool.test:" + std::to_string(secure.port());
  startWithPoolMap({tcpUrl(plain), "stratum+ssl://" + secureAddress, ""}, trustTestCa());

  // A first TLS session leaves the slot a session to resume: the second one is resumed.
  {
    miner first(33301);
    ASSERT_TRUE(relay(first, 100, 1)) << box.logText();
  }
  ASSERT_TRUE(eventually([] { return status().at("slots").at(1).at("sessions_open") == 0; }));
  miner plainMiner(33300), tlsMiner(33301);
  ASSERT_TRUE(relay(plainMiner, 1000, 2));
  ASSERT_TRUE(relay(plainMiner, 234, 3));
  ASSERT_TRUE(relay(tlsMiner, 70000, 4)) << box.logText();

  json::value document = status();
  ASSERT_TRUE(document.is_object());
  // The version project() sets, not one of its own.
  EXPECT_EQ(textOf(document.at("version")), KAVRIN_PROJECT_VERSION);
  EXPECT_EQ(textOf(document.at("openssl")), OpenSSL_version(OPENSSL_VERSION));
  const json::value& slot0 = document.at("slots").at(0);
  const json::value& slot1 = document.at("slots").at(1);
  const json::value& slot2 = document.at("slots").at(2);
  EXPECT_EQ(textOf(slot0.at("listen")), "127.0.0.1:33300");
  EXPECT_EQ(textOf(slot0.at("target").at("address")), "127.0.0.1:" + std::to_string(plain.port()));
  EXPECT_EQ(slot0.at("target").at("tls"), false);
  EXPECT_EQ(slot0.at("sessions_open"), 1);
  EXPECT_EQ(slot0.at("sessions_started"), 1);
  EXPECT_EQ(slot0.at("sessions_failed"), 0);
  EXPECT_EQ(slot0.at("bytes_to_pool"), 1234);
  EXPECT_EQ(slot0.at("bytes_to_miner"), 1234);
  EXPECT_EQ(slot0.at("last_error"), nullptr);
  EXPECT_TRUE(slot0.at("last_connect").is_int64());
  const json::value& plainSession = slot0.at("sessions").at(0);
  EXPECT_EQ(plainSession.at("bytes_to_pool"), 1234);
  EXPECT_EQ(plainSession.at("bytes_to_miner"), 1234);
  EXPECT_EQ(plainSession.at("tls"), nullptr);
  EXPECT_TRUE(textOf(plainSession.at("miner")).starts_with("127.0.0.1:"));
  // qemu-user does not pass TCP_INFO through: the round trip is then unknown.
  if (std::string(KAVRIN_EMULATOR).empty() || !plainSession.at("rtt_us").is_null()) {
    EXPECT_GT(plainSession.at("rtt_us").to_number<std::int64_t>(), 0);
    EXPECT_TRUE(plainSession.at("rttvar_us").is_number());
  }

  EXPECT_EQ(slot1.at("target").at("tls"), true);
  EXPECT_EQ(slot1.at("sessions_open"), 1);
  EXPECT_EQ(slot1.at("sessions_started"), 2);
  EXPECT_EQ(slot1.at("bytes_to_pool"), 70100);  // the ended session's 100 included
  ASSERT_EQ(slot1.at("sessions").as_array().size(), 1u);
  const json::value& tlsSession = slot1.at("sessions").at(0);
  EXPECT_EQ(tlsSession.at("bytes_to_pool"), 70000);
  EXPECT_EQ(tlsSession.at("bytes_to_miner"), 70000);
  EXPECT_EQ(textOf(tlsSession.at("tls").at("version")), "TLSv1.3");
  EXPECT_EQ(tlsSession.at("tls").at("resumed"), true);
  EXPECT_EQ(secure.resumedHandshakes(), 1);
  EXPECT_EQ(textOf(tlsSession.at("tls").at("peer_subject")), "CN=long-lived");  // the test leaf's subject
  EXPECT_EQ(tlsSession.at("tls").at("expires"), expiryOf(ca->longLivedLeaf.certificateFile));
  EXPECT_EQ(secure.negotiatedCipher(), "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(textOf(tlsSession.at("tls").at("cipher")), secure.negotiatedCipher());
  EXPECT_EQ(slot2.at("target"), nullptr);
  EXPECT_EQ(slot2.at("sessions").as_array().size(), 0u);

  std::string text = metrics();
  for (const std::string& line : {
           std::string("kavrin_sessions_open{slot=\"0\"} 1"),
           std::string("kavrin_sessions_started_total{slot=\"1\"} 2"),
           std::string("kavrin_relayed_bytes_total{slot=\"0\",direction=\"to_pool\"} 1234"),
           std::string("kavrin_relayed_bytes_total{slot=\"0\",direction=\"to_miner\"} 1234"),
           std::string("kavrin_relayed_bytes_total{slot=\"1\",direction=\"to_pool\"} 70100"),
           std::string("kavrin_tls_resumed{slot=\"1\"} 1"),
           "kavrin_tls_certificate_expiry_timestamp_seconds{slot=\"1\"} " + std::to_string(expiryOf(ca->longLivedLeaf.certificateFile)),
           "kavrin_slot_info{slot=\"1\",listen=\"127.0.0.1:33301\",target=\"" + secureAddress + "\",tls=\"true\",pin=\"\"} 1",
           std::string("kavrin_dial_failures_total{slot=\"0\",cause=\"refused\"} 0"),
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("kavrin_tls_info{slot=\"1\",version=\"TLSv1.3\",cipher=\"TLS_CHACHA20_POLY1305_SHA256\""),
            std::string::npos)
      << text;
  if (hasPromtool()) {
    EXPECT_EQ(promtoolVerdict(text), "") << text;
  } else if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) {
    ADD_FAILURE() << "promtool is not installed (Debian's prometheus package)";
  }
}

// Each failed dial is counted under its cause and leaves the text the log gave as the last error.
TEST_F(statusTest, FailedDialsAreCountedByCause) {
  fakePool untrusted(poolBehaviour::echo, "127.0.0.1", &ca->untrustedLeaf);
  tlsIdentity old = ca->trustedLeaf;
  old.onlyTls11 = true;
  fakePool oldTls(poolBehaviour::echo, "127.0.0.1", &old);
  fakePool silent(poolBehaviour::silent);
  startWithPoolMap({"stratum+tcp://127.0.0.1:1", "", ""}, trustTestCa());
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"stratum+tcp://nowhere.test:3333", "resolution"},
      {"stratum+tcp://127.0.0.1:1", "refused"},
      {"stratum+tcp://10.9.8.7:3333", "refused"},  // unreachable: the sandbox has no route but loopback
      {"stratum+ssl://pool.test:" + std::to_string(untrusted.port()), "tls_verification"},
      {"stratum+ssl://pool.test:" + std::to_string(oldTls.port()), "other"},
      {"stratum+ssl://pool.test:" + std::to_string(silent.port()), "timeout"},  // never answers the handshake
  };
  std::map<std::string, int> expected;
  for (const Case& c : cases) {
    if (c.cause == "timeout") {
      // Through the file, whose change is applied once: a switch while it dials would give it up.
      box.writeFile(box.uiDir() + "/pool_map.json", poolMapJson({"stratum+tcp://127.0.0.1:1", "", c.url}));
      ASSERT_GE(box.waitForLog("Slot 2 target changed: pool.test:" + std::to_string(silent.port()), 7s), 0)
          << box.logText();
    } else {
      std::string encoded;
      for (char ch : c.url) encoded += ch == '+' ? std::string("%2B") : ch == ':' ? "%3A" : ch == '/' ? "%2F" : std::string(1, ch);
      auto reply = httpExchange(getRequest("/set?slot=2&url=" + encoded));
      ASSERT_TRUE(reply && reply->body == "ok") << c.url;
    }
    size_t mark = box.logCount();
    miner client(33302);
    if (c.cause == "timeout") {
      // A session still dialling relays nothing yet: it is neither open nor listed.
      ASSERT_GE(box.waitForLog("Slot 2: connecting TLS", 3s, mark), 0) << box.logText();
      json::value dialling = status().at("slots").at(2);
      EXPECT_EQ(dialling.at("sessions_open"), 0);
      EXPECT_TRUE(dialling.at("sessions").as_array().empty());
      EXPECT_NE(metrics().find("kavrin_sessions_open{slot=\"2\"} 0\n"), std::string::npos);
    }
    int line = box.waitForLog("Slot 2: connect failed: ", 15s, mark);
    ASSERT_GE(line, 0) << c.url << "\n" << box.logText();
    std::string logged = box.logLines()[line];
    std::string why = logged.substr(logged.find("connect failed: ") + 16);
    ++expected[c.cause];

    json::value slot = status().at("slots").at(2);
    for (const char* cause : {"resolution", "refused", "timeout", "tls_verification", "other"})
      EXPECT_EQ(slot.at("dial_failures").at(cause), expected[cause]) << c.url << " " << cause;
    EXPECT_EQ(textOf(slot.at("last_error").at("text")), why) << c.url;
    EXPECT_TRUE(slot.at("last_error").at("time").is_int64());
    EXPECT_EQ(slot.at("last_error").at("connected_since"), false) << c.url;
    std::string text = metrics();
    EXPECT_NE(text.find("kavrin_dial_failures_total{slot=\"2\",cause=\"" + c.cause + "\"} " +
                        std::to_string(expected[c.cause]) + "\n"),
              std::string::npos)
        << c.url << "\n" << text;
  }
  EXPECT_EQ(status().at("slots").at(2).at("sessions_failed"), static_cast<std::int64_t>(std::size(cases)));
  if (hasPromtool()) {
    EXPECT_EQ(promtoolVerdict(metrics()), "");
  }
}

// Each slot shows the certificate its pool was last verified with, for as long as it points there:
// the dates and fingerprint `openssl x509` reads from the file, how it was trusted, and its expiry
// and its chain's in /metrics. A refused pool leaves what it presented in the last error; a plain
// or never verified pool shows none.
TEST_F(statusTest, PoolCertificatesTheirTrustAndExpiry) {
  tlsIdentity expiresSoon = makeLeafValidFor(box.root(), "three-days", 3);
  tlsIdentity own = makeSelfSigned(box.root(), "solo");
  tlsIdentity expired = makeExpiredLeaf(box.root());
  fakePool rooted(poolBehaviour::echo, "127.0.0.1", &expiresSoon);
  fakePool pinned(poolBehaviour::echo, "127.0.0.1", &own);
  fakePool refused(poolBehaviour::echo, "127.0.0.1", &expired);
  fakePool plain(poolBehaviour::echo);
  const std::string ownFingerprint = fingerprintOf(own.certificateFile);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(rooted.port()),
                    "stratum+ssl://pool.test:" + std::to_string(pinned.port()) + "#sha256=" + ownFingerprint, tcpUrl(plain)},
                   trustTestCa());
  struct Case {
    unsigned slot;
    const tlsIdentity* leaf;  // nullptr: nothing to show
    std::string subject, issuer;
    std::string chainEnd;  // the certificate of the chain that expires first
    std::string trustedBy;
  };
  const Case cases[] = {
      {0, &expiresSoon, "three-days", "trusted-ca", ca->caFile, "roots"},  // the CA's 2 days end first
      {1, &own, "solo", "solo", own.certificateFile, "pin"},
      {2, nullptr, "", "", "", ""},
  };
  for (const Case& c : cases) {
    miner client(static_cast<unsigned short>(33300 + c.slot));
    ASSERT_TRUE(relay(client, 100, c.slot)) << box.logText();
  }
  json::value document = status();
  std::string text = metrics();
  const std::string family = "kavrin_pool_certificate_not_after_seconds";
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    const json::value& shown = document.at("slots").at(c.slot).at("target").at("certificate");
    const std::string labels = "{slot=\"" + std::to_string(c.slot) + "\",certificate=";
    if (!c.leaf) {
      EXPECT_EQ(shown, nullptr);
      EXPECT_EQ(text.find(family + labels), std::string::npos) << text;
      continue;
    }
    const std::string& file = c.leaf->certificateFile;
    EXPECT_EQ(textOf(shown.at("subject")), c.subject) << shown;
    EXPECT_EQ(textOf(shown.at("issuer")), c.issuer);
    EXPECT_EQ(textOf(shown.at("not_before")), dateOf(file, "startdate"));
    EXPECT_EQ(textOf(shown.at("not_after")), dateOf(file, "enddate"));
    EXPECT_EQ(textOf(shown.at("chain_not_after")), dateOf(c.chainEnd, "enddate"));
    EXPECT_EQ(textOf(shown.at("fingerprint")), "sha256=" + fingerprintOf(file));
    EXPECT_EQ(textOf(shown.at("trusted_by")), c.trustedBy);
    for (const std::string& line : {family + labels + "\"leaf\"} " + std::to_string(expiryOf(file)),
                                    family + labels + "\"chain\"} " + std::to_string(expiryOf(c.chainEnd))})
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  if (hasPromtool()) {
    EXPECT_EQ(promtoolVerdict(text), "") << text;
  }

  // Slot 2 to a pool whose certificate has expired: refused, with what it presented.
  auto reply = httpExchange(getRequest("/set?slot=2&url=stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(refused.port())));
  ASSERT_TRUE(reply && reply->body == "ok");
  {
    miner client(33302);
    EXPECT_TRUE(client.waitClosed(12s));
  }
  ASSERT_GE(box.waitForLog("Slot 2: connect failed: ", 2s), 0) << box.logText();
  // Slot 0 to the plain pool: the certificate of the pool it left is no longer shown.
  reply = httpExchange(getRequest("/set?slot=0&url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A" + std::to_string(plain.port())));
  ASSERT_TRUE(reply && reply->body == "ok");
  document = status();
  EXPECT_EQ(textOf(document.at("slots").at(2).at("last_error").at("text")),
            "certificate verify failed: certificate has expired; the pool presented subject=expired, notAfter=" +
                dateOf(expired.certificateFile, "enddate") + ", sha256=" + fingerprintOf(expired.certificateFile));
  text = metrics();
  for (unsigned slot : {0u, 2u}) {
    EXPECT_EQ(document.at("slots").at(slot).at("target").at("certificate"), nullptr) << slot;
    EXPECT_EQ(text.find(family + "{slot=\"" + std::to_string(slot) + "\""), std::string::npos) << text;
  }
  // Slot 1 from its pinned pool to another TLS address with the same pin, then back to its address
  // without the pin: still TLS, but nothing has verified either, so the pinned pool's certificate
  // is not shown.
  for (const std::string& url : {"stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(rooted.port()) +
                                     "%23sha256%3D" + ownFingerprint,
                                 "stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(pinned.port())}) {
    reply = httpExchange(getRequest("/set?slot=1&url=" + url));
    ASSERT_TRUE(reply && reply->body == "ok");
    document = status();
    EXPECT_EQ(document.at("slots").at(1).at("target").at("tls"), true) << url;
    EXPECT_EQ(document.at("slots").at(1).at("target").at("certificate"), nullptr) << url;
    EXPECT_EQ(metrics().find(family + "{slot=\"1\""), std::string::npos) << url;
  }
}

// The alerting rule docs/api.md gives, as Prometheus reads it: valid, and firing for a slot once its
// pool's chain has less than 14 days left, not before.
TEST(apiDocs, CertificateAlertRuleFiresTwoWeeksAhead) {
  if (!hasPromtool()) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "promtool is not installed (Debian's prometheus package)";
    GTEST_SKIP() << "promtool is not installed";
  }
  std::ifstream in(KAVRIN_API_DOCS);
  std::stringstream docs;
  docs << in.rdbuf();
  const std::string text = docs.str();
  size_t begin = text.find("```yaml\ngroups:");
  ASSERT_NE(begin, std::string::npos) << "no rule group in " << KAVRIN_API_DOCS;
  begin = text.find("groups:", begin);
  const size_t end = text.find("\n```", begin);
  char pattern[] = "/tmp/kavrin-rules-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/rules.yml") << text.substr(begin, end + 1 - begin);
  // Samples every hour for 20 days: the leaf ends on day 40, its chain on day 30.
  const std::string series = "kavrin_pool_certificate_not_after_seconds{instance=\"miner-001:33380\",job=\"kavrin\",slot=\"1\"";
  std::ofstream(dir + "/tests.yml")
      << "rule_files: [rules.yml]\ntests:\n  - interval: 1h\n    input_series:\n"
      << "      - series: '" << series << ",certificate=\"leaf\"}'\n        values: '3456000x480'\n"
      << "      - series: '" << series << ",certificate=\"chain\"}'\n        values: '2592000x480'\n"
      << "    alert_rule_test:\n"
      << "      - eval_time: 15d23h\n        alertname: PoolCertificateExpiresSoon\n"
      << "      - eval_time: 16d1h\n        alertname: PoolCertificateExpiresSoon\n        exp_alerts:\n"
      << "          - exp_labels: {severity: warning, instance: 'miner-001:33380', job: kavrin, slot: '1'}\n"
      << "            exp_annotations:\n"
      << "              summary: \"miner-001:33380 slot 1: the pool's certificate expires in 13d 23h 0m 0s\"\n";
  EXPECT_EQ(verdictOf("promtool check rules " + dir + "/rules.yml"), "");
  EXPECT_EQ(verdictOf("cd " + dir + " && promtool test rules tests.yml"), "");
  std::filesystem::remove_all(dir);
}

// A pool that answers ten bytes with 4 MiB and then ends its stream, to a miner that does not read
// at first: the relay's writes to the miner block and finish later, and the session ends. Each
// direction is counted exactly, while the session is open and after it has ended.
TEST_F(statusTest, BytesEachWayAcrossABlockedWriteAndTheSessionsEnd) {
  fakePool burst(poolBehaviour::burstThenEnd);
  startWithPoolMap({tcpUrl(burst), "", ""});
  miner client(33300);
  const std::string request = "subscribe\n";
  client.send(request);
  auto session = [] { return status().at("slots").at(0).at("sessions").at(0); };
  ASSERT_TRUE(eventually([&] { return status().at("slots").at(0).at("sessions_open") == 1; })) << box.logText();
  // What the miner has not read stays with the relay: its writes are blocked part way. (Waited
  // for rather than slept on: an emulated daemon takes its time to get there.)
  json::value open;
  std::int64_t sentSoFar = 0;
  ASSERT_TRUE(eventually([&] {
    open = session();
    sentSoFar = open.at("bytes_to_miner").to_number<std::int64_t>();
    return sentSoFar > 0;
  }, 10s)) << box.logText();
  EXPECT_EQ(open.at("bytes_to_pool"), request.size());
  EXPECT_LT(sentSoFar, static_cast<std::int64_t>(burstSize));

  std::string answer = client.receive(burstSize, 20s);
  ASSERT_EQ(answer.size(), burstSize) << box.logText();
  for (size_t i = 0; i < answer.size(); ++i) ASSERT_EQ(answer[i], burstByte(i)) << "byte " << i;
  EXPECT_TRUE(client.waitClosed(5s));
  ASSERT_TRUE(eventually([] { return status().at("slots").at(0).at("sessions_open") == 0; })) << box.logText();
  json::value slot = status().at("slots").at(0);
  EXPECT_EQ(slot.at("bytes_to_pool"), request.size());
  EXPECT_EQ(slot.at("bytes_to_miner"), burstSize);
  std::string text = metrics();
  for (const std::string& line : {
           "kavrin_relayed_bytes_total{slot=\"0\",direction=\"to_pool\"} " + std::to_string(request.size()),
           "kavrin_relayed_bytes_total{slot=\"0\",direction=\"to_miner\"} " + std::to_string(burstSize),
       }) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// The report's times are the daemon's start, the session's connect and the time since start; the
// round trip and its variation are the kernel's figures for the session's pool connection, the
// same that `ss` reads.
TEST_F(statusTest, TimesAndRoundTripOfTheDaemonAndItsSession) {
  fakePool plain(poolBehaviour::echo);
  const std::int64_t beforeStart = std::time(nullptr);
  startWithPoolMap({tcpUrl(plain), "", ""});
  const std::int64_t afterStart = std::time(nullptr);
  // The start time is worked out from the uptime in whole seconds, so it may read one second late.
  // The session starts two seconds on, so the two times can always be told apart.
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) >= afterStart + 2; }, 3s));
  const std::int64_t beforeConnect = std::time(nullptr);
  miner client(33300);
  ASSERT_TRUE(relay(client, 100, 8));
  const std::int64_t afterConnect = std::time(nullptr);
  // Nothing more moves on the pool connection: its delayed acknowledgements have gone out.
  std::this_thread::sleep_for(300ms);

  const std::int64_t beforeReport = std::time(nullptr);
  json::value document = status();
  const std::int64_t afterReport = std::time(nullptr);
  ASSERT_TRUE(document.is_object());
  std::int64_t started = document.at("start_time").to_number<std::int64_t>();
  EXPECT_GE(started, beforeStart);
  EXPECT_LE(started, afterStart + 1);
  std::int64_t uptime = document.at("uptime_seconds").to_number<std::int64_t>();
  EXPECT_GE(uptime, beforeReport - afterStart - 1);
  EXPECT_LE(uptime, afterReport - beforeStart);
  EXPECT_GE(uptime, 1);
  const json::value& slot = document.at("slots").at(0);
  const json::value& session = slot.at("sessions").at(0);
  std::int64_t since = session.at("since").to_number<std::int64_t>();
  EXPECT_GE(since, beforeConnect);
  EXPECT_LE(since, afterConnect);
  EXPECT_EQ(slot.at("last_connect"), since);

  if (session.at("rtt_us").is_null() && !std::string(KAVRIN_EMULATOR).empty()) return;  // no TCP_INFO under qemu-user
  std::string command = "ss -tiHn dst 127.0.0.1:" + std::to_string(plain.port()) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string shown;
  char chunk[512];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) shown.append(chunk, n);
  ::pclose(pipe);
  size_t at = shown.find(" rtt:");
  ASSERT_NE(at, std::string::npos) << shown;
  double rttMs = 0, rttvarMs = 0;
  ASSERT_EQ(std::sscanf(shown.c_str() + at, " rtt:%lf/%lf", &rttMs, &rttvarMs), 2) << shown;
  EXPECT_EQ(session.at("rtt_us"), std::llround(rttMs * 1000)) << shown;
  EXPECT_EQ(session.at("rttvar_us"), std::llround(rttvarMs * 1000)) << shown;
}

// HEAD gets the headers of GET and no body; the reports are readable from any origin and never cached.
// Several miners on one slot: the report lists exactly the sessions still open, the latest first,
// each with its own bytes, whichever of them ends.
TEST_F(statusTest, SessionsOfOneSlotAreListedLatestFirstWhicheverEnds) {
  fakePool plain(poolBehaviour::echo);
  startWithPoolMap({tcpUrl(plain), "", ""});
  auto listed = [] {
    std::vector<std::int64_t> bytes;
    json::value document = status();
    if (!document.is_object()) return bytes;
    for (const json::value& session : document.at("slots").at(0).at("sessions").as_array())
      bytes.push_back(session.at("bytes_to_pool").to_number<std::int64_t>());
    return bytes;
  };
  using sizes = std::vector<std::int64_t>;
  std::vector<std::unique_ptr<miner>> miners;
  for (unsigned i = 1; i <= 3; ++i) {
    miners.push_back(std::make_unique<miner>(33300));
    ASSERT_TRUE(relay(*miners.back(), 100 * i, i)) << box.logText();
  }
  EXPECT_EQ(listed(), (sizes{300, 200, 100}));
  miners[1].reset();  // the middle one
  EXPECT_TRUE(eventually([&] { return listed() == sizes{300, 100}; })) << testing::PrintToString(listed());
  miners[0].reset();  // the oldest
  EXPECT_TRUE(eventually([&] { return listed() == sizes{300}; })) << testing::PrintToString(listed());
  miners.push_back(std::make_unique<miner>(33300));
  ASSERT_TRUE(relay(*miners.back(), 400, 4));
  EXPECT_EQ(listed(), (sizes{400, 300}));
  miners[2].reset();  // the newest but one, now the oldest
  EXPECT_TRUE(eventually([&] { return listed() == sizes{400}; })) << testing::PrintToString(listed());
  EXPECT_EQ(status().at("slots").at(0).at("sessions_open"), 1);
}

TEST_F(statusTest, HeadAndOtherMethodsOnTheReports) {
  box.start();
  waitUntilListening(box);
  for (const std::string path : {"/status", "/metrics"}) {
    miner connection(33380);
    connection.send(getRequest(path, "HEAD"));
    auto head = readHttpResponse(connection, true);
    ASSERT_TRUE(head) << path;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_GT(std::stoul(head->headers["content-length"]), 0u);
    EXPECT_EQ(head->headers["access-control-allow-origin"], "*");
    EXPECT_EQ(head->headers["cache-control"], "no-store");
    // No body followed the headers: the next reply on the connection starts right after them.
    connection.send(getRequest(path));
    auto get = readHttpResponse(connection);
    ASSERT_TRUE(get) << path;
    EXPECT_EQ(get->status, 200);
    auto post = httpExchange(getRequest(path, "POST"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->headers["allow"], "GET, HEAD");
  }
}

// Debian's Prometheus server, in the sandbox, scrapes the daemon and answers for its series.
TEST_F(statusTest, PrometheusScrapesTheDaemon) {
  if (!hasPromtool() || access("/usr/bin/prometheus", X_OK) != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "prometheus is not installed";
    GTEST_SKIP() << "prometheus is not installed";
  }
  fakePool plain(poolBehaviour::echo);
  startWithPoolMap({tcpUrl(plain), "", ""});
  miner client(33300);
  ASSERT_TRUE(relay(client, 4321, 7));
  box.writeFile(box.root() + "/prometheus.yml",
                "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kavrin\n"
                "    static_configs:\n      - targets: ['127.0.0.1:33380']\n");
  pid_t server = fork();
  if (server == 0) {
    int log = ::open((box.root() + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    execl("/usr/bin/prometheus", "prometheus", ("--config.file=" + box.root() + "/prometheus.yml").c_str(),
          ("--storage.tsdb.path=" + box.root() + "/prometheus-data").c_str(), "--web.listen-address=127.0.0.1:9090",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  auto query = [](const std::string& promql) -> std::string {
    miner connection(9090);
    if (!connection.connected()) return "";
    connection.send(getRequest("/api/v1/query?query=" + promql));
    auto reply = readHttpResponse(connection);
    return reply && reply->status == 200 ? reply->body : "";
  };
  std::string answer;
  bool scraped = eventually(
      [&] {
        answer = query("kavrin_relayed_bytes_total%7Bslot%3D%220%22%2Cdirection%3D%22to_pool%22%7D");
        return answer.find("\"4321\"") != std::string::npos;
      },
      60s);
  std::string sessions = query("kavrin_sessions_open%20%3D%3D%200");
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_TRUE(scraped) << answer << "\n" << box.readFile(box.root() + "/prometheus.log");
  // Slots without a session: 1 and 2, not slot 0.
  EXPECT_NE(sessions.find("\"slot\":\"1\""), std::string::npos) << sessions;
  EXPECT_EQ(sessions.find("\"slot\":\"0\""), std::string::npos) << sessions;
}

// The dashboard's status page, served from another origin, shows the three slots with live values:
// read from the page's DOM, and seen in a screenshot by the colours of its rows.
TEST_F(statusTest, StatusPageFromAnotherOriginShowsTheSlots) {
  const char* chromium = "/usr/bin/chromium";
  if (access(chromium, X_OK) != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  fakePool plain(poolBehaviour::echo);
  fakePool secure(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);  // its certificate expires in 2 days
  startWithPoolMap({tcpUrl(plain), "stratum+ssl://pool.test:" + std::to_string(secure.port()),
                    "stratum+tcp://127.0.0.1:1"},
                   trustTestCa());
  miner plainMiner(33300), tlsMiner(33301);
  ASSERT_TRUE(relay(plainMiner, 1000, 5));
  ASSERT_TRUE(relay(tlsMiner, 2048, 6)) << box.logText();
  {
    miner refused(33302);
    ASSERT_GE(box.waitForLog("Slot 2: connect failed: ", 5s), 0);
  }

  ::mkdir((box.root() + "/site").c_str(), 0755);
  box.writeFile(box.root() + "/site/status.html", box.readFile(KAVRIN_PACKAGING_DIR "/status.html"));
  std::string serve = "cd " + box.root() + "/site && exec python3 -m http.server 8123 --bind 127.0.0.1 >/dev/null 2>&1";
  pid_t server = fork();
  if (server == 0) {
    execl("/bin/sh", "sh", "-c", serve.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(eventually([] { return miner(8123).connected(); }, 5s));
  std::string browser = std::string(chromium) +
                        " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update --disable-sync"
                        " --user-data-dir=" + box.root() + "/chromium --virtual-time-budget=3000 --window-size=1400,360 ";
  std::string page = " http://127.0.0.1:8123/status.html";
  std::string dom = box.root() + "/dom.html", shot = box.root() + "/shot.png";
  int domStatus = std::system((browser + "--dump-dom" + page + " > " + dom + " 2>/dev/null").c_str());
  int shotStatus = std::system((browser + "--screenshot=" + shot + page + " >/dev/null 2>&1").c_str());
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  ASSERT_EQ(domStatus, 0);
  ASSERT_EQ(shotStatus, 0);

  std::string shown = box.readFile(dom);
  // The fingerprint may wrap after any colon, and only there.
  for (size_t at; (at = shown.find("<wbr>")) != std::string::npos;) shown.erase(at, 5);
  for (const std::string& text : {
           "<tr id=\"slot-0\" class=\"up\"><td>0</td><td>127.0.0.1:" + std::to_string(plain.port()) +
               "</td><td>no</td>",
           std::string("<td class=\"number\">1000 B</td><td class=\"number\">1000 B</td>"),
           "<tr id=\"slot-1\" class=\"up\"><td>1</td><td>pool.test:" + std::to_string(secure.port()) +
               "</td><td>TLSv1.3</td>",
           std::string("<td class=\"number\">2.0 KiB</td>"),
           std::string("<tr id=\"slot-2\" class=\"down\"><td>2</td><td>127.0.0.1:1</td>"),
           std::string("<td>at "), std::string(": Connection refused</td>"),
           std::string("<td class=\"expiring\">"),
           // The certificate of slot 1's pool under its row, the fingerprint copyable.
           std::string("<tr id=\"certificate-1\" class=\"certificate\"><td colspan=\"9\">Certificate pool from "
                       "trusted-ca, valid "),
           "trusted by roots: <code class=\"fingerprint\">sha256=" + fingerprintOf(ca->trustedLeaf.certificateFile) +
               "</code> <button>Copy</button>",
       }) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
  if (std::string(KAVRIN_EMULATOR).empty()) {
    EXPECT_NE(shown.find(" ms</td>"), std::string::npos) << shown;
  }
  // Two connected rows, one failed row, and the highlighted certificate cell.
  std::string command = std::string("python3 ") + KAVRIN_PNG_COLORS + " " + shot + " d8f0dc f6d6d6 ffd44d";
  FILE* pipe = ::popen(command.c_str(), "r");
  unsigned up = 0, down = 0, expiring = 0;
  ASSERT_EQ(std::fscanf(pipe, "%u %u %u", &up, &down, &expiring), 3);
  ::pclose(pipe);
  EXPECT_GT(up, 2 * 5000u);
  EXPECT_GT(down, 5000u);
  EXPECT_GT(expiring, 1000u);
}

}  // namespace
}  // namespace kavrin::test
