#pragma once
// The pool map (three slots, or one bare entry) and the part of the miner configuration we read.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fixed_values.hpp"

namespace kavrin {

struct poolEntry {
  std::string Proxy;  // "proxy": the local URL the miner uses
  std::string Real;   // "real": the pool behind it
};

struct multiPoolMap {
  std::array<std::optional<poolEntry>, slotCount> Pools;  // "pools"; nullopt is a JSON null
};

struct cgminerPool {
  // "user" and "pass" are type-checked while decoding but never kept: they are the miner's secrets.
  std::string URL;  // "url"
};

struct cgminerConfig {
  std::vector<cgminerPool> Pools;  // "pools"
};

// Why a text makes its file unusable: it cannot be parsed within the fixed budget.
enum class documentError { tooDeep = 1, overBudget };
std::error_code make_error_code(documentError error);

// Each decoder fills what it can. It returns false when the text is not JSON (nothing filled) or a
// known member holds a value of the wrong type (that member left empty, the rest filled).
// Member names match regardless of letter case; unknown members are ignored. A text that nests
// deeper than documentMaxDepth or needs more than documentParseBudget to parse fills nothing, and
// sets why (otherwise cleared).
bool decodePoolMap(std::string_view text, multiPoolMap& map, std::error_code* why = nullptr);
bool decodePoolEntry(std::string_view text, poolEntry& entry, std::error_code* why = nullptr);
bool decodeMinerConfig(std::string_view text, cgminerConfig& config, std::error_code* why = nullptr);

// Compact JSON, "proxy" before "real", no final line break.
std::string encodePoolMap(const multiPoolMap& map);

// Whether text is well-formed UTF-8 (what the writer passes through unchanged).
bool isValidUtf8(std::string_view text);

// A JSON string literal, quotes included: <, >, &, U+2028, U+2029 escaped, invalid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace kavrin

template <>
struct std::is_error_code_enum<kavrin::documentError> : std::true_type {};
