#include "support/openssl_server.hpp"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavrin::test {

opensslServer::opensslServer(const std::string& directory, unsigned short port, const tlsIdentity& identity,
                             const std::vector<std::string>& arguments)
    : outputFile_(directory + "/s_server-" + std::to_string(port) + ".out") {
  // Line-buffered output, so that what the server prints can be waited for as it happens.
  std::vector<std::string> command = {"stdbuf", "-oL", "openssl", "s_server", "-accept",
                                      "127.0.0.1:" + std::to_string(port), "-cert", identity.certificateFile,
                                      "-key", identity.keyFile, "-msg"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The output file is emptied here, before the server starts, and not by the child: under qemu-user
  // posix_spawn returns before the child has run its file actions, and the "ACCEPT" of an earlier
  // server on this port, still in the file, would be taken for this one's.
  int outputFd = ::open(outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outputFd < 0) throw std::runtime_error(outputFile_ + ": " + std::strerror(errno));
  int consolePipe[2];
  if (::pipe2(consolePipe, O_CLOEXEC) != 0) {
    ::close(outputFd);
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, consolePipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outputFd);
  ::close(consolePipe[0]);
  console_ = consolePipe[1];
  if (failed) throw std::runtime_error("cannot start openssl s_server: " + std::string(std::strerror(failed)));
  if (waitFor("ACCEPT") == std::string::npos) throw std::runtime_error("openssl s_server did not start:\n" + output());
}

opensslServer::~opensslServer() {
  ::close(console_);
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void opensslServer::type(const std::string& line) {
  std::string text = line + "\n";
  if (::write(console_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot type at openssl s_server");
}

std::string opensslServer::output() const {
  std::ifstream in(outputFile_, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

size_t opensslServer::waitFor(const std::string& text, size_t from, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t at = output().find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace kavrin::test
