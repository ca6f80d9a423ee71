/*
 * Checks the rules for switching a slot through /set without a running daemon or browser. The
 * routing tests put header values and an access policy straight into routeRequest, then compare
 * the reply, the change to carry out and the refusal it returns with a table of cases. They share
 * one policy that asks for no token; the token test tightens its own copy. The two parsers are fed
 * file text directly, and the last test runs readAccessPolicy on real files in a temporary
 * directory. Its cases must stay in order, since they build on what the case before left on disk.
 */
#include "control/set_access.hpp"

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/router.hpp"
#include "support/temp_dir.hpp"

namespace kavrin {
namespace {

// Fills routeRequest's report parameter with a default report for any argument, so the outcomes
// here come from the method, headers and policy.
const reportSource noReports = [](size_t) { return daemonReport{}; };
constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0.0.0 Safari/537.36";
// One target for all routing tests, so a different status can't come from the query. %3A is an
// escaped colon, which makes the pool pool:1.
constexpr const char* switchTarget = "/set?url=pool%3A1&slot=1";

std::string header(const httpReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers)
    if (key == name) return value;
  return "<none>";
}

// The device is 192.168.77.1, named miner-01; a dashboard elsewhere and a farm name are listed.
accessPolicy devicePolicy() {
  // The token state keeps its default, under which requests without Authorization are expected to
  // pass.
  accessPolicy policy;
  // Names are held in lower case, without port or final dot, yet a Host of "Miner-01.local.:33380"
  // must still match. The device's address is not in the policy; the requests bring it in their
  // Host header.
  policy.deviceNames = {"localhost", "miner-01", "miner-01.local"};
  policy.listedOrigins = {"http://dash.farm:8080", "farm-miner.lan", "[fd00::5]"};
  return policy;
}

// Who sent the request, as the headers tell it: what a browser sends on a page's behalf is
// refused unless the page is the device's own or listed; programs without browser headers pass.
TEST(SetAccess, WhoMaySwitch) {
  struct Case {
    const char* what;
    // A header left out of the initializer is absent, which is not the same as present and empty.
    // anySecFetch is separate from secFetchSite because some fetch metadata is enough to mark a
    // browser, even when the site value is missing.
    requestHeaders headers;
    unsigned status;
  };
  using sv = std::string_view;
  // Neighbouring cases often differ in one header, which shows what decides. A Referer from the
  // device's own page does not do for a browser; an Origin is needed. Equal names in Host and
  // Origin don't help either, unless the name is the device's or listed. The short IPv4 case
  // spells the device's address with its last two bytes joined: 77 * 256 + 1 = 19713. The NUL case
  // passes its length, 22, because a string_view made from the literal alone would end at the NUL.
  const Case cases[] = {
      {"curl by address", {.host = sv("192.168.77.1:33380"), .userAgent = sv("curl/7.88.1")}, 200},
      {"wget by name", {.host = sv("miner-01:33380"), .userAgent = sv("Wget/1.21.3")}, 200},
      {"a script by a name of its own", {.host = sv("rebind.test:33380"), .userAgent = sv("Python-urllib/3.11")}, 200},
      {"HTTP/1.0 without Host", {}, 200},
      {"the dashboard on the device, by address",
       {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1"), .referer = sv("http://192.168.77.1/index.html"),
        .userAgent = sv(browser)}, 200},
      {"the dashboard on the device, by name",
       {.host = sv("Miner-01.local.:33380"), .origin = sv("http://miner-01.local"), .userAgent = sv(browser)}, 200},
      {"the dashboard over IPv6",
       {.host = sv("[fe80::1]:33380"), .origin = sv("http://[FE80:0:0::1]:8080"), .userAgent = sv(browser)}, 200},
      {"a listed dashboard",
       {.host = sv("192.168.77.1:33380"), .origin = sv("http://dash.farm:8080"), .userAgent = sv(browser),
        .secFetchSite = sv("cross-site"), .anySecFetch = true}, 200},
      {"the device by a listed farm name",
       {.host = sv("farm-miner.lan:33380"), .origin = sv("http://farm-miner.lan"), .userAgent = sv(browser)}, 200},
      {"an image on a LAN page",
       {.host = sv("192.168.77.1:33380"), .referer = sv("http://192.168.77.2:8000/"), .userAgent = sv(browser)}, 403},
      {"a CORS fetch or form from a LAN page",
       {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.2:8000"), .userAgent = sv(browser)}, 403},
      {"a navigation without a referrer", {.host = sv("192.168.77.1:33380"), .userAgent = sv(browser)}, 403},
      {"a link on the device's own page", {.host = sv("192.168.77.1:33380"), .referer = sv("http://192.168.77.1/"),
                                            .userAgent = sv(browser)}, 403},
      {"a listed dashboard on another port",
       {.host = sv("192.168.77.1:33380"), .origin = sv("http://dash.farm:9090"), .userAgent = sv(browser)}, 403},
      {"a sandboxed page", {.host = sv("192.168.77.1:33380"), .origin = sv("null"), .userAgent = sv(browser)}, 403},
      {"DNS rebinding, a fetch", {.host = sv("rebind.test:33380"), .origin = sv("http://rebind.test:8000"),
                                  .userAgent = sv(browser)}, 403},
      {"DNS rebinding, a navigation", {.host = sv("rebind.test:33380"), .userAgent = sv(browser)}, 403},
      {"a program that names another origin", {.host = sv("192.168.77.1:33380"), .origin = sv("http://evil.example")}, 403},
      {"fetch metadata, cross-site", {.host = sv("192.168.77.1:33380"), .secFetchSite = sv("cross-site"), .anySecFetch = true}, 403},
      {"fetch metadata, same-site without Origin", {.host = sv("miner-01:33380"), .secFetchSite = sv("same-site"), .anySecFetch = true}, 403},
      {"fetch metadata alone marks a browser", {.host = sv("192.168.77.1:33380"), .anySecFetch = true}, 403},
      // A host is read whole: a name that begins like the device's address or name is a name.
      {"a page named like the device's address",
       {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1.evil.test:8000"), .userAgent = sv(browser)}, 403},
      {"a name that begins with the address", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1x"),
                                               .userAgent = sv(browser)}, 403},
      {"an address that begins with the address", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.10"),
                                                   .userAgent = sv(browser)}, 403},
      {"a page named like the device's name", {.host = sv("miner-01:33380"), .origin = sv("http://miner-01.evil.test"),
                                               .userAgent = sv(browser)}, 403},
      {"the address-like name rebound to the device",
       {.host = sv("192.168.77.1.evil.test:33380"), .origin = sv("http://192.168.77.1.evil.test:33380"),
        .userAgent = sv(browser)}, 403},
      {"a program whose Referer is named like the device",
       {.host = sv("192.168.77.1:33380"), .referer = sv("http://192.168.77.1.evil.test/page")}, 403},
      {"an Origin with a path", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1/x")}, 403},
      {"an Origin with userinfo", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1@evil.test")}, 403},
      {"an Origin with an empty port", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.1:")}, 403},
      {"an escaped host", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.77.%31")}, 403},
      {"a short IPv4 spelling", {.host = sv("192.168.77.1:33380"), .origin = sv("http://192.168.19713")}, 403},
      // Listed entries match whole, and listed addresses as addresses.
      {"a name that ends like a listed one", {.host = sv("192.168.77.1:33380"), .origin = sv("http://evil-farm-miner.lan"),
                                             .userAgent = sv(browser)}, 403},
      {"a name that begins like a listed one",
       {.host = sv("farm-miner.lan.evil.test:33380"), .origin = sv("http://farm-miner.lan.evil.test"),
        .userAgent = sv(browser)}, 403},
      {"a scheme that ends like a listed origin's",
       {.host = sv("192.168.77.1:33380"), .origin = sv("xhttp://dash.farm:8080"), .userAgent = sv(browser)}, 403},
      {"a listed IPv6 dashboard", {.host = sv("192.168.77.1:33380"), .origin = sv("http://[FD00:0::5]:8000"),
                                   .userAgent = sv(browser)}, 200},
      {"a NUL inside the brackets", {.host = sv("192.168.77.1:33380"), .origin = sv("http://[fd00::5\0]:8000", 22),
                                     .userAgent = sv(browser)}, 403},
      {"another IPv6 host", {.host = sv("192.168.77.1:33380"), .origin = sv("http://[fd00::50]:8000"),
                             .userAgent = sv(browser)}, 403},
  };
  for (const Case& c : cases) {
    routedRequest routed = routeRequest("GET", switchTarget, noReports, c.headers, devicePolicy());
    EXPECT_EQ(routed.reply.status, c.status) << c.what << ": " << routed.reply.body;
    // A request ends in a change or in a refusal, not both and not neither. A caller can therefore
    // act on the change without looking at the status.
    EXPECT_EQ(routed.change.has_value(), c.status == 200) << c.what;
    EXPECT_EQ(routed.refusal.has_value(), c.status != 200) << c.what;
    // EXPECT failures don't stop the test, so the optional is tested again before it is
    // dereferenced.
    if (c.status == 403 && routed.refusal) {
      EXPECT_EQ(routed.refusal->from, c.headers.origin ? *c.headers.origin : c.headers.referer ? *c.headers.referer : "none");
      EXPECT_EQ(routed.reply.body, routed.refusal->reason + "\n") << c.what;
      // Lets the script of a refused page read the reason instead of a bare network error.
      EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Origin"), "*") << c.what;
    }
  }
}

TEST(SetAccess, Token) {
  accessPolicy policy = devicePolicy();
  policy.token = tokenState::required;
  // The wrong tokens below are this one with its last character cut, one added, or one in another
  // case, so a comparison of prefixes or one that ignores case would fail here.
  policy.tokenValue = "0123456789abcdefXYZ";
  struct Case {
    std::optional<std::string_view> authorization;
    unsigned status;
  };
  // The scheme name may be in any case and followed by several spaces, but the token must match
  // exactly, and it must come with the Bearer scheme.
  const Case cases[] = {
      {std::nullopt, 401},
      {"Bearer 0123456789abcdefXYZ", 200},
      {"bearer   0123456789abcdefXYZ", 200},
      {"Bearer 0123456789abcdefXY", 401},
      {"Bearer 0123456789abcdefXYZW", 401},
      {"Bearer 0123456789abcdefXYz", 401},
      {"Basic 0123456789abcdefXYZ", 401},
      {"0123456789abcdefXYZ", 401},
  };
  for (const Case& c : cases) {
    // No Origin, Referer or User-Agent, so the request counts as a program's and the token alone
    // decides. Using POST also shows that a switch is not tied to GET.
    requestHeaders headers{.host = "192.168.77.1:33380", .authorization = c.authorization};
    routedRequest routed = routeRequest("POST", switchTarget, noReports, headers, policy);
    std::string shown(c.authorization.value_or("none"));
    EXPECT_EQ(routed.reply.status, c.status) << shown;
    EXPECT_EQ(routed.change.has_value(), c.status == 200) << shown;
    EXPECT_EQ(header(routed.reply, "WWW-Authenticate"), c.status == 401 ? "Bearer" : "<none>") << shown;
    // Searches for the 16 characters that all the tokens above share, so an echo of the right
    // token or of a wrong one is caught.
    EXPECT_EQ(routed.reply.body.find("0123456789abcdef"), std::string::npos) << "the token shown: " << routed.reply.body;
  }
  // A page of another site is refused for where it comes from, token or not.
  requestHeaders lanPage{.host = "192.168.77.1:33380", .origin = "http://192.168.77.2:8000",
                         .userAgent = browser, .authorization = "Bearer 0123456789abcdefXYZ"};
  // The right token is sent, so a 403 here shows that the origin check is not skipped for requests
  // that hold it.
  EXPECT_EQ(routeRequest("GET", switchTarget, noReports, lanPage, policy).reply.status, 403u);

  // The value set above stays in the policy, and even the matching token must now get 503: an
  // unusable token file closes /set instead of falling back to an earlier token.
  policy.token = tokenState::refused;
  policy.tokenProblem = "it is readable by group or others";
  routedRequest refused = routeRequest("GET", switchTarget, noReports, {.authorization = "Bearer 0123456789abcdefXYZ"}, policy);
  EXPECT_EQ(refused.reply.status, 503u);
  EXPECT_FALSE(refused.change);
  EXPECT_NE(refused.reply.body.find("readable by group or others"), std::string::npos) << refused.reply.body;
}

// Preflights switch nothing; only the device's page and listed ones may send the token.
TEST(SetAccess, Preflight) {
  // The last case differs from the first by a final slash, which makes it an Origin with a path
  // and so no match.
  const std::pair<const char*, bool> cases[] = {
      {"http://192.168.77.1", true}, {"http://dash.farm:8080", true}, {"http://[fd00::5]", true},
      {"http://192.168.77.2:8000", false}, {"null", false}, {"http://192.168.77.1.evil.test", false},
      {"http://192.168.77.1/", false}};
  for (auto [origin, allowed] : cases) {
    requestHeaders headers{.host = "192.168.77.1:33380", .origin = origin, .userAgent = browser};
    // The status is 200 for all origins; the answer lies in Access-Control-Allow-Headers. Without
    // "Authorization" there, the browser doesn't send the real request with the token.
    routedRequest routed = routeRequest("OPTIONS", switchTarget, noReports, headers, devicePolicy());
    EXPECT_EQ(routed.reply.status, 200u) << origin;
    EXPECT_FALSE(routed.change) << origin;
    EXPECT_FALSE(routed.refusal) << origin;
    EXPECT_EQ(header(routed.reply, "Access-Control-Allow-Headers"), allowed ? "Authorization" : "<none>") << origin;
  }
}

TEST(SetAccess, TokenFile) {
  struct Case {
    const char* text;
    std::optional<std::string> token;
  };
  // The shortest token taken has 16 characters; the case with 15 is turned down. Blanks and line
  // ends around the token are trimmed, while a blank or control character inside it, or a second
  // line, makes the file unusable.
  const Case cases[] = {
      {"0123456789abcdef\n", "0123456789abcdef"},
      {"  s3cret-T0ken_with.more~chars \r\n", "s3cret-T0ken_with.more~chars"},
      {"0123456789abcde\n", std::nullopt},
      {"", std::nullopt},
      {"0123456789abcdef\n0123456789abcdef\n", std::nullopt},
      {"0123456789 abcdef\n", std::nullopt},
      {"0123456789abcdef\x01\n", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(parseTokenFile(c.text, problem), c.token) << c.text;
    // A problem text must be there exactly when no token is returned, since it is what explains
    // the refusal.
    EXPECT_EQ(problem.empty(), c.token.has_value()) << c.text;
  }
}

TEST(SetAccess, OriginsFile) {
  std::vector<std::string> dropped;
  // Comments and empty lines are in neither list, and a bad line doesn't stop the reading of those
  // after it.
  std::vector<std::string> listed = parseOriginsFile(
      "# dashboards\nhttp://Dash.Farm:8080\n\n  https://ops.example/  \nfarm-miner.lan\n[fe80::1]\n192.168.77.5\n"
      "http://x.example/path\nftp//nope\nhost:8080\nhttp://user@x.example\n[fe80::1\n10.1\nhttp://1.2.3.4.evil\n",
      dropped);
  EXPECT_EQ(listed, (std::vector<std::string>{"http://dash.farm:8080", "https://ops.example/", "farm-miner.lan", "[fe80::1]",
                                              "192.168.77.5", "http://1.2.3.4.evil"}));
  // Turned down here are a path, a broken scheme, a port without a scheme, userinfo, an unclosed
  // bracket and an incomplete IPv4 address.
  EXPECT_EQ(dropped, (std::vector<std::string>{"http://x.example/path", "ftp//nope", "host:8080", "http://user@x.example",
                                               "[fe80::1", "10.1"}));
}

// What stands at the token path, one state after another as an operator might leave it: only
// nothing at all means no token; whatever else is not a usable file of the daemon's own user
// closes /set.
TEST(SetAccess, TokenFileFailsClosed) {
  test::tempPoolFiles dir;
  const std::string path = dir.root + "/config/kavrin-proxy.token";
  // No case writes this file, so the states below come from the token path alone.
  const std::string origins = dir.root + "/config/kavrin-proxy.origins";
  auto file = [&](mode_t mode) {
    // mode is captured by value because this closure runs after the call to file() has returned;
    // the other names outlive it and are taken by reference.
    return [&, mode] {
      // Clears whatever the previous case left. A link is removed itself, not its target, so the
      // write below makes a fresh file instead of writing through the link.
      std::filesystem::remove_all(path);
      // The mode is set after the write because the umask would affect the mode given at creation.
      test::tempPoolFiles::write(path, "0123456789abcdef-token\n");
      ::chmod(path.c_str(), mode);
    };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    tokenState state;
    const char* problem;
  };
  // Each step starts from the state before it: "the file removed" needs the 0600 file of the case
  // above, and the directory case first removes the dangling link.
  const Case cases[] = {
      {"nothing there", [] {}, tokenState::none, ""},
      {"the daemon's own 0600 file", file(0600), tokenState::required, ""},
      {"the file removed", [&] { std::filesystem::remove(path); }, tokenState::none, ""},
      {"readable by its group", file(0640), tokenState::refused, "readable by group or others"},
      {"writable by others", file(0602), tokenState::refused, "writable by group or others"},
      {"a dangling link", [&] { std::filesystem::remove(path); std::filesystem::create_symlink(dir.root + "/gone", path); },
       tokenState::refused, "cannot be read (No such file or directory)"},
      {"a directory", [&] { std::filesystem::remove(path); std::filesystem::create_directory(path); },
       tokenState::refused, "not a regular file"},
      {"a link to a usable file", [&] {
         // The directory of the case before is still here. The link is accepted because the file
         // it leads to is a regular one with mode 0600.
         std::filesystem::remove_all(path);
         test::tempPoolFiles::write(dir.root + "/real-token", "0123456789abcdef-token\n");
         ::chmod((dir.root + "/real-token").c_str(), 0600);
         std::filesystem::create_symlink(dir.root + "/real-token", path);
       }, tokenState::required, ""},
      {"a file of another user", [&] { file(0600)(); if (::chown(path.c_str(), 65534, 65534) != 0) ::unlink(path.c_str()); },
       tokenState::refused, "belongs to uid 65534"},
  };
  // The log and the previous policy are carried from case to case, as in repeated readings by one
  // daemon, so a result held over from an earlier state would show up.
  fileStateLog states;
  std::optional<accessPolicy> last;
  for (const Case& c : cases) {
    c.make();
    // Giving a file to another user takes root. Without it, make() has already removed the file
    // when chown failed, and the case is skipped.
    if (std::string(c.what) == "a file of another user" && ::geteuid() != 0) continue;
    accessPolicy policy = readAccessPolicy(path, origins, last ? &*last : nullptr, states);
    EXPECT_EQ(policy.token, c.state) << c.what << ": " << policy.tokenProblem;
    // Matched as a part of the text, so a case names just the words that tell its problem from the
    // others.
    EXPECT_NE(policy.tokenProblem.find(c.problem), std::string::npos) << c.what << ": " << policy.tokenProblem;
    // The token is kept only while it is required. After the 0600 case, the 0640 one must not
    // still carry it.
    EXPECT_EQ(policy.tokenValue, c.state == tokenState::required ? "0123456789abcdef-token" : "") << c.what;
    // Moved only after the checks, as they still read policy.
    last = std::move(policy);
  }
}

}  // namespace
}  // namespace kavrin
