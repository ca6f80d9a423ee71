/*
 * Checks how pool map and miner configuration text becomes structs and goes back to text, without
 * touching a file. The table tests give each row an input and its expected outcome, and the loop
 * decodes or escapes into a fresh object, so no row sees what an earlier one left. Decoding is
 * judged by the returned flag and by what was filled in, since a refused document can still leave
 * usable entries. Encoding is compared byte for byte, then fed back through the decoder.
 */
#include "poolconfig/documents.hpp"

#include <gtest/gtest.h>

namespace kavrin {
namespace {

// A pool map in short: each slot's "real", "-" for a null entry.
std::array<std::string, 3> reals(const multiPoolMap& map) {
  std::array<std::string, 3> out;
  // A null slot gives "-" while an entry with an empty real gives "", so a row can tell a missing
  // entry from a blank one.
  for (size_t i = 0; i < 3; ++i) out[i] = map.Pools[i] ? map.Pools[i]->Real : "-";
  return out;
}

TEST(Documents, PoolMapDecoding) {
  struct Case {
    const char* text;
    bool ok;
    std::array<std::string, 3> reals;
  };
  const Case cases[] = {
      {R"({"pools":[{"proxy":"p","real":"a"},null,{"real":"c"}]})", true, {"a", "-", "c"}},
      {R"({"POOLS":[{"Proxy":"p","REAL":"a"}]})", true, {"a", "-", "-"}},
      {R"({"pools":[null,{"real":"b"}],"other":1})", true, {"-", "b", "-"}},
      {R"({"pools":[{"real":"a"},{"real":"b"},{"real":"c"},{"real":"d"},"ignored"]})", true, {"a", "b", "c"}},
      {R"({"pools":null})", true, {"-", "-", "-"}},
      {R"({"pools":[{"real":null}]})", true, {"", "-", "-"}},
      {R"(null)", true, {"-", "-", "-"}},
      {R"({})", true, {"-", "-", "-"}},
      // Wrong types: the member stays empty, the rest is kept, the decoding reports failure.
      {R"({"pools":[{"real":5},{"real":"b"}]})", false, {"", "b", "-"}},
      {R"({"pools":["text",{"real":"b"}]})", false, {"-", "b", "-"}},
      {R"({"pools":{"real":"a"}})", false, {"-", "-", "-"}},
      {R"([1,2])", false, {"-", "-", "-"}},
      // Not JSON: nothing at all.
      {R"({"pools":[{"real":"a"}])", false, {"-", "-", "-"}},
      {R"({"pools":[{"real":"a"}]} trailing)", false, {"-", "-", "-"}},
      {"", false, {"-", "-", "-"}},
  };
  for (const Case& c : cases) {
    multiPoolMap map;
    // The flag does not tell whether the map was filled: with real 5 in slot 0 the call returns
    // false, yet slot 1 still holds "b".
    EXPECT_EQ(decodePoolMap(c.text, map), c.ok) << c.text;
    EXPECT_EQ(reals(map), c.reals) << c.text;
  }
}

TEST(Documents, SingleEntryAndMinerConfig) {
  poolEntry entry;
  EXPECT_TRUE(decodePoolEntry(R"({"proxy":"x","Real":"stratum+tcp://pool:1"})", entry));
  EXPECT_EQ(entry.Real, "stratum+tcp://pool:1");
  EXPECT_EQ(entry.Proxy, "x");
  // Invalid UTF-8 in a text decodes to U+FFFD, one per bad byte.
  poolEntry odd;
  // The bad bytes are \xff and the two-byte start of a three-byte sequence that z cuts short, so
  // three replacements come out and z survives.
  EXPECT_TRUE(decodePoolEntry("{\"real\":\"a\xff\xe2\x82z\"}", odd));
  EXPECT_EQ(odd.Real, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");

  poolEntry wrong;
  EXPECT_FALSE(decodePoolEntry(R"({"proxy":1,"real":"r"})", wrong));
  EXPECT_EQ(wrong.Real, "r");

  cgminerConfig config;
  // Names match in any case ("URL" fills the second entry), and members such as api-listen do no
  // harm whatever their type.
  EXPECT_TRUE(decodeMinerConfig(
      R"({"pools":[{"url":"a","user":"u","pass":"p"},{"URL":"b"}],"api-listen":true,"bitmain-freq":"x"})", config));
  ASSERT_EQ(config.Pools.size(), 2u);
  EXPECT_EQ(config.Pools[0].URL, "a");
  EXPECT_EQ(config.Pools[1].URL, "b");

  cgminerConfig badSecret;
  EXPECT_FALSE(decodeMinerConfig(R"({"pools":[{"url":"a","pass":7}]})", badSecret));
  cgminerConfig notJson;
  EXPECT_FALSE(decodeMinerConfig("{pools:[]}", notJson));
}

TEST(Documents, StringEscaping) {
  struct Case {
    // A std::string carries its length, which the row with an embedded NUL needs: its five bytes
    // would end after "nul" as a plain C string.
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain:3333", R"("plain:3333")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},      // truncated sequence: one replacement per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(Documents, EncodeIsCompactAndRoundTrips) {
  multiPoolMap map;
  map.Pools[0] = poolEntry{"stratum+tcp://127.0.0.1:33300", "stratum+ssl://192.0.2.10:3334"};
  EXPECT_EQ(encodePoolMap(map),
            R"({"pools":[{"proxy":"stratum+tcp://127.0.0.1:33300","real":"stratum+ssl://192.0.2.10:3334"},null,null]})");

  map.Pools[2] = poolEntry{"p", "odd \"<&>\" \x01 \xe2\x80\xa8"};
  multiPoolMap again;
  // Must stop the test on failure, because slot 2 is dereferenced below and would be null after a
  // failed parse.
  ASSERT_TRUE(decodePoolMap(encodePoolMap(map), again));
  EXPECT_EQ(encodePoolMap(again), encodePoolMap(map));
  EXPECT_EQ(again.Pools[2]->Real, map.Pools[2]->Real);
}

// A document parses within a fixed budget: as deep as documentMaxDepth and as large as a real file
// and more; anything past either fills nothing and says why.
TEST(Documents, ParsedWithinDepthAndMemory) {
  // The object plus levels - 1 arrays make the depth. The pools member itself reaches three
  // levels, so a smaller argument would not give the depth asked for, and 0 would wrap around.
  auto nested = [](size_t levels) {  // the top-level object is the first level
    return "{\"pools\":[{\"url\":\"a:1\"}],\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto repeated = [](const std::string& unit, size_t times) {
    std::string out;
    while (times--) out += unit;
    return out;
  };
  // 350000 copies of three bytes are about 1.05 MB of shallow text, so the memory budget is what
  // refuses it, not the depth.
  const std::string many = "{\"pools\":[{\"url\":\"a:1\"}],\"x\":[{}" + repeated(",{}", 350000) + "]}";
  struct parseCase {
    const char* name;
    std::string text;
    std::error_code why;
  } cases[] = {
      {"as deep as allowed", nested(documentMaxDepth), {}},
      {"a level deeper", nested(documentMaxDepth + 1), documentError::tooDeep},
      {"ten thousand strings", "{\"pools\":[{\"url\":\"a:1\"}],\"x\":[\"m\"" + repeated(",\"m\"", 9999) + "]}", {}},
      {"a megabyte of empty objects", many, documentError::overBudget},
      {"not JSON", "{\"pools\":", {}},
  };
  for (const parseCase& c : cases) {
    SCOPED_TRACE(c.name);
    cgminerConfig config;
    // Starts as an error so that the rows expecting none prove that the decoder clears it.
    std::error_code why = documentError::tooDeep;
    bool decoded = decodeMinerConfig(c.text, config, &why);
    EXPECT_EQ(why, c.why) << why.message();
    // Text that is not JSON fails with an empty code, so callers must look at the returned flag
    // and not at the code alone.
    bool parses = !c.why && c.text != "{\"pools\":";
    EXPECT_EQ(decoded, parses);
    // The pools member stands before the part that breaks a limit, so a size of 0 shows that
    // nothing read earlier is kept.
    EXPECT_EQ(config.Pools.size(), parses ? 1u : 0u);
  }
  EXPECT_EQ(std::error_code(documentError::overBudget).message(),
            "needs more than " + std::to_string(documentParseBudget) + " bytes of memory to parse");
}

}  // namespace
}  // namespace kavrin
