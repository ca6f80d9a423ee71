#include "poolconfig/pool_writer.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/fixed_values.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_reader.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace {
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

void savePoolMap(const std::array<poolTarget, slotCount>& targets, const filePaths& paths) {
  // The /config copy is the base: entries of slots without a target are kept as it has them.
  multiPoolMap map;
  std::string base;
  if (!readWholeFile(paths.configPoolMap, base)) decodePoolMap(base, map);

  bool somethingToWrite = false;
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    const poolTarget& target = targets[slot];
    if (!target.address.empty()) {
      map.Pools[slot] = poolEntry{proxyURL(slot), realURL(target)};
      somethingToWrite = true;
    } else if (map.Pools[slot]) {
      // An entry the reader would not take anyway is not carried on: escaped, it could grow the
      // copies past what the reader reads, and every slot would lose its pool at the next start.
      const poolEntry& kept = *map.Pools[slot];
      if (kept.Proxy.size() > maxPoolUrlLength || kept.Real.size() > maxPoolUrlLength) map.Pools[slot].reset();
      somethingToWrite = true;
    }
  }
  if (!somethingToWrite) return;

  std::string data = encodePoolMap(map);
  for (const std::string* copy : {&paths.uiPoolMap, &paths.configPoolMap}) {
    std::string error = atomicWriteFile(*copy, data);
    if (!error.empty()) logEvent("savePoolMap: write %s failed: %s", copy->c_str(), outsideText(error).c_str());
  }
}

}  // namespace kavrin
