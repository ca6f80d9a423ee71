#include "poolconfig/pool_reader.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace {

enum class unusableFile { notRegular = 1, overSmallFileLimit, overMinerConfigLimit, overLimit };

class unusableFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "unusable file"; }
  std::string message(int value) const override {
    switch (static_cast<unusableFile>(value)) {
      case unusableFile::notRegular: return "not a regular file";
      case unusableFile::overSmallFileLimit: return "larger than " + std::to_string(smallFileLimit) + " bytes";
      case unusableFile::overMinerConfigLimit: return "larger than " + std::to_string(minerConfigLimit) + " bytes";
      default: return "larger than allowed";
    }
  }
};

std::error_code unusable(unusableFile why) {
  static const unusableFileCategory category;
  return {static_cast<int>(why), category};
}

std::error_code tooLarge(size_t limit) {
  if (limit == smallFileLimit) return unusable(unusableFile::overSmallFileLimit);
  if (limit == minerConfigLimit) return unusable(unusableFile::overMinerConfigLimit);
  return unusable(unusableFile::overLimit);
}

std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code checkUsable(const struct stat& status, size_t limit) {
  if (!S_ISREG(status.st_mode)) return unusable(unusableFile::notRegular);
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

bool hasAnyPool(const multiPoolMap& map) {
  for (const auto& entry : map.Pools)
    if (entry && !entry->Real.empty()) return true;
  return false;
}

namespace {

// Targets from one pool map copy, or false when the copy names no usable pool in either form (with
// why set when it cannot be parsed within the budget).
bool targetsFromPoolMap(const std::string& text, std::array<poolTarget, slotCount>& result, std::error_code& why) {
  multiPoolMap map;
  bool decoded = decodePoolMap(text, map, &why);
  if (why) return false;
  if (decoded && hasAnyPool(map)) {
    for (size_t slot = 0; slot < slotCount; ++slot) {
      const auto& entry = map.Pools[slot];
      if (!entry || entry->Real.empty()) continue;
      poolTarget target = parseURL(entry->Real);
      if (!isOwnAddress(target.address) && withinPoolBounds(target)) result[slot] = std::move(target);
    }
    // A map form with a described slot is final, even when every slot was our own address.
    return true;
  }
  poolEntry single;
  if (!decodePoolEntry(text, single) || single.Real.empty()) return false;
  poolTarget target = parseURL(single.Real);
  if (isOwnAddress(target.address) || !withinPoolBounds(target)) return false;
  result[0] = std::move(target);
  return true;
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

std::array<poolTarget, slotCount> readPoolsFromConfig(const filePaths& paths, fileStateLog* states) {
  std::array<poolTarget, slotCount> result;
  std::string text;
  // Each read's outcome is noted once: that of the read, or else that of the parse.
  auto note = [&](const std::string& path, std::error_code outcome) {
    if (states) states->note(path, outcome);
  };
  for (const std::string* copy : {&paths.uiPoolMap, &paths.configPoolMap}) {
    std::error_code outcome = readWholeFile(*copy, text, smallFileLimit);
    bool found = !outcome && targetsFromPoolMap(text, result, outcome);
    note(*copy, outcome);
    if (found) return result;
  }

  cgminerConfig config;
  std::error_code outcome = readWholeFile(paths.minerConfig, text, minerConfigLimit);
  bool decoded = !outcome && decodeMinerConfig(text, config, &outcome);
  note(paths.minerConfig, outcome);
  if (!decoded) return result;
  // A pool's position is its slot: a skipped pool leaves its slot empty.
  for (size_t slot = 0; slot < slotCount && slot < config.Pools.size(); ++slot) {
    std::string_view url = trimSpace(config.Pools[slot].URL);
    if (url.empty()) continue;
    poolTarget target = parseURL(url);
    if (target.address.empty() || isOwnAddress(target.address) || !withinPoolBounds(target)) continue;
    result[slot] = std::move(target);
  }
  return result;
}

}  // namespace kavrin
