/*
 * Pins the pattern rule and the JSON readers with literal inputs and exact expected values,
 * needing no storage client. The pattern and keyword tests run tables of cases; the others parse
 * small bodies that mix usable and unusable elements, so one comparison checks what is kept, what
 * is dropped and in which order. Obj builds the expected records for the normalisation tests.
 */
#include "tools/storage/storage_objects.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::tools {
namespace {

using Opt = std::optional<std::string>;

// An empty {} stands for an unset filter, which differs from an empty string, so each row also
// checks that no extra filter appears. In "a.b.c" only the last dot splits, leaving "a.b" as the
// keyword with its inner dot.
TEST(DeriveQueryFiltersTest, PatternTable) {
  struct Case {
    std::string pattern;
    Opt path, extension, file_name;
  };
  const Case cases[] = {
      {"*.txt", {}, "txt", {}},
      {"report*", {}, {}, "report"},
      {"pdf/*.pdf", "pdf/", "pdf", {}},
      {"data/report*.csv", "data/", "csv", "report"},
      {"*", {}, {}, {}},
      {"*.*", {}, {}, {}},
      {"docs/*", "docs/", {}, {}},
      {"a*b?c", {}, {}, "abc"},
      {"report.*", {}, {}, "report"},
      {"/reports/2024/*.xlsx", "reports/2024/", "xlsx", {}},
      {"  docs/  ", "docs/", {}, {}},
      {"/*.md", {}, "md", {}},  // the slash leaves no directory part
      {"../x/*.pdf", "../x/", "pdf", {}},
      {"*.t?t", {}, {}, {}},  // "*." form with a wildcard extension sets nothing
      {"*.tar.gz", {}, "tar.gz", {}},
      {"a.b.c", {}, "c", "a.b"},
      {"*.csv.", {}, "csv.", {}},
      {"x.", {}, {}, "x"},        // empty extension: the whole remainder is the keyword
      {"**.pdf", {}, "pdf", {}},  // keyword of "*" is nothing
  };
  // The pattern is streamed into each check because a failure would otherwise not tell which row
  // it came from.
  for (const auto& c : cases) {
    const auto f = derive_query_filters_from_pattern(c.pattern);
    EXPECT_EQ(f.path, c.path) << c.pattern;
    EXPECT_EQ(f.extension, c.extension) << c.pattern;
    EXPECT_EQ(f.file_name, c.file_name) << c.pattern;
  }
}

// In " ?x? " the wildcards go first, leaving " x ", and the final trim gives "x". In "re*po?rt"
// the pieces around the wildcards are simply joined.
TEST(WildcardKeywordTest, StripsWildcardsThenDotsThenSpace) {
  const std::pair<std::string, Opt> cases[] = {
      {"*", {}},      {"?*?", {}},   {"..a..", "a"},         {" ?x? ", "x"},
      {". a .", "a"}, {"a. ", "a."}, {"re*po?rt", "report"}, {"  ", {}},
  };
  for (const auto& [text, keyword] : cases) EXPECT_EQ(wildcard_keyword(text), keyword) << text;
}

TEST(ExtractStringArrayTest, FirstPathWithAnyStringWins) {
  const Json body = Json::parse(R"({
    "data": {"deleted_keys": [], "deleted": [" a ", "", 5, {"name": "n", "key": " "}, {"path": "p", "key": 3}, null]},
    "deleted_keys": ["top"],
    "scalar": 7
  })");
  // data.deleted_keys is empty, so deleted_keys wins over data.deleted.
  EXPECT_EQ(extract_string_array(body, {"data.deleted_keys", "deleted_keys", "data.deleted"}),
            std::vector<std::string>{"top"});
  // Strings trimmed, blanks and non-strings skipped; objects give their first
  // non-blank string of key / object_key / path / name.
  EXPECT_EQ(extract_string_array(body, {"data.deleted"}),
            (std::vector<std::string>{"a", "n", "p"}));
  // Three ways to find nothing: a path that leads through a number, a missing member and an empty
  // array.
  EXPECT_TRUE(extract_string_array(body, {"scalar.x", "missing", "data.deleted_keys"}).empty());
  // A body that is itself an array gives nothing, although it holds the very string used as the
  // path.
  EXPECT_TRUE(extract_string_array(Json::array({"x"}), {"x"}).empty());
}

// The defaults mirror what the normaliser fills in for absent text members. Json compares signed
// and unsigned integers by value, so a literal 12 here equals a parsed 12.
Json Obj(std::string key, std::string name, Json size, std::string last_modified = "",
         std::string status = "") {
  return Json{{"key", key},
              {"last_modified", last_modified},
              {"name", name},
              {"size", size},
              {"status", status}};
}

TEST(NormalizeStorageObjectsTest, NameListsBecomeBareObjects) {
  // The second element carries size 9, yet 0 is expected: on this route only keys survive. The
  // "objects" list beside it must not be read at all.
  const Json body =
      Json::parse(R"({"data": {"object_list": ["a/b.txt", {"key": "c.txt", "size": 9}]},
                                    "objects": [{"key": "ignored"}]})");
  EXPECT_EQ(normalize_storage_objects(body),
            (std::vector<Json>{Obj("a/b.txt", "b.txt", 0), Obj("c.txt", "c.txt", 0)}));
  // A key ending in a slash has nothing after it, so its name is empty while the record is still
  // kept.
  EXPECT_EQ(normalize_storage_objects(Json::parse(R"({"object_list": ["x/"]})")),
            std::vector<Json>{Obj("x/", "", 0)});
}

TEST(NormalizeStorageObjectsTest, RecordListsAndTheirDropRules) {
  // Four of the eight entries survive. {"key": " "} is dropped despite its usable name, whereas
  // {"key": 5} goes on to "path", since a number is passed over but a blank string ends the
  // choice. Sizes -5, 2.5 and "12" all become 0.
  const Json body = Json::parse(R"({"objects": [
      {"object_key": "  x/y.pdf  ", "size": -5},
      "bare string",
      {"name": ""},
      {"key": " ", "name": "fallback-not-tried"},
      {"key": 5, "path": "p/q", "name": " untrimmed ", "size": 12, "last_modified": "2024", "status": "ok"},
      {"key": "f", "size": 2.5, "last_modified": 3, "status": null},
      {"key": "g", "size": "12"},
      {"size": 1}
  ]})");
  EXPECT_EQ(
      normalize_storage_objects(body),
      (std::vector<Json>{Obj("x/y.pdf", "y.pdf", 0), Obj("p/q", " untrimmed ", 12, "2024", "ok"),
                         Obj("f", "f", 0), Obj("g", "g", 0)}));
}

TEST(NormalizeStorageObjectsTest, WhereTheListIsLookedFor) {
  // Both lists are filled, so the result shows that the nested one takes precedence and that the
  // two are not merged.
  const Json nested =
      Json::parse(R"({"data": {"objects": [{"key": "n"}]}, "objects": [{"key": "top"}]})");
  EXPECT_EQ(normalize_storage_objects(nested), std::vector<Json>{Obj("n", "n", 0)});
  // data without objects falls back to the top level ...
  const Json fallback = Json::parse(R"({"data": {"other": 1}, "objects": [{"key": "top"}]})");
  EXPECT_EQ(normalize_storage_objects(fallback), std::vector<Json>{Obj("top", "top", 0)});
  // ... but data.objects that is not an array ends the search.
  const Json not_array =
      Json::parse(R"({"data": {"objects": {"key": "n"}}, "objects": [{"key": "top"}]})");
  EXPECT_TRUE(normalize_storage_objects(not_array).empty());
  // Bodies without any list, whether an object or an array, give an empty result rather than an
  // error.
  EXPECT_TRUE(normalize_storage_objects(Json{{"raw", "<html>"}}).empty());
  EXPECT_TRUE(normalize_storage_objects(Json::array({1, 2})).empty());
}

}  // namespace
}  // namespace tarnwick::tools
