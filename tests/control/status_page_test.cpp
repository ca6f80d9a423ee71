// The status page the daemon serves at /, in headless Chromium: served by the daemon itself, and
// inspected from a page of the test's own that holds it in a narrow frame (same origin, so the
// frame's document can be read), then seen in a screenshot.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "support/daemon_test.hpp"
#include "support/test_ca.hpp"

namespace kavrin::test {
namespace {

constexpr const char* chromium = "/usr/bin/chromium";
// What a pool's name might hold: had the page written it as markup, the image's handler would run.
constexpr const char* markupName = "<img src=x onerror=document.title='markup'>";

// Reads the framed status page once it has shown /status, and writes what it found as text.
constexpr const char* harness = R"page(<!doctype html><body><div id=out>pending</div>
<iframe id=frame src="page.html?relay=http://127.0.0.1:33380" height=700></iframe><script>
document.getElementById("frame").width = new URLSearchParams(location.search).get("width");
setTimeout(() => {
  const page = document.getElementById("frame").contentDocument;
  const pool = page.querySelector("#slot-0 td:nth-child(2)");
  const print = page.querySelector("code.fingerprint");
  const tops = new Set();
  const wholePairs = () => {
    let whole = print ? 1 : 0;
    tops.clear();
    for (const node of print ? print.childNodes : []) {
      if (node.nodeType !== Node.TEXT_NODE || node.data === ":") continue;
      const range = page.createRange();
      range.selectNodeContents(node);
      const boxes = range.getClientRects();
      if (boxes.length !== 1) whole = 0;
      for (const box of boxes) tops.add(Math.round(box.top));
    }
    return whole;
  };
  // Where the table ends a line is left to chance (the widths of the other cells); a box 31
  // characters wide ends one inside a pair unless the page breaks only after a colon.
  if (print) Object.assign(print.style, {display: "inline-block", width: "31ch"});
  const pairsWhole = wholePairs();
  const boxLines = tops.size;
  if (print) Object.assign(print.style, {display: "", width: ""});
  const inTable = wholePairs();
  const error = page.querySelector("#slot-1 td:nth-child(8)");
  document.getElementById("out").textContent = "result images=" + page.querySelectorAll("img").length +
      " title=" + page.title + " pool=" + (pool ? pool.textContent : "none") +
      " pairsWhole=" + pairsWhole + inTable + " lines=" + boxLines +
      " error=" + (error ? error.className + "|" + error.textContent : "none") + " end";
}, 2500);
</script></body>)page";

class statusPageTest : public daemonTest {
 protected:
  void SetUp() override {
    daemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ca = std::make_unique<testCa>(box.root());
    box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 pool.test\n");
    box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    daemonTest::TearDown();
  }

  void serve(const std::string& dir, int port) {
    std::string command = "cd " + dir + " && exec python3 -m http.server " + std::to_string(port) +
                          " --bind 127.0.0.1 >/dev/null 2>&1";
    server_ = fork();
    if (server_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(eventually([port] { return miner(static_cast<unsigned short>(port)).connected(); }, 5s));
  }

  std::string browse(const std::string& flags, const std::string& url) {
    std::string command = std::string(chromium) +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir=" + box.root() + "/chromium-" + std::to_string(++runs_) +
                          " --virtual-time-budget=4000 " + flags + " '" + url + "'";
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    std::string output;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
  }

  std::unique_ptr<testCa> ca;

 private:
  pid_t server_ = -1;
  int runs_ = 0;
};

TEST_F(statusPageTest, ServedAtTheRootShowsValuesAsTextPastErrorsAndWholeFingerprintPairs) {
  if (access(chromium, X_OK) != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "chromium is not installed";
    GTEST_SKIP() << "chromium is not installed";
  }
  fakePool secure(poolBehaviour::echo, "127.0.0.1", &ca->trustedLeaf);
  // Slot 0 is named with markup; slot 1 first fails, then connects to a verified TLS pool.
  startWithPoolMap({std::string("stratum+tcp://") + markupName + ":3333", "stratum+tcp://127.0.0.1:1", ""},
                   {{"SSL_CERT_FILE", ca->caFile}, {"SSL_CERT_DIR", box.root() + "/no-certs"}});
  {
    miner refused(33301);
    ASSERT_GE(box.waitForLog("Slot 1: connect failed: ", 5s), 0) << box.logText();
  }
  auto reply = httpExchange(getRequest("/set?url=stratum%2Bssl%3A%2F%2Fpool.test%3A" + std::to_string(secure.port()) + "&slot=1"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->body, "ok");
  miner tlsMiner(33301);
  tlsMiner.send("share");
  ASSERT_EQ(tlsMiner.receive(5, 12s), "share") << box.logText();

  // The daemon's own page, as an operator opens it.
  auto page = httpExchange(getRequest("/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page->headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  std::string dom = browse("--dump-dom", "http://127.0.0.1:33380/");
  EXPECT_NE(dom.find("<tr id=\"slot-1\" class=\"up\">"), std::string::npos) << dom;
  EXPECT_NE(dom.find("&lt;img src=x onerror=document.title='markup'&gt;:3333"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;

  // The same page in a narrow frame: read from its document, then seen.
  std::string site = box.root() + "/site";
  ASSERT_EQ(::mkdir(site.c_str(), 0755), 0);
  box.writeFile(site + "/page.html", page->body);
  box.writeFile(site + "/harness.html", harness);
  serve(site, 8124);
  // Narrow, so that the fingerprint must wrap.
  std::string found = browse("--dump-dom", "http://127.0.0.1:8124/harness.html?width=560");
  EXPECT_NE(found.find("images=0 title=Kavrin proxy: slots "), std::string::npos) << found;
  EXPECT_NE(found.find(" pool=&lt;img src=x onerror=document.title='markup'&gt;:3333 "), std::string::npos) << found;
  EXPECT_NE(found.find(" pairsWhole=11 "), std::string::npos) << found;
  // In the narrow box it must wrap (whether the table makes it wrap depends on the other cells).
  EXPECT_EQ(found.find(" lines=1 "), std::string::npos) << "the fingerprint did not wrap: " << found;
  EXPECT_NE(found.find(" error=past|past, at "), std::string::npos) << found;
  EXPECT_NE(found.find("Connection refused (connected since) end"), std::string::npos) << found;

  std::string shot = box.root() + "/shot.png";
  browse("--window-size=1500,800 --screenshot=" + shot, "http://127.0.0.1:8124/harness.html?width=1450");
  // The connected row, and the past error's own shade beside it.
  std::string command = std::string("python3 ") + KAVRIN_PNG_COLORS + " " + shot + " d8f0dc e6e6ef f6d6d6";
  FILE* pipe = ::popen(command.c_str(), "r");
  unsigned up = 0, past = 0, down = 0;
  ASSERT_EQ(std::fscanf(pipe, "%u %u %u", &up, &past, &down), 3);
  ::pclose(pipe);
  EXPECT_GT(up, 1000u);
  EXPECT_GT(past, 1000u);
  EXPECT_EQ(down, 0u) << "a past error is shown as the slot's state";
}

}  // namespace
}  // namespace kavrin::test
