#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "support/daemon_test.hpp"

#ifndef KAVRIN_TINY_DNS
#error "KAVRIN_TINY_DNS must name the test DNS server"
#endif

namespace kavrin::test {
namespace {

using resolveTest = daemonTest;

// Pool names found the way the device's resolver finds them: /etc/hosts, then DNS from
// /etc/resolv.conf. A fully static build must do both without loading anything.
TEST_F(resolveTest, NamesFromHostsFileAndFromDns) {
  box.overlayFile("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 hosts-pool.test\n");
  box.overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n");
  box.overlayFile("/etc/nsswitch.conf", "hosts: files dns\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t dns = fork();
  if (dns == 0) {
    dup2(ready[1], STDOUT_FILENO);
    execlp("python3", "python3", KAVRIN_TINY_DNS, "53", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char line[8] = {};
  ASSERT_GT(read(ready[0], line, sizeof line - 1), 0) << "the DNS server did not start";

  fakePool first(poolBehaviour::echo), second(poolBehaviour::upperEcho);
  startWithPoolMap({"stratum+tcp://hosts-pool.test:" + std::to_string(first.port()),
                    "stratum+tcp://pool.dns.test:" + std::to_string(second.port()), ""});
  miner viaHosts(33300);
  viaHosts.send("share");
  EXPECT_EQ(viaHosts.receive(5, 10s), "share") << box.logText();
  miner viaDns(33301);
  viaDns.send("share");
  EXPECT_EQ(viaDns.receive(5, 10s), "SHARE") << box.logText();
  kill(dns, SIGTERM);
  waitpid(dns, nullptr, 0);
}

}  // namespace
}  // namespace kavrin::test
