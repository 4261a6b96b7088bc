/*
 * Pins down what the JSON readers accept and where they give nothing, using small literal
 * documents. The integer cases run from a table through ReadInt64, with two direct calls to the
 * decimal parser beneath it. The lookup tests compare the value found, or expect null where a step
 * fails.
 */
#include "util/json_readers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::util {
namespace {

TEST(ReadInt64Test, AcceptsInt64IntegersAndDecimalStrings) {
  // A plain literal such as 7 is stored as a signed integer, so the explicit uint64_t values are
  // what reach the unsigned branch, on either side of INT64_MAX. The \xC2\xA0 case is a no-break
  // space, which ASCII-only trimming would leave in place.
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {7, 7},
      {-2, -2},
      {" 12 ", 12},
      {"\xC2\xA0+12\t", 12},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {Json(std::uint64_t{9223372036854775807ULL}), INT64_MAX},
      {Json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
      {"9223372036854775808", std::nullopt},
      {3.0, std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInt64(c.value), c.expected) << c.value.dump();
  // Zero-filled texts of any length still parse.
  EXPECT_EQ(ParseDecimalI64(std::string(100, '0') + "7"), 7);
  EXPECT_FALSE(ParseDecimalI64(" 7"));  // the parser itself does not trim
}

TEST(AtPathTest, WalksObjectMembersOnly) {
  const Json answer = Json::parse(R"({"data":{"count":3,"list":[1]},"a.b":1})");
  EXPECT_EQ(*AtPath(answer, "data.count"), 3);
  EXPECT_EQ(*AtPath(answer, "data"), answer["data"]);
  // list is an array, so "0" is not taken as an index.
  EXPECT_EQ(AtPath(answer, "data.list.0"), nullptr);
  EXPECT_EQ(AtPath(answer, "data.missing"), nullptr);
  EXPECT_EQ(AtPath(answer, "a.b"), nullptr);  // dots always separate members
  EXPECT_EQ(AtPath(Json::array({1}), "data"), nullptr);
}

TEST(FindRowArrayTest, FlatDataDecidesWhetherAFlatDataDataIsTheRowList) {
  const Json flat = Json::parse(R"({"data":{"data":[{"id":1}],"results":[{"id":2}]}})");
  EXPECT_EQ(*FindRowArray(flat, /*flat_data=*/true), Json::parse(R"([{"id":1}])"));
  EXPECT_EQ(*FindRowArray(flat, /*flat_data=*/false), Json::parse(R"([{"id":2}])"));
  // The first inner array alone is the row list; the row with id 2 is left out.
  const Json nested = Json::parse(R"({"data":{"data":[[{"id":1}],[{"id":2}]]}})");
  EXPECT_EQ(*FindRowArray(nested, false), Json::parse(R"([{"id":1}])"));
  // Here the flat list is passed over and neither results member exists to fall back on.
  EXPECT_EQ(FindRowArray(Json::parse(R"({"data":{"data":[{"id":1}]}})"), false), nullptr);
}

}  // namespace
}  // namespace tarnwick::util
