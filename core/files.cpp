#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/log_text.hpp"

namespace kavrin {

namespace {

// Why a file is not read: 1 for "not a regular file", else the size limit it is over.
class unusableFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "unusable file"; }
  std::string message(int value) const override {
    if (value == 1) return "not a regular file";
    return "larger than " + std::to_string(value) + " bytes";
  }
};

const unusableFileCategory& unusableCategory() {
  static const unusableFileCategory category;
  return category;
}

std::error_code notRegular() { return {1, unusableCategory()}; }
std::error_code tooLarge(size_t limit) { return {static_cast<int>(limit), unusableCategory()}; }

std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code checkUsable(const struct stat& status, size_t limit) {
  if (!S_ISREG(status.st_mode)) return notRegular();
  if (static_cast<unsigned long long>(status.st_size) > limit) return tooLarge(limit);
  return {};
}

// One byte past the limit at most: a file that grew beyond it since it was checked is refused too.
std::error_code readUpTo(int fd, std::string& contents, size_t limit) {
  char chunk[4096];
  while (contents.size() <= limit) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit + 1 - contents.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return {};
    contents.append(chunk, static_cast<size_t>(n));
  }
  return tooLarge(limit);
}

std::string failure(const std::string& step, const std::string& path) {
  return step + " " + path + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Exclusively and without following links: the writes can only ever reach a new file of our own.
int createFile(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// What cannot be removed from the usual name (a directory, a mount point) would otherwise fail
// this copy on every write until someone clears it by hand, while /set goes on answering "ok":
// the copy is then written through a name of its own beside it. Unguessable, so nothing can be
// planted there first; a name that is taken anyway is simply passed over.
int createUniqueTemporary(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[4];
    // Never waits for the kernel's entropy early in boot: the name need not be secret, as the
    // exclusive create without following links is what keeps it safe.
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      static unsigned counter = 0;
      unsigned value = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
      std::memcpy(random, &value, sizeof random);
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".tmp.%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
    temporary = path + suffix;
    int fd = createFile(temporary);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Whoever can write the dashboard's directory may plant the temporary name as a link (or a hard
// link, a FIFO) to some other file: it is removed and made afresh. Should something stay in the way,
// a fresh name is taken instead, and the log names it.
int createTemporary(const std::string& path, std::string& temporary, std::string& error) {
  temporary = path + ".tmp";
  int removed = ::unlink(temporary.c_str());
  std::string whyInTheWay = removed == 0 || errno == ENOENT ? "" : std::strerror(errno);
  int fd = createFile(temporary);
  if (fd >= 0 || errno != EEXIST) {
    if (fd < 0) error = failure("open", temporary);
    return fd;
  }
  std::string blocked = temporary + " (" + (whyInTheWay.empty() ? std::strerror(EEXIST) : whyInTheWay) + ")";
  fd = createUniqueTemporary(path, temporary);
  if (fd < 0) {
    error = "open " + blocked + ", then " + failure("open", temporary);
    return fd;
  }
  logEvent("atomicWriteFile: %s is in the way; writing %s through %s", blocked.c_str(), path.c_str(),
           temporary.c_str());
  return fd;
}

// Without this the rename itself may still be only in memory: after a power cut the directory
// would name the old file although the switch was answered.
std::string syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure("open", directory);
  std::string error;
  if (::fsync(fd) != 0) error = failure("sync", directory);
  ::close(fd);
  return error;
}
}  // namespace

std::error_code readWholeFile(const std::string& path, std::string& contents, size_t limit, struct stat* opened) {
  contents.clear();
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening a device may do
  // something (a watchdog starts counting down, a tape rewinds). Should something else be swapped
  // in before the open, the open does not wait either, and the check is made again on what opened.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return lastError();
  if (std::error_code ec = checkUsable(status, limit)) return ec;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::error_code ec = ::fstat(fd, &status) != 0 ? lastError() : checkUsable(status, limit);
  if (!ec) ec = readUpTo(fd, contents, limit);
  ::close(fd);
  if (!ec && opened) *opened = status;
  if (ec) contents.clear();
  return ec;
}

std::string atomicWriteFile(const std::string& path, std::string_view data) {
  std::string temporary, error;
  int fd = createTemporary(path, temporary, error);
  if (fd < 0) return error;
  // The usual name is reused by the next write; a name of its own would be left behind for good.
  auto fail = [&](std::string why) {
    if (temporary != path + ".tmp") ::unlink(temporary.c_str());
    return why;
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = failure("write", temporary);
      ::close(fd);
      return fail(why);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on flash before the rename makes it the live copy.
  if (::fsync(fd) != 0) {
    std::string why = failure("sync", temporary);
    ::close(fd);
    return fail(why);
  }
  ::close(fd);
  // rename replaces a link at the final path; it never writes through one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(failure("rename " + temporary, path));
  return syncDirectory(directoryOf(path));
}

namespace {
bool isTrouble(std::error_code outcome) { return outcome && outcome != std::errc::no_such_file_or_directory; }
}  // namespace

void fileStateLog::note(const std::string& path, std::error_code outcome) {
  std::error_code& last = last_[path];
  if (outcome == last) return;
  if (isTrouble(outcome))
    logEvent("Ignoring %s: %s", outsideText(path).c_str(), outsideText(outcome.message()).c_str());
  else if (isTrouble(last))
    logEvent("No longer ignoring %s: %s", outsideText(path).c_str(), outcome ? "gone" : "readable again");
  last = outcome;
}

}  // namespace kavrin
