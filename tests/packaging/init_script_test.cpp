/*
 * Runs the real init script through the shell with its daemon, port-reserving helper and run
 * directory set by environment variables, then follows the pid file through start, restart and
 * stop. Each step builds on the state the previous one left, so their order matters. It uses the
 * fixed slot port and the system's reserved-port setting, not private copies of them.
 */
#include <csignal>
#include <fstream>

#include <unistd.h>

#include "support/daemon_test.hpp"

#ifndef KAVRIN_PACKAGING_DIR
#error "KAVRIN_PACKAGING_DIR must name the packaging directory"
#endif

namespace kavrin::test {
namespace {

using initScriptTest = daemonTest;

// A missing or unreadable file leaves the result at 0, which alive() counts as not running.
pid_t readPid(const std::string& pidFile) {
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  return pid;
}

// Signal 0 only asks whether the process can be signalled. The test for a positive pid matters
// because kill() takes 0 as the caller's whole process group.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The BusyBox/SysV script starts the daemon in the background, restarts it and stops it.
TEST_F(initScriptTest, StartsRestartsAndStops) {
  if (*KAVRIN_EMULATOR) GTEST_SKIP() << "the init script is tested with the native daemon";
  const std::string packaging = KAVRIN_PACKAGING_DIR;
  const std::string script = "KAVRIN_DAEMON=" KAVRIN_PROXY_BINARY " KAVRIN_RESERVE_PORTS=" + packaging +
                             "/reserve-ports KAVRIN_RUNDIR=" + box.root() + " sh " + packaging + "/S60kavrin-proxy ";
  const std::string pidFile = box.root() + "/kavrin-proxy.pid";

  // Whatever happens below, the daemons this test started do not outlive it.
  std::vector<pid_t> started;
  // It holds a reference, so pids added later are covered too, and a failed ASSERT that returns
  // early still runs the destructor.
  struct reaper {
    std::vector<pid_t>& pids;
    ~reaper() {
      for (pid_t pid : pids)
        if (alive(pid)) kill(pid, SIGKILL);
    }
  } cleanup{started};

  ASSERT_EQ(std::system((script + "start").c_str()), 0);
  pid_t first = readPid(pidFile);
  started.push_back(first);
  ASSERT_TRUE(eventually([] { return miner(33300).connected(); }, 5s));
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(box.readFile("/proc/" + std::to_string(first) + "/comm"), "kavrin-proxy\n");
  EXPECT_NE(box.readFile("/proc/sys/net/ipv4/ip_local_reserved_ports").find("33300-33302,33380"), std::string::npos);

  ASSERT_EQ(std::system((script + "restart").c_str()), 0);
  pid_t second = readPid(pidFile);
  started.push_back(second);
  EXPECT_NE(second, first);
  // Checked without waiting: the old daemon must be gone by the time restart returns, whereas stop
  // below is given five seconds.
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(eventually([] { return miner(33300).connected(); }, 5s));

  ASSERT_EQ(std::system((script + "stop").c_str()), 0);
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 5s));
  EXPECT_FALSE(miner(33300).connected());
  // Reserving twice keeps one copy of our ports.
  ASSERT_EQ(std::system((packaging + "/reserve-ports").c_str()), 0);
  EXPECT_EQ(box.readFile("/proc/sys/net/ipv4/ip_local_reserved_ports"), "33300-33302,33380\n");
}

}  // namespace
}  // namespace kavrin::test
