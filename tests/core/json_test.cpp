#include <gtest/gtest.h>

#include "core/json.hpp"

using marlevon::core::Json;

TEST(JsonDump, KeepsKeyOrderAndReplacesBadUtf8) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = std::string("x\xff");
  EXPECT_EQ(marlevon::core::dump_compact(j), "{\"b\":1,\"a\":\"x\xef\xbf\xbd\"}");
  EXPECT_EQ(marlevon::core::dump_pretty(Json::array()), "[]");
}
