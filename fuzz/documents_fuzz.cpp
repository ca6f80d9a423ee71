// The three documents the daemon reads: whatever the bytes, decoding must not crash, and a pool map
// that decodes must encode and decode again to the same map.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "poolconfig/documents.hpp"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  multiPoolMap map;
  decodePoolMap(text, map);
  std::string encoded = encodePoolMap(map);
  multiPoolMap again;
  if (!decodePoolMap(encoded, again)) std::abort();
  if (encodePoolMap(again) != encoded) std::abort();

  poolEntry entry;
  decodePoolEntry(text, entry);
  cgminerConfig config;
  decodeMinerConfig(text, config);
  return 0;
}
