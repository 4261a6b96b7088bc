/*
 * Checks the members of error and success payloads, including the optional status code and the
 * precedence of extra members.
 */
#include "tools/shared/table_payloads.h"

#include <gtest/gtest.h>

namespace tarnwick::tools {
namespace {

TEST(TablePayloadTest, ErrorAndSuccessShapes) {
  Json request = {{"body", {{"limit", 1}}}};
  Json error = build_error_payload("scan_data", 7, request, "boom", 502);
  EXPECT_EQ(error["success"], false);
  EXPECT_EQ(error["error"], "boom");
  EXPECT_EQ(error["api_status_code"], 502);
  EXPECT_EQ(error["processing_time_ms"], 7);
  EXPECT_EQ(error["debug_info"], Json({{"request_payload", request}}));
  // The bound is a millisecond value from 2020; a timestamp in seconds would be far below it.
  EXPECT_GT(error["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_FALSE(
      build_error_payload("t", 0, Json::object(), "x", std::nullopt).contains("api_status_code"));

  // `tool` is passed again among the extras to provoke a name clash.
  Json ok = build_success_payload("scan_data", 1, request, 200,
                                  Json{{"rows", Json::array()}, {"tool", "x"}});
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["tool"], "x");  // extra members replace base ones
  EXPECT_EQ(ok["rows"], Json::array());
}

}  // namespace
}  // namespace tarnwick::tools
