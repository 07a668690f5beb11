/*
 * Checks which marker texts parseRawMarker turns into a RawMarker and which it answers with
 * nullopt. Two tables drive it: accepted texts paired with the marker they must give, and broken
 * texts that must give nothing at all rather than a partly filled marker. Each row is parsed on
 * its own, with its name in the trace so that a failure points at the row.
 */
#include "watchdog/raw_marker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrune::watchdog {
namespace {

// The initializers follow the field order, and the array form lists its six values in that same
// order, so one constant serves both the object row and the array row.
const RawMarker kFull{2, "127.0.0.1", 8080, "127.0.0.1:8080", "2030-01-01T00:00:00Z", 1234};

TEST(ParseRawMarker, ReadsTheObjectAndTheArrayForm) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<RawMarker> expected;
  };
  // Fields an expected marker doesn't name keep their defaults, so a missing key and a null must
  // give the same result. The text under "port" inside "extra" must neither reach the outer port
  // nor fail the parse, and 1.5 under "PID" passes because only "pid" is a known key.
  const Case cases[] = {
      {"object",
       R"({"schema_version":2,"host":"127.0.0.1","port":8080,"proxy_server":"127.0.0.1:8080","set_at":"2030-01-01T00:00:00Z","pid":1234})",
       kFull},
      {"array in field order",
       R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z",1234])", kFull},
      {"white space around", " \r\n\t{\"port\":1}\n\t ", RawMarker{.port = 1}},
      {"empty object", "{}", RawMarker{}},
      {"nulls are missing keys",
       R"({"schema_version":null,"host":null,"port":null,"proxy_server":null,"set_at":null,"pid":null})",
       RawMarker{}},
      {"array of nulls", "[null,null,null,null,null,null]", RawMarker{}},
      {"unknown keys skipped whatever their value",
       R"({"extra":{"port":"x","a":[1.5,{}]},"pid":-7,"other":1e99})", RawMarker{.pid = -7}},
      {"negative and extreme integers",
       R"({"port":-9223372036854775808,"pid":9223372036854775807,"schema_version":-0})",
       RawMarker{.schemaVersion = 0, .port = INT64_MIN, .pid = INT64_MAX}},
      {"empty and non-ASCII strings", R"({"proxy_server":"","host":"h\u00e9\u2014"})",
       RawMarker{.host = "h\xc3\xa9\xe2\x80\x94", .proxyServer = ""}},
      {"keys are case-sensitive", R"({"Port":"x","PID":1.5})", RawMarker{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRawMarker(c.in), c.expected);
  }
}

TEST(ParseRawMarker, RefusesEveryBrokenFile) {
  struct Case {
    const char* name;
    std::string in;
  };
  // The integer limits are exact: 9223372036854775807 is accepted in the test above, one more is
  // refused here. A repeated key is refused even if one value is null or the key is unknown,
  // though either is fine once.
  const Case cases[] = {
      {"fraction", R"({"port":8080.0})"},
      {"exponent", R"({"port":8e3})"},
      {"above signed 64 bits", R"({"pid":9223372036854775808})"},
      {"below signed 64 bits", R"({"pid":-9223372036854775809})"},
      {"number as text", R"({"port":"8080"})"},
      {"boolean for an integer", R"({"schema_version":true})"},
      {"number for a string", R"({"host":127})"},
      {"object for a string", R"({"set_at":{}})"},
      {"array for an integer", R"({"port":[8080]})"},
      {"duplicate key", R"({"port":1,"port":1})"},
      {"duplicate key with null", R"({"port":null,"port":8080})"},
      {"duplicate unknown key", R"({"x":1,"x":2})"},
      {"array of five", R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z"])"},
      {"array of seven", R"([2,"127.0.0.1",8080,"127.0.0.1:8080","2030-01-01T00:00:00Z",1,2])"},
      {"array with a wrong type", R"(["2","127.0.0.1",8080,"127.0.0.1:8080","x",1])"},
      {"trailing text", R"({"port":1} x)"},
      {"second value", R"({"port":1}{})"},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8 in a string", "{\"host\":\"\xff\"}"},
      {"invalid UTF-8 outside strings", "{\xc3\xa9}"},
      {"a string", R"("127.0.0.1")"},
      {"a number", "2"},
      {"null", "null"},
      {"empty", ""},
      {"cut short", R"({"port":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRawMarker(c.in), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrune::watchdog
