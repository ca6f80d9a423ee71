// The choice between the three files: one input is split into the dashboard's pool map, the
// /config pool map and the miner configuration, written to a directory of their own, and read
// back the way the watcher reads them. The targets must be what the rules give for those files,
// worked out here from Boost.JSON's parse of them (models.hpp), and never one of our own slots.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "models.hpp"
#include "poolconfig/pool_reader.hpp"
#include "scratch_paths.hpp"

using namespace kavrin;

namespace {

using targets = std::array<poolTarget, slotCount>;

void place(const std::string& path, const std::optional<std::string_view>& contents) {
  ::unlink(path.c_str());
  if (!contents) return;
  std::ofstream(path, std::ios::binary).write(contents->data(), static_cast<std::streamsize>(contents->size()));
}

// The longest pool a slot takes, as README states it: an address of 259 characters, a pin of 102.
bool withinLongestPool(const poolTarget& target) { return target.address.size() <= 259 && target.pin.size() <= 102; }

// What one pool map copy yields: nothing (try the next source) or the three targets. A map that
// decodes and describes a slot with a "real" is final; otherwise a bare entry may name slot 0.
std::optional<targets> fromPoolMap(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto map = model::poolMap(*text);
  bool describesASlot = false;
  if (map && map->ok)
    for (const auto& entry : map->content) describesASlot |= entry && !entry->real.empty();
  if (describesASlot) {
    targets chosen{};
    for (unsigned slot = 0; slot < slotCount; ++slot) {
      const auto& entry = map->content[slot];
      if (!entry || entry->real.empty()) continue;
      poolTarget target = model::url(entry->real);
      if (!model::ownPrefix(target.address) && withinLongestPool(target)) chosen[slot] = target;
    }
    return chosen;
  }
  auto single = model::singleEntry(*text);
  if (!single || !single->ok || single->content.real.empty()) return std::nullopt;
  poolTarget target = model::url(single->content.real);
  if (model::ownPrefix(target.address) || !withinLongestPool(target)) return std::nullopt;
  targets chosen{};
  chosen[0] = target;
  return chosen;
}

targets expected(const std::array<std::optional<std::string_view>, 3>& files) {
  for (int copy = 0; copy < 2; ++copy)
    if (auto chosen = fromPoolMap(files[copy])) return *chosen;
  targets chosen{};
  if (!files[2]) return chosen;
  auto urls = model::minerUrls(*files[2]);
  if (!urls || !urls->ok) return chosen;
  for (unsigned slot = 0; slot < slotCount && slot < urls->content.size(); ++slot) {
    std::string_view url = urls->content[slot];
    while (!url.empty() && std::strchr(" \t\n\v\f\r", url.front()) && url.front() != '\0') url.remove_prefix(1);
    while (!url.empty() && std::strchr(" \t\n\v\f\r", url.back()) && url.back() != '\0') url.remove_suffix(1);
    if (url.empty()) continue;
    poolTarget target = model::url(url);
    if (!target.address.empty() && !model::ownPrefix(target.address) && withinLongestPool(target)) chosen[slot] = target;
  }
  return chosen;
}

}  // namespace

// Input: one byte whose low three bits say which files exist, then their contents separated by
// NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned present = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::array<std::optional<std::string_view>, 3> files;
  for (int file = 0; file < 3; ++file) {
    size_t end = file < 2 ? rest.find('\0') : std::string_view::npos;
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (present & (1u << file)) files[file] = part;
  }
  const filePaths& paths = scratchPaths("reader-fuzz");
  place(paths.uiPoolMap, files[0]);
  place(paths.configPoolMap, files[1]);
  place(paths.minerConfig, files[2]);

  targets read = readPoolsFromConfig(paths);
  if (read != expected(files)) std::abort();
  for (const poolTarget& target : read)
    if (target.address.starts_with("127.0.0.1:333")) std::abort();
  return 0;
}
