#pragma once
// The test DNS server (tiny_dns.py) on port 53 of the sandbox's loopback, for as long as it lives.
#include <csignal>
#include <fstream>
#include <string>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#ifndef KAVRIN_TINY_DNS
#error "KAVRIN_TINY_DNS must name the test DNS server"
#endif

namespace kavrin::test {

class tinyDns {
 public:
  // controlFile, when given, sets how the server behaves (see tiny_dns.py): change it with mode().
  explicit tinyDns(std::string controlFile = {}) : controlFile_(std::move(controlFile)) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::execlp("python3", "python3", KAVRIN_TINY_DNS, "53", controlFile_.empty() ? nullptr : controlFile_.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char line[8] = {};
    bool started = ::read(ready[0], line, sizeof line - 1) > 0;
    ::close(ready[0]);
    if (!started) throw std::runtime_error("the DNS server did not start");
  }
  ~tinyDns() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // "answer", "silent", "nxdomain" or "servfail", from the next query on; "nxdomain 3" answers after 3 s.
  void mode(const std::string& behaviour) const { std::ofstream(controlFile_, std::ios::trunc) << behaviour << "\n"; }

  tinyDns(const tinyDns&) = delete;
  tinyDns& operator=(const tinyDns&) = delete;

 private:
  std::string controlFile_;
  pid_t pid_ = -1;
};

}  // namespace kavrin::test
