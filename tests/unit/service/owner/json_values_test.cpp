#include "service/owner/json_values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrune::owner {
namespace {

TEST(CompactJson, ReplacesBytesThatAreNotUtf8) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] = "x\xFFy";
  value["a"] = 1;
  EXPECT_EQ(compactJson(value), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
}

}  // namespace
}  // namespace tavrune::owner
