#include "control/router.hpp"
#include "control/status_page.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

// A daemon with nothing to report: the reports are formatted, whatever they hold.
const reportSource noReports = [](size_t) { return daemonReport{}; };

std::string header(const httpReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers)
    if (key == name) return value;
  return "<none>";
}

TEST(SetRequest, Routing) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/set?url=pool%3A1", 200, "ok", "<none>"},
      {"POST", "/set?url=pool%3A1", 200, "ok", "<none>"},
      {"DELETE", "/s%65t?url=pool%3A1", 200, "ok", "<none>"},
      {"GET", "//set?url=a%3A1&slot=1", 301, "<a href=\"/set?url=a%3A1&amp;slot=1\">Moved Permanently</a>.\n\n",
       "/set?url=a%3A1&slot=1"},
      {"POST", "/x/../set", 301, "", "/set"},
      {"GET", "/set/", 404, "404 page not found\n", "<none>"},
      {"GET", "/", 200, std::string(statusPageHtml()), "<none>"},
      {"GET", "//", 301, "<a href=\"/\">Moved Permanently</a>.\n\n", "/"},
      {"POST", "/", 405, "405 method not allowed\n", "<none>"},
      {"GET", "/index.html", 404, "404 page not found\n", "<none>"},
      {"GET", "/setx?url=a:1", 404, "404 page not found\n", "<none>"},
      {"GET", "http://device:33380/set?url=pool%3A1", 200, "ok", "<none>"},
      {"GET", "/se%zzt", 400, "400 Bad Request", "<none>"},
      {"GET", "//status", 301, "<a href=\"/status\">Moved Permanently</a>.\n\n", "/status"},
      {"HEAD", "/x/../metrics?a=1", 301, "<a href=\"/metrics?a=1\">Moved Permanently</a>.\n\n", "/metrics?a=1"},
      {"GET", "/status/", 404, "404 page not found\n", "<none>"},
      {"GET", "/metrics.txt", 404, "404 page not found\n", "<none>"},
  };
  for (const Case& c : cases) {
    routedRequest routed = routeRequest(c.method, c.target, noReports);
    EXPECT_EQ(routed.reply.status, c.status) << c.target;
    EXPECT_EQ(routed.reply.body, c.body) << c.target;
    EXPECT_EQ(header(routed.reply, "Location"), c.location) << c.target;
    EXPECT_EQ(routed.change.has_value(), c.status == 200 && c.body == "ok") << c.target;
    if (c.status == 404) {
      EXPECT_EQ(header(routed.reply, "Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(header(routed.reply, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Origin"), "<none>");
    }
  }
}

// The reports answer GET and HEAD (the endpoint drops a HEAD reply's body); anything else is 405.
TEST(SetRequest, ReportRouting) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string contentType;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"GET", "/status", 200, "application/json", "{\"version\":"},
      {"HEAD", "/status?x=1", 200, "application/json", "{\"version\":"},
      {"GET", "/%6Detrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# HELP kavrin_build_info "},
      {"HEAD", "http://device:33380/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "# HELP "},
      {"POST", "/status", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"OPTIONS", "/status", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"DELETE", "/metrics", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
      {"get", "/metrics", 405, "text/plain; charset=utf-8", "405 method not allowed\n"},
  };
  for (const Case& c : cases) {
    routedRequest routed = routeRequest(c.method, c.target, noReports);
    EXPECT_EQ(routed.reply.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(routed.reply.body.starts_with(c.bodyStart)) << c.target << ": " << routed.reply.body;
    EXPECT_EQ(header(routed.reply, "Content-Type"), c.contentType) << c.target;
    EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Origin"), "*") << c.target;
    EXPECT_EQ(header(routed.reply, "Allow"), c.status == 405 ? "GET, HEAD" : "<none>") << c.target;
    EXPECT_EQ(header(routed.reply, "Cache-Control"), c.status == 200 ? "no-store" : "<none>") << c.target;
    EXPECT_FALSE(routed.change) << c.target;
  }
}

TEST(SetRequest, Handler) {
  struct Case {
    const char* target;
    unsigned status;
    std::string body;
    unsigned slot;
    poolTarget target_;
  };
  const Case cases[] = {
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443&slot=2", 200, "ok", 2, {"pool:443", true, ""}},
      {"/set?url=stratum%2Btcp%3A%2F%2Fpool%3A3333", 200, "ok", 0, {"pool:3333", false, ""}},
      {"/set?slot=1&url=pool:1&url=second:2", 200, "ok", 1, {"pool:1", false, ""}},
      {"/set?url=%5B2001%3Adb8%3A%3A1%5D%3A443&slot=%2B1", 200, "ok", 1, {"[2001:db8::1]:443", false, ""}},
      {"/set?url=stratum%2Bssl%3A%2F%2F&slot=", 200, "ok", 0, {"", true, ""}},
      {"/set?url=pool:1&slot=-0", 200, "ok", 0, {"pool:1", false, ""}},
      {"/set?bad=%zz&url=pool:1;x&url=good:2", 200, "ok", 0, {"good:2", false, ""}},
      // Loopback on other ports, and other hosts on slot ports, are pools like any other.
      {"/set?url=localhost:3333", 200, "ok", 0, {"localhost:3333", false, ""}},
      {"/set?url=p%C3%BCl:1", 200, "ok", 0, {"p\xC3\xBCl:1", false, ""}},
      {"/set?url=%5B%3A%3A1%5D%3A33301", 200, "ok", 0, {"[::1]:33301", false, ""}},
      {"/set?url=10.0.0.1:33301", 200, "ok", 0, {"10.0.0.1:33301", false, ""}},
      {"/set?url=localhost.example:33301", 200, "ok", 0, {"localhost.example:33301", false, ""}},
      // A pinned certificate, in either spelling; kept as written.
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443%23sha256%3D00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", 200, "ok", 0,
       {"pool:443", true, "sha256=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"}},
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443%23SHA256%3D00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", 200, "ok", 0,
       {"pool:443", true, "SHA256=00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"}},
      {"/set", 400, "missing url\n", 0, {}},
      {"/set?url=&slot=1", 400, "missing url\n", 0, {}},
      {"/set?URL=pool:1", 400, "missing url\n", 0, {}},
      {"/set?url=pool%zz:1", 400, "missing url\n", 0, {}},
      {"/set?url=x:1&slot=7", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=-1", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=abc", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=1.0", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=99999999999", 400, "invalid slot\n", 0, {}},
      // A slot pair that cannot be read is not a missing slot.
      {"/set?url=x:1&slot=%2", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=2;", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&slot=%zz&slot=1", 400, "invalid slot\n", 0, {}},
      {"/set?url=x:1&sl%6Ft=1;&slot=2", 400, "invalid slot\n", 0, {}},
      {"/set?url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=127.0.0.1:3333", 400, "url points to the relay itself\n", 0, {}},
      // Every other spelling that reaches a slot listener.
      {"/set?url=localhost:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=LocalHost.:33300", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=127.1:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=2130706433:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=0177.0.0.1:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=0x7f.1:33302", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=127.8.9.10:33300", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=0.0.0.0:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=0:33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=%5B%3A%3Affff%3A127.0.0.1%5D%3A33301", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=%5B%3A%3Affff%3A7f00%3A1%5D%3A33302", 400, "url points to the relay itself\n", 0, {}},
      {"/set?url=stratum+tcp://pool:3333", 400, "invalid url\n", 0, {}},  // unescaped "+" is a space
      {"/set?url=pool", 400, "invalid url\n", 0, {}},
      {"/set?url=pool:", 400, "invalid url\n", 0, {}},
      {"/set?url=:3333", 400, "invalid url\n", 0, {}},
      {"/set?url=pool:0", 400, "invalid url\n", 0, {}},
      {"/set?url=pool:65536", 400, "invalid url\n", 0, {}},
      {"/set?url=pool:33a", 400, "invalid url\n", 0, {}},
      {"/set?url=2001:db8::1:443", 400, "invalid url\n", 0, {}},
      {"/set?url=[nothex]:443", 400, "invalid url\n", 0, {}},
      {"/set?url=pool%0Aevil:1", 400, "invalid url\n", 0, {}},
      {"/set?url=pool%FF:1", 400, "invalid url\n", 0, {}},  // would be stored as U+FFFD
      // IPv4 spellings the resolver reads otherwise than a certificate check would.
      {"/set?url=stratum%2Bssl%3A%2F%2F0061.0062.0063.0064%3A4443", 400, "invalid url\n", 0, {}},
      {"/set?url=010.0.0.1:3333", 400, "invalid url\n", 0, {}},
      {"/set?url=10.1:3333", 400, "invalid url\n", 0, {}},
      {"/set?url=0x0a.0.0.1:3333", 400, "invalid url\n", 0, {}},
      {"/set?url=167772161:3333", 400, "invalid url\n", 0, {}},
      {"/set?url=127.1:33303", 400, "invalid url\n", 0, {}},
      // A pin that is malformed, or that would go over plain TCP.
      {"/set?url=stratum%2Btcp%3A%2F%2Fpool%3A3333%23sha256%3D00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", 400, "invalid url\n", 0, {}},
      {"/set?url=pool:3333%23sha256%3D00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", 400, "invalid url\n", 0, {}},
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443%23sha256%3D00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEF", 400, "invalid url\n", 0, {}},
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443%23sha256%3D00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff-00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF", 400, "invalid url\n", 0, {}},
      {"/set?url=stratum%2Bssl%3A%2F%2Fpool%3A443%23md5%3D00112233445566778899aabbccddeeff", 400, "invalid url\n", 0, {}},
  };
  for (const Case& c : cases) {
    routedRequest routed = routeRequest("GET", c.target, noReports);
    EXPECT_EQ(routed.reply.status, c.status) << c.target;
    EXPECT_EQ(routed.reply.body, c.body) << c.target;
    EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Origin"), "*") << c.target;
    EXPECT_EQ(header(routed.reply, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    if (c.status == 200) {
      ASSERT_TRUE(routed.change) << c.target;
      EXPECT_EQ(routed.change->slot, c.slot) << c.target;
      EXPECT_EQ(routed.change->target, c.target_) << c.target;
    } else {
      EXPECT_FALSE(routed.change) << c.target;
      EXPECT_EQ(header(routed.reply, "X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
}

TEST(SetRequest, OptionsAnswersEmpty) {
  routedRequest routed = routeRequest("OPTIONS", "/set?url=pool:1", noReports);
  EXPECT_EQ(routed.reply.status, 200u);
  EXPECT_EQ(routed.reply.body, "");
  EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(header(routed.reply, "Content-Type"), "<none>");
  EXPECT_FALSE(routed.change);
}

TEST(SetRequest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/set", "/set"}, {"//set", "/set"}, {"/./set", "/set"}, {"/a/../set", "/set"}, {"/../set", "/set"},
      {"/set/", "/set/"}, {"/", "/"}, {"/set/.", "/set"}, {"/a//b/", "/a/b/"},
  };
  for (auto [path, clean] : cases) EXPECT_EQ(cleanRequestPath(path), clean) << path;
}

}  // namespace
}  // namespace kavrin
