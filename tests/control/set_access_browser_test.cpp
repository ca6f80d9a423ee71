// Who may switch a slot, tried for real: a browser on other sites' pages, the device's own
// dashboard, programs on the LAN, and the token file as an operator sets it up.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fixed_values.hpp"
#include "support/daemon_test.hpp"

namespace kavrin::test {
namespace {

constexpr const char* chromium = "/usr/bin/chromium";
constexpr const char* device = "192.168.77.1";
constexpr const char* lanHost = "192.168.77.2";
constexpr const char* publicHost = "203.0.113.5";

class setAccessTest : public daemonTest {
 protected:
  void TearDown() override {
    for (pid_t server : servers_) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    daemonTest::TearDown();
  }

  // The device and two other hosts, all on this namespace's own loopback.
  void addHosts() {
    for (const char* address : {device, lanHost, publicHost})
      ASSERT_EQ(std::system(("ip addr add " + std::string(address) + "/32 dev lo").c_str()), 0);
  }

  // Serves dir on address:port with Python's HTTP server.
  void serve(const std::string& dir, const std::string& address, int port) {
    std::string command = "cd " + dir + " && exec python3 -m http.server " + std::to_string(port) + " --bind " + address +
                          " >/dev/null 2>&1";
    pid_t server = fork();
    if (server == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    servers_.push_back(server);
    for (int i = 0; i < 50 && !miner(static_cast<unsigned short>(port), address.c_str()).connected(); ++i)
      std::this_thread::sleep_for(100ms);
  }

  // Opens a page in headless Chromium, as an operator would, and returns the document it ends on.
  std::string openPage(const std::string& url) {
    // A profile of its own each time: a second browser on one profile hands its page to the first.
    std::string profile = box.root() + "/chromium-" + std::to_string(++pagesOpened_);
    std::string dom = profile + ".html";
    std::string command = std::string(chromium) +
                          " --headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --ip-address-space-overrides=" + publicHost + ":8000=public"
                          " --host-resolver-rules='MAP rebind.test " + device + ", MAP " + hostName() + " " + device +
                          ", MAP " + device + ".evil.test " + lanHost + ", MAP " + device + "x " + lanHost +
                          ", MAP " + hostName() + ".evil.test " + lanHost + "'"
                          " --user-data-dir=" + profile + " --virtual-time-budget=4000 --dump-dom '" + url +
                          "' > " + dom + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << url;
    return box.readFile(dom);
  }

  size_t countLog(const std::string& text) {
    auto lines = box.logLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  // Refusals said in full, and those counted: one peer's refusals within a second share a line.
  size_t refusalsLogged() {
    size_t total = countLog("HTTP API: refused /set from ");
    for (const std::string& line : box.logLines()) {
      size_t at = line.find("HTTP API: refused ");
      if (at != std::string::npos && line.find(" more /set from ", at) != std::string::npos)
        total += std::stoul(line.substr(at + 18));
    }
    return total;
  }

  static std::string deviceApi() { return "http://" + std::string(device) + ":33380"; }

  static std::string hostName() {
    std::string name(256, '\0');
    gethostname(name.data(), name.size());
    name.resize(std::strlen(name.c_str()));
    return name;
  }

  void expectNoSwitchFrom(const std::string& host, const std::string& pageHost, const std::string& apiBase,
                          const std::vector<std::string>& leaveBys = {"navigation", "form"});

  bool needChromium() {
    if (access(chromium, X_OK) == 0) return true;
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) ADD_FAILURE() << "chromium is not installed";
    return false;
  }

 private:
  std::vector<pid_t> servers_;
  int pagesOpened_ = 0;
};

// Every way a page can make a browser send /set: an image, fetches with and without CORS, a frame,
// a form, and the page leaving for the address, each with and without a referrer.
std::string attackPage(const std::string& target, const std::string& name, bool referrer, const std::string& leaveBy) {
  auto set = [&](const std::string& how) { return target + "/set?url=" + name + "-" + how + "%3A3333&slot=0"; };
  std::string page = "<!doctype html><html><head>";
  if (!referrer) page += "<meta name=referrer content=no-referrer>";
  page += "</head><body><img src='" + set("img") + "'><iframe src='" + set("frame") + "'></iframe>"
          "<iframe name=sink></iframe><form id=f method=POST target=sink action='" + set("form") + "'></form><script>"
          "fetch('" + set("nocors") + "',{mode:'no-cors'}).catch(()=>{});"
          "fetch('" + set("cors") + "').catch(()=>{});"
          "fetch('" + set("post") + "',{method:'POST',body:'x'}).catch(()=>{});"
          "document.getElementById('f').submit();";
  if (leaveBy == "navigation") page += "setTimeout(()=>{location='" + set("nav") + "';},800);";
  if (leaveBy == "form")
    page += "setTimeout(()=>{let g=document.createElement('form');g.method='POST';g.action='" + set("topform") +
            "';document.body.appendChild(g);g.submit();},800);";
  return page + "</script></body></html>";
}

// The device's own dashboard: a page served from the device's address (or name) on another port,
// reading the reply of its fetch.
std::string dashboardPage(const std::string& target, const std::string& pool, const std::string& token) {
  std::string options = token.empty() ? "{}" : "{headers:{Authorization:'Bearer " + token + "'}}";
  return "<!doctype html><title>pending</title><script>"
         "fetch('" + target + "/set?url=" + pool + "%3A3333&slot=1'," + options + ")"
         ".then(r=>r.text()).then(t=>{document.body.textContent='answer:'+t;})"
         ".catch(e=>{document.body.textContent='error:'+e;});</script><body>pending</body>";
}

// Pages of other hosts, each leaving for /set one way at the end (a navigation or a form), with and
// without a referrer: nothing a browser sends for them switches a slot, though each reaches the
// daemon (a navigation or a form at least) and is refused.
void setAccessTest::expectNoSwitchFrom(const std::string& host, const std::string& pageHost, const std::string& apiBase,
                                       const std::vector<std::string>& leaveBys) {
  if (!needChromium()) GTEST_SKIP() << "chromium is not installed";
  addHosts();
  box.start();
  waitUntilListening(box);
  std::string pages = box.root() + "/pages";
  ASSERT_EQ(mkdir(pages.c_str(), 0755), 0);
  std::vector<std::string> urls;
  for (bool referrer : {true, false}) {
    for (const std::string& leaveBy : leaveBys) {
      std::string name = std::string(referrer ? "ref-" : "noref-") + (leaveBy.empty() ? "stay" : leaveBy);
      box.writeFile(pages + "/" + name + ".html", attackPage(apiBase, name, referrer, leaveBy));
      urls.push_back("http://" + pageHost + ":8000/" + name + ".html");
    }
  }
  serve(pages, host, 8000);
  for (const std::string& url : urls) {
    size_t refusals = refusalsLogged();
    openPage(url);
    EXPECT_TRUE(eventually([&] { return refusalsLogged() > refusals; }, 3s)) << url;
    EXPECT_EQ(countLog("HTTP API: slot"), 0u) << url << "\n" << box.logText();
  }
  EXPECT_EQ(box.readFile(box.uiDir() + "/pool_map.json").find("3333"), std::string::npos);
}

TEST_F(setAccessTest, PagesOnTheLanCannotSwitch) { expectNoSwitchFrom(lanHost, lanHost, deviceApi()); }

// Chromium marks this host public: it keeps subresources from reaching the LAN, but navigations
// and forms still go.
TEST_F(setAccessTest, PublicPagesCannotSwitch) { expectNoSwitchFrom(publicHost, publicHost, deviceApi()); }

// DNS rebinding: the attacker's name now leads to the device, so the page and the endpoint share a
// host. The page stays (headless Chromium does not finish a page that leaves a mapped name); its
// navigation is the browser request without an Origin that the unit table refuses.
TEST_F(setAccessTest, ReboundNameCannotSwitch) {
  expectNoSwitchFrom(device, "rebind.test", "http://rebind.test:33380", {""});
}

// Pages served by another host under names that begin like the device's address or name: their
// fetch carries that name as its Origin, which is a name and not the device, and the page reads
// the refusal instead of an "ok".
TEST_F(setAccessTest, PagesNamedLikeTheDeviceCannotSwitch) {
  if (!needChromium()) GTEST_SKIP() << "chromium is not installed";
  addHosts();
  box.start();
  waitUntilListening(box);
  std::string pages = box.root() + "/lookalike-pages";
  ASSERT_EQ(mkdir(pages.c_str(), 0755), 0);
  box.writeFile(pages + "/by-address.html", dashboardPage(deviceApi(), "lookalike", ""));
  box.writeFile(pages + "/by-name.html", dashboardPage("http://" + hostName() + ":33380", "lookalike", ""));
  serve(pages, lanHost, 8000);
  const std::pair<std::string, const char*> lookalikes[] = {
      {std::string(device) + ".evil.test", "by-address"},
      {std::string(device) + "x", "by-address"},
      {hostName() + ".evil.test", "by-name"},
  };
  for (const auto& [name, page] : lookalikes) {
    std::string dom = openPage("http://" + name + ":8000/" + page + ".html");
    EXPECT_NE(dom.find("answer:the request comes from a page of another site"), std::string::npos) << name << ": " << dom;
  }
  EXPECT_EQ(countLog("HTTP API: slot"), 0u) << box.logText();
  EXPECT_EQ(box.readFile(box.uiDir() + "/pool_map.json").find("lookalike"), std::string::npos);
}

TEST_F(setAccessTest, DevicesOwnDashboardSwitches) {
  if (!needChromium()) GTEST_SKIP() << "chromium is not installed";
  addHosts();
  box.start();
  waitUntilListening(box);
  std::string pages = box.root() + "/device-pages";
  ASSERT_EQ(mkdir(pages.c_str(), 0755), 0);
  // By address and by the device's name, reading the "ok".
  box.writeFile(pages + "/by-address.html", dashboardPage(deviceApi(), "dash-address", ""));
  box.writeFile(pages + "/by-name.html", dashboardPage("http://" + hostName() + ":33380", "dash-name", ""));
  serve(pages, device, 80);
  EXPECT_NE(openPage("http://" + std::string(device) + "/by-address.html").find("answer:ok"), std::string::npos)
      << box.logText();
  EXPECT_GE(box.waitForLog("HTTP API: slot 1 -> dash-address:3333 (TLS=false)", 2s), 0) << box.logText();
  EXPECT_NE(openPage("http://" + hostName() + "/by-name.html").find("answer:ok"), std::string::npos) << box.logText();
  EXPECT_GE(box.waitForLog("HTTP API: slot 1 -> dash-name:3333 (TLS=false)", 2s), 0) << box.logText();

  // With a token the dashboard's fetch asks first whether it may send it, then switches.
  const std::string token = "dashboard-token-0123456789";
  box.writeFile(box.configDir() + "/kavrin-proxy.token", token + "\n");
  chmod((box.configDir() + "/kavrin-proxy.token").c_str(), 0600);
  ASSERT_GE(box.waitForLog("HTTP API: /set requires the token of /config/kavrin-proxy.token", 8s), 0) << box.logText();
  box.writeFile(pages + "/with-token.html", dashboardPage(deviceApi(), "dash-token", token));
  EXPECT_NE(openPage("http://" + std::string(device) + "/with-token.html").find("answer:ok"), std::string::npos)
      << box.logText();
  EXPECT_GE(box.waitForLog("HTTP API: slot 1 -> dash-token:3333 (TLS=false)", 2s), 0) << box.logText();
}

// Programs with no browser headers switch by address and by name, as before.
TEST_F(setAccessTest, ProgramsOnTheLanSwitch) {
  addHosts();
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n" + std::string(device) + " miner.farm\n");
  box.start();
  waitUntilListening(box);
  const std::string set = "/set?url=stratum%2Btcp%3A%2F%2F";
  const std::pair<std::string, std::string> programs[] = {
      {"curl -sf 'http://" + std::string(device) + ":33380" + set + "curl-address%3A1'", "curl-address:1"},
      {"curl -sf 'http://miner.farm:33380" + set + "curl-name%3A1'", "curl-name:1"},
      {"wget -qO- 'http://miner.farm:33380" + set + "wget-name%3A1'", "wget-name:1"},
      {"python3 -c \"import urllib.request as u; print(u.urlopen('http://" + std::string(device) + ":33380" + set +
           "script-address%3A1').read().decode(), end='')\"",
       "script-address:1"},
  };
  for (const auto& [command, pool] : programs) {
    FILE* output = popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(output, nullptr);
    char reply[256] = {};
    size_t n = fread(reply, 1, sizeof reply - 1, output);
    pclose(output);
    EXPECT_EQ(std::string(reply, n), "ok") << command;
    EXPECT_GE(box.waitForLog("HTTP API: slot 0 -> " + pool + " (TLS=false)", 2s), 0) << command << box.logText();
  }
}

// /status shows the reading of the access files that /set's checks use: once it says so, the
// network loop has it.
void waitForTokenState(const std::string& state) {
  for (int i = 0; i < 300; ++i) {
    auto status = httpExchange(getRequest("/status"));
    if (status && status->body.find("\"token\":\"" + state + "\"") != std::string::npos) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "/status never showed the token " << state;
}

std::optional<httpResponse> setWith(const std::string& authorization) {
  std::string request = "GET /set?url=pool%3A1 HTTP/1.1\r\nHost: device\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  return httpExchange(request + "\r\n");
}

// The token file: required once it is there, refused while others can read it, gone when removed;
// each change said once, the token itself never.
TEST_F(setAccessTest, TokenFileTurnsTheTokenOnAndOff) {
  const std::string tokenFile = box.configDir() + "/kavrin-proxy.token";
  const std::string token = "0123456789abcdef-token";
  box.writeFile(tokenFile, token + "\n");
  chmod(tokenFile.c_str(), 0600);
  box.writeFile(box.configDir() + "/kavrin-proxy.origins", "http://dash.farm:8080\n");
  box.start();
  waitUntilListening(box);
  auto missing = setWith("");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401);
  EXPECT_EQ(missing->headers["www-authenticate"], "Bearer");
  EXPECT_EQ(setWith("Bearer wrong-token-0123456789")->status, 401);
  EXPECT_EQ(setWith("Bearer " + token)->body, "ok");
  auto status = httpExchange(getRequest("/status"));
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"("set_access":{"token":"required","listed_origins":["http://dash.farm:8080"]})"),
            std::string::npos) << status->body;

  chmod(tokenFile.c_str(), 0644);
  ASSERT_GE(box.waitForLog("refused: it is readable by group or others", 8s), 0) << box.logText();
  waitForTokenState("refused");
  auto refused = setWith("Bearer " + token);
  EXPECT_EQ(refused->status, 503);
  // Said once, not at every poll.
  std::this_thread::sleep_for(6s);
  auto lines = box.logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("HTTP API: token file") != std::string::npos; }),
            1) << box.logText();

  // Removed while required: no token any more.
  chmod(tokenFile.c_str(), 0600);
  waitForTokenState("required");
  unlink(tokenFile.c_str());
  waitForTokenState("none");
  EXPECT_EQ(setWith("")->body, "ok");

  // A FIFO in its place is never waited on, and closes /set rather than opening it.
  ASSERT_EQ(mkfifo(tokenFile.c_str(), 0600), 0);
  ASSERT_GE(box.waitForLog("refused: it cannot be read (not a regular file)", 8s), 0) << box.logText();
  waitForTokenState("refused");
  EXPECT_EQ(setWith("Bearer " + token)->status, 503);

  unlink(tokenFile.c_str());
  waitForTokenState("none");
  EXPECT_EQ(setWith("")->body, "ok");
  EXPECT_EQ(box.logText().find(token), std::string::npos) << "the token was logged";
}

// Fails closed: a link to nothing, or a file another user owns, closes /set; and a listed IPv6
// address matches the page's Origin as an address.
TEST_F(setAccessTest, DanglingOrForeignTokenClosesAndListedIPv6Matches) {
  const std::string tokenFile = box.configDir() + "/kavrin-proxy.token";
  box.writeFile(box.configDir() + "/kavrin-proxy.origins", "[::1]\n");
  box.start();
  waitUntilListening(box);
  auto fromPage = [](const std::string& origin) {
    return httpExchange("GET /set?url=pool%3A1 HTTP/1.1\r\nHost: 127.0.0.1:33380\r\nOrigin: " + origin +
                        "\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
  };
  EXPECT_EQ(fromPage("http://[0:0::1]:8000")->body, "ok");
  EXPECT_EQ(fromPage("http://[::2]:8000")->status, 403);

  ASSERT_EQ(symlink((box.configDir() + "/no-such-token").c_str(), tokenFile.c_str()), 0);
  ASSERT_GE(box.waitForLog("refused: it cannot be read (No such file or directory)", 8s), 0) << box.logText();
  waitForTokenState("refused");
  EXPECT_EQ(setWith("")->status, 503);

  unlink(tokenFile.c_str());
  box.writeFile(tokenFile, "0123456789abcdef-token\n");
  ASSERT_EQ(chmod(tokenFile.c_str(), 0600), 0);
  ASSERT_EQ(chown(tokenFile.c_str(), 65534, 65534), 0);
  ASSERT_GE(box.waitForLog("refused: it belongs to uid 65534", 8s), 0) << box.logText();
  waitForTokenState("refused");
  EXPECT_EQ(setWith("Bearer 0123456789abcdef-token")->status, 503);
}

}  // namespace
}  // namespace kavrin::test
