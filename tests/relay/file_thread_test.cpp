// Nothing on the network loop touches the disk: the trusted roots for the first TLS dial, the pool
// map written for a switch and the files read at each poll are all read and written by other
// threads, as strace sees the daemon's threads.
#include <cstdlib>
#include <memory>
#include <sstream>

#include "support/daemon_test.hpp"
#include "support/test_ca.hpp"

namespace kavrin::test {
namespace {

using fileThreadTest = daemonTest;

TEST_F(fileThreadTest, NetworkLoopNeverTouchesTheDisk) {
  if (*KAVRIN_EMULATOR) GTEST_SKIP() << "strace would trace the emulator's calls, not the daemon's";
  if (std::system("strace -V >/dev/null 2>&1") != 0) {
    if (std::getenv("KAVRIN_REQUIRE_BLACKBOX")) FAIL() << "strace is not installed";
    GTEST_SKIP() << "strace is not installed";
  }
  testCa ca(box.root());
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 pool.test\n");
  fakePool secure(poolBehaviour::echo, "127.0.0.1", &ca.trustedLeaf);
  fakePool plain(poolBehaviour::upperEcho);
  startWithPoolMap({"stratum+ssl://pool.test:" + std::to_string(secure.port()), "", ""},
                   {{"SSL_CERT_FILE", ca.caFile}, {"SSL_CERT_DIR", box.root() + "/no-certs"}});
  // The network loop is the main thread: its id is the daemon's.
  syscallTrace trace(box.pid(), "%file,read,pread64,fsync,fdatasync", box.root() + "/strace.out");

  miner tls(33300);
  tls.send("share");
  ASSERT_EQ(tls.receive(5, 12s), "share") << box.logText();
  ASSERT_GE(box.waitForLog("TLS: trusted roots from ", 1s), 0) << box.logText();
  auto reply = httpExchange(getRequest("/set?url=stratum%2Btcp%3A%2F%2F127.0.0.1%3A" + std::to_string(plain.port()) + "&slot=1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ok");
  box.writeFile(box.configDir() + "/kavrin-proxy.origins", "dash.farm\n");
  ASSERT_GE(box.waitForLog("HTTP API: listed origins of /config/kavrin-proxy.origins: dash.farm", 8s), 0) << box.logText();
  std::vector<std::string> lines = trace.finish();

  const std::string loop = std::to_string(box.pid()) + " ";
  std::string onTheLoop, seen;
  bool rootsRead = false;
  for (const std::string& line : lines) {
    seen += line + "\n";
    rootsRead |= line.find(ca.caFile) != std::string::npos;
    // A read of a socket is the loop's own work; of a file, not.
    if (!line.starts_with(loop)) continue;
    if (line.find("read(") != std::string::npos && line.find("<TCP") != std::string::npos) continue;
    if (line.find("read(") != std::string::npos && (line.find("<pipe") != std::string::npos || line.find("<anon_inode") != std::string::npos))
      continue;
    onTheLoop += line + "\n";
  }
  EXPECT_TRUE(rootsRead) << "the roots were not read while traced:\n" << seen;
  EXPECT_EQ(onTheLoop, "") << "the network loop touched the disk";
}

}  // namespace
}  // namespace kavrin::test
