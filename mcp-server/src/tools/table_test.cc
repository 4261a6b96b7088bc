/*
 * Pins down how counts and rows are dug out of gateway answers of varying shape, using literal
 * JSON and no client.
 */
#include "tools/table.h"

#include <gtest/gtest.h>

namespace tarnwick::tools {
namespace {

TEST(ExtractCountTest, FirstUsablePathWins) {
  const std::initializer_list<std::string_view> scan_paths = {"data.total_count", "total_count",
                                                              "data.count", "count"};
  // Each answer is searched path by path until a value fits a signed 64-bit integer.
  // 9223372036854775808 is one above the maximum, so that case falls through to "count" and gives
  // 1.
  struct Case {
    const char* answer;
    std::optional<std::int64_t> count;
  } cases[] = {
      {R"({"data":{"total_count":5},"count":9})", 5},
      {R"({"data":{"total_count":" 42 "}})", 42},
      {R"({"data":{"total_count":42.0},"total_count":3})", 3},  // floats are skipped
      {R"({"data":{"total_count":"4x"},"count":"+7"})", 7},
      {R"({"total_count":"-9223372036854775808"})", INT64_MIN},
      {R"({"total_count":"9223372036854775808","count":1})", 1},  // out of range
      {R"({"total_count":18446744073709551615,"count":2})", 2},   // unsigned above int64
      {R"({"total_count":"","count":"   "})", std::nullopt},
      {R"({"data":[1],"count":null})", std::nullopt},
      {R"({"data":{"count":0}})", 0},
      {R"({"total_count":"1 2"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_count(Json::parse(c.answer), scan_paths), c.count) << c.answer;
}

TEST(ExtractScanRowsTest, FindsRowsInEachShape) {
  // Rows come from data.data, data.results or top-level results, in that order. A list of batches
  // yields its first batch only, and an answer with no list in those places yields an empty array,
  // not an error.
  struct Case {
    const char* answer;
    const char* rows;
  } cases[] = {
      {R"({"data":{"data":[[{"id":1},{"id":2}],[{"id":3}]]}})", R"([{"id":1},{"id":2}])"},
      {R"({"data":{"data":[{"id":1},[2]]}})", R"([{"id":1},[2]])"},
      {R"({"data":{"data":[],"results":[1]},"results":[2]})", "[]"},
      {R"({"data":{"data":{},"results":[1]}})", "[1]"},
      {R"({"data":{"rows":[1]},"results":[2,3]})", "[2,3]"},
      {R"({"data":"x"})", "[]"},
      {R"([1,2])", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(extract_scan_rows(Json::parse(c.answer))), Json::parse(c.rows)) << c.answer;
  }
}

}  // namespace
}  // namespace tarnwick::tools
