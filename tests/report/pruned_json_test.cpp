// The quick reader of an earlier report against nlohmann's parser: what it
// accepts must read exactly as that parser reads it, and what that parser
// rejects it must reject too (it then hands the file over for the message).
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "report/pruned_json.h"

namespace {

using Json = nlohmann::json;

bool Wanted(int depth, const std::string& key) { return !(depth == 1 && key == "years"); }

// The document as the quick reader reads it from a file; none when it does not take it.
std::optional<Json> Quick(const std::string& text, uint64_t maxBytes = 1 << 20) {
  char path[] = "/tmp/pruned_json_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  Json json;
  const bool read = report::ParsePrunedJson(fd, maxBytes, Wanted, &json);
  ::close(fd);
  ::unlink(path);
  if (!read) return std::nullopt;
  return json;
}

std::optional<Json> Nlohmann(const std::string& text) {
  try {
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json& parsed) {
      return event != Json::parse_event_t::key || Wanted(depth, parsed.get<std::string>());
    });
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

TEST(PrunedJson, ReadsWhatNlohmannReadsAndRejectsWhatItRejects) {
  const std::string cases[] = {
      R"({"a":1,"years":[{"x":[1,2,{"y":null}]}],"b":"c"})",
      R"( {"a" : [ ] , "b" : { } , "c" : [true,false,null] } )",
      // numbers: integer types, the sign of zero, doubles, integers too large for 64 bits
      R"({"u":18446744073709551615,"big":18446744073709551616,"neg":-9223372036854775808,)"
      R"("z":-0,"f":1.5e3,"e":2E-2,"years":[123456789012345678901234567890]})",
      // escapes and UTF-8, in kept and in skipped strings
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000","years":"\ud800\udc00 é"})",
      "{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\"years\":[\"\xF4\x8F\xBF\xBF\"]}",
      R"({"k":1,"k":2})",  // the last value of a key given twice
      // what nlohmann's parser rejects
      "", " ", "[1]x", R"({"a":1,})", R"({"a":[1,]})", R"({"a" 1})", R"({"a":01})", R"({"a":1.})",
      R"({"a":.5})", R"({"a":-})", R"({"a":1e})", R"({"a":nul})", R"({"a":True})", R"({"a":"x)",
      R"({"years":[1e400]})", R"({"a":1e400})", R"({"years":[-1e999]})",
      R"({"a":"\x"})", R"({"a":"\u12G4"})", R"({"a":"\udc00"})", R"({"years":"\ud800x"})",
      R"({"years":"\ud800\u0041"})", "{\"a\":\"\t\"}", "{\"years\":\"\x01\"}",
      "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xE0\x80\xAF\"}", "{\"years\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xF5\x80\x80\x80\"}", "{\"years\":\"\x80\"}",
      "{\"a\":\"\xC3\"}", std::string("{\"a\":1}\0", 8), "{\"years\":[[[[{\"a\":1]]]]}", "{\"a\":1} {}"};
  for (const std::string& text : cases) {
    const std::optional<Json> expected = Nlohmann(text);
    const std::optional<Json> quick = Quick(text);
    if (!expected) {
      EXPECT_FALSE(quick) << text;
    } else if (quick) {
      EXPECT_EQ(quick->dump(), expected->dump()) << text;
    }
  }
  // The report's own forms are taken, not handed over.
  EXPECT_TRUE(Quick(R"({"a":"x","years":[{"y":2026,"n":-1.25}]})"));
  EXPECT_EQ(Quick(R"({"u":5,"z":-0})")->at("u").type(), Json::value_t::number_unsigned);
  EXPECT_EQ(Quick(R"({"u":5,"z":-0})")->at("z").type(), Json::value_t::number_integer);
}

TEST(PrunedJson, HandsOverWhatItDoesNotTakeTheSameWay) {
  // A byte order mark (nlohmann's parser skips it), wanted values nested
  // deeper than a report's, and more bytes than the budget.
  EXPECT_FALSE(Quick("\xEF\xBB\xBF{\"a\":1}"));
  EXPECT_FALSE(Quick(R"({"a":[[[[[[[[[[1]]]]]]]]]]})"));
  EXPECT_TRUE(Quick(R"({"years":[[[[[[[[[[1]]]]]]]]]]})"));
  EXPECT_TRUE(Quick(R"({"a":"0123456789"})", 19));
  EXPECT_FALSE(Quick(R"({"a":"0123456789"})", 18));
  EXPECT_FALSE(Quick("[1]"));
}

}  // namespace
