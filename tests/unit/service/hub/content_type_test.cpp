/*
 * Checks which Content-Type values isJsonContentType takes as JSON. The table pairs a header value
 * with the expected answer, and each row runs as its own test.
 */
#include "service/hub/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrune::hub {
namespace {

struct ContentTypeCase {
  std::string value;
  bool json;
};

class ContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, IsJsonOnlyForApplicationJsonWithOptionalSuffixAndParameters) {
  // The quote marks show blanks at either end of a failing value.
  EXPECT_EQ(isJsonContentType(GetParam().value), GetParam().json) << "'" << GetParam().value << "'";
}

// Case and outer blanks do not matter, and a suffix may follow json but not come before it: json+x
// passes, problem+json fails. A lone semicolon at the end passes, but a parameter needs a name, an
// equals sign and a value, and an unclosed quoted string fails the whole value. The last row
// passes length 17 because application/json has 16 characters, so the NUL after it is part of the
// value.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentTypeTest,
    ::testing::Values(
        ContentTypeCase{"application/json", true},
        ContentTypeCase{"application/json; charset=utf-8", true},
        ContentTypeCase{"Application/JSON; charset=utf-8", true},
        ContentTypeCase{"APPLICATION/JSON", true}, ContentTypeCase{"application/json+x", true},
        ContentTypeCase{"application/json;charset=\"utf-8\"", true},
        ContentTypeCase{"application/json ;\tcharset=utf-8 ; q=\"a\\\"b\"", true},
        ContentTypeCase{"  application/json  ", true}, ContentTypeCase{"application/json;", true},
        ContentTypeCase{"application/problem+json", false},
        ContentTypeCase{"application/jsonx", false}, ContentTypeCase{"application/x-json", false},
        ContentTypeCase{"text/plain", false}, ContentTypeCase{"text/json", false},
        ContentTypeCase{"*/*", false}, ContentTypeCase{"application/*", false},
        ContentTypeCase{"application", false}, ContentTypeCase{"application/", false},
        ContentTypeCase{"/json", false}, ContentTypeCase{"", false},
        ContentTypeCase{"application /json", false},
        ContentTypeCase{"application/json charset=utf-8", false},
        ContentTypeCase{"application/json; charset", false},
        ContentTypeCase{"application/json; charset=", false},
        ContentTypeCase{"application/json; charset=\"utf-8", false},
        ContentTypeCase{"application/json; charset=utf-8\x01", false},
        ContentTypeCase{"application/json; charset=\xC3\xA9", false},
        ContentTypeCase{"application/json\r\n", false},
        ContentTypeCase{std::string("application/json\0", 17), false}));

}  // namespace
}  // namespace tavrune::hub
