/*
 * Checks both results derived from a record's member list: the published schema, and the decoding
 * of an arguments object with its exact error text. The records declared first are shared by the
 * tests: Scan has only defaulted members, Rich mixes the member kinds and nests Entry, and the
 * small closed records vary how many names an unknown-key error lists. Schema tests compare whole
 * documents, while decoding failures run through one parameterised table. The last test registers
 * Scan as a tool and drives its coroutine on an io_context, showing that bad arguments are refused
 * before the handler starts.
 */
#include "args/args.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "args/register_tool.h"

namespace tarnwick::args {
namespace {

// Records of the tests' own, shaped like the tools' records.

struct NoArgs {
  // The schema title is taken from this name and not from the C++ type, so NoArgs is published as
  // "EmptyArgs".
  static constexpr RecordInfo kInfo{"EmptyArgs", "Empty args for tools without parameters",
                                    Openness::kOpen};
  // With an empty member list RecordBody leaves out "properties" and "required" altogether instead
  // of writing them empty.
  static void Describe(Fields<NoArgs>&) {}
};

// Closed counterpart of NoArgs: the schema gains "additionalProperties": false, and decoding fails
// on the first key given. There are no names to offer, so that error ends in "there are no
// fields".
struct NoArgsClosed {
  static constexpr RecordInfo kInfo{"NoArgsClosed", "closed, no members", Openness::kClosed};
  static void Describe(Fields<NoArgsClosed>&) {}
};

// Each member is registered with Optional, so decoding never reports a missing field and the
// schema has no "required" list. The initialisers are also the published defaults: changing one
// changes both the "default" in the schema and what an empty object decodes to.
struct Scan {
  std::string projection = "id, text, metadata";
  // The one member here that accepts null, which means the same as leaving the key out. For limit,
  // null is a type error even though the key itself may be absent.
  std::optional<std::string> filter;
  std::int32_t limit = 20;
  bool include_metrics = false;
  static constexpr RecordInfo kInfo{"ScanDataArgs", "Arguments for the `scan_data` tool (v2)",
                                    Openness::kOpen};
  static void Describe(Fields<Scan>& f) {
    f.Optional("projection", &Scan::projection,
               "Columns to return (comma separated). Defaults to \"id, text, metadata\"")
        .Optional("filter", &Scan::filter, "SQL WHERE clause filter (optional)")
        .Optional("limit", &Scan::limit, "Number of rows to return (0 = no limit). Defaults to 20")
        .Optional("include_metrics", &Scan::include_metrics,
                  "Include metrics in the response (optional)");
  }
};

enum class Mode { kDense, kSparse, kHybrid };
enum class Kind { kDense, kSparse };

}  // namespace

// Specialisations of EnumTraits have to stand in the namespace of the primary template, so the
// unnamed namespace is closed around them. They also have to come before the records below, whose
// Describe needs a Codec for these enumerations.
template <>
struct EnumTraits<Mode> {
  // Used as the key under "$defs", in the "$ref" that points there, and in the error "expected
  // enum Mode". A name is registered once per schema, so two types with the same name in one
  // record would end up sharing the first one's definition.
  static constexpr std::string_view kName = "Mode";
  // The order shows: the schema's "enum" list and the names in an unknown-variant error both
  // follow it.
  static constexpr std::array<std::pair<Mode, std::string_view>, 3> kValues{
      {{Mode::kDense, "dense"}, {Mode::kSparse, "sparse"}, {Mode::kHybrid, "hybrid"}}};
};
template <>
struct EnumTraits<Kind> {
  static constexpr std::string_view kName = "Kind";
  // Two values instead of three, so that the error takes the "`dense` or `sparse`" form and not
  // "one of ...".
  static constexpr std::array<std::pair<Kind, std::string_view>, 2> kValues{
      {{Kind::kDense, "dense"}, {Kind::kSparse, "sparse"}}};
};

namespace {

// Nested in Rich through a vector, so it is published under "$defs" without its description. It is
// open although Rich is closed: openness applies to each record by itself, and an unknown key
// inside an entry is ignored.
struct Entry {
  // The initialiser does not make the key optional. The member is registered with Required, so an
  // entry without "kind" is refused.
  Kind kind = Kind::kDense;
  std::string target;
  static constexpr RecordInfo kInfo{"Entry", "not published for nested records", Openness::kOpen};
  static void Describe(Fields<Entry>& f) {
    // Empty descriptions are left out of the schema, so "target" is published as nothing but its
    // type.
    f.Required("kind", &Entry::kind, "").Required("target", &Entry::target, "");
  }
};

// Every member kind at once; closed so unknown keys are errors.
struct Rich {
  std::string query;
  // Absent decodes to hybrid, but OptionalWithoutSchemaDefault keeps that value out of the schema;
  // only the description text mentions it.
  Mode mode = Mode::kHybrid;
  std::vector<Entry> entries;
  // Elements may be any JSON value, null included, which the schema writes as "items": true.
  std::vector<Json> data;
  std::optional<Kind> maybe_kind;
  std::optional<std::string> note;  // Required() on an optional type: absent -> nullopt, not listed
  // A non-empty default, so the tests can tell an absent key, which keeps ["a"], from an explicit
  // empty list, which replaces it.
  std::vector<std::string> tags{"a"};
  // As a direct property, the "any value" schema true is turned into an object so that "default"
  // can be added. With an empty description, {"default": {}} is all that remains.
  Json extra = Json::object();
  std::optional<std::int32_t> cap;
  static constexpr RecordInfo kInfo{"Rich", "Every member kind", Openness::kClosed};
  // Missing members are reported in this order, not in key order: for {} the error names query,
  // although "data" sorts before it.
  static void Describe(Fields<Rich>& f) {
    f.Required("query", &Rich::query, "Query text")
        .OptionalWithoutSchemaDefault("mode", &Rich::mode, "Mode (default: hybrid)")
        .Required("entries", &Rich::entries, "Entries")
        .Required("data", &Rich::data, "Rows")
        .Optional("maybe_kind", &Rich::maybe_kind, "Maybe a kind")
        .Required("note", &Rich::note, "A note")
        .Optional("tags", &Rich::tags, "Tags")
        .Optional("extra", &Rich::extra, "")
        .Optional("cap", &Rich::cap, "Cap");
  }
};

// A closed record with one and with two members, for the expected-name lists.
struct OneKey {
  std::string object_key;
  static constexpr RecordInfo kInfo{"OneKey", "", Openness::kClosed};
  static void Describe(Fields<OneKey>& f) { f.Required("object_key", &OneKey::object_key, "Key"); }
};
struct TwoKeys {
  std::string object_key;
  // Optional members still count as known names, so an unknown-key error on this record lists
  // `filename` next to `object_key`.
  std::optional<std::string> filename;
  static constexpr RecordInfo kInfo{"TwoKeys", "", Openness::kClosed};
  static void Describe(Fields<TwoKeys>& f) {
    f.Required("object_key", &TwoKeys::object_key, "Key")
        .Optional("filename", &TwoKeys::filename, "Name");
  }
};

// Spelled out instead of reusing kSchemaDialect, so that a change to the published constant makes
// the schema tests fail.
const std::string kDialect = "https://json-schema.org/draft/2020-12/schema";

TEST(InputSchema, EmptyRecordHasNoPropertiesOrRequired) {
  EXPECT_EQ(
      util::DumpCompact(InputSchema<NoArgs>()),
      R"({"$schema":")" + kDialect +
          R"(","description":"Empty args for tools without parameters","title":"EmptyArgs","type":"object"})");
  // Equal addresses, not just equal contents: the schema is built once per type and later calls
  // return the same object.
  EXPECT_EQ(&InputSchema<NoArgs>(), &InputSchema<NoArgs>());
}

TEST(InputSchema, ScanRecordWithDefaultsOnly) {
  const Json expected = {
      {"$schema", kDialect},
      {"description", "Arguments for the `scan_data` tool (v2)"},
      {"properties",
       {{"filter",
         {{"default", nullptr},
          {"description", "SQL WHERE clause filter (optional)"},
          {"type", {"string", "null"}}}},
        {"include_metrics",
         {{"default", false},
          {"description", "Include metrics in the response (optional)"},
          {"type", "boolean"}}},
        {"limit",
         {{"default", 20},
          {"description", "Number of rows to return (0 = no limit). Defaults to 20"},
          {"format", "int32"},
          {"type", "integer"}}},
        {"projection",
         {{"default", "id, text, metadata"},
          {"description",
           "Columns to return (comma separated). Defaults to \"id, text, metadata\""},
          {"type", "string"}}}}},
      {"title", "ScanDataArgs"},
      {"type", "object"}};
  // Compares as JSON values, so the order in which the keys are written above does not matter. The
  // checks on the written text below cover the order.
  EXPECT_EQ(InputSchema<Scan>(), expected);
  // The written form starts with the dialect and ends with the type, keys sorted.
  const std::string text = util::DumpCompact(InputSchema<Scan>());
  // A search with rfind from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"$schema":)", 0), 0u);
  EXPECT_LT(text.find(R"("filter":)"), text.find(R"("include_metrics":)"));
  EXPECT_TRUE(text.ends_with(R"("title":"ScanDataArgs","type":"object"})")) << text;
}

// Covers how definitions are shared: Kind is used by Entry and by maybe_kind yet appears once
// under "$defs". An optional plain type widens its "type" to a list with "null", while an optional
// reference needs "anyOf". The member note is registered with Required but has an optional type,
// so it is missing from "required" and shows no default.
TEST(InputSchema, EnumsNestedRecordsListsAndOptionalReferences) {
  const Json expected = {
      {"$schema", kDialect},
      {"$defs",
       {{"Kind", {{"enum", {"dense", "sparse"}}, {"type", "string"}}},
        {"Mode", {{"enum", {"dense", "sparse", "hybrid"}}, {"type", "string"}}},
        {"Entry",
         {{"type", "object"},
          {"properties", {{"kind", {{"$ref", "#/$defs/Kind"}}}, {"target", {{"type", "string"}}}}},
          {"required", {"kind", "target"}}}}}},
      {"additionalProperties", false},
      {"description", "Every member kind"},
      {"properties",
       {{"query", {{"description", "Query text"}, {"type", "string"}}},
        {"mode", {{"$ref", "#/$defs/Mode"}, {"description", "Mode (default: hybrid)"}}},
        {"entries",
         {{"description", "Entries"}, {"items", {{"$ref", "#/$defs/Entry"}}}, {"type", "array"}}},
        {"data", {{"description", "Rows"}, {"items", true}, {"type", "array"}}},
        {"maybe_kind",
         {{"anyOf", {{{"$ref", "#/$defs/Kind"}}, {{"type", "null"}}}},
          {"default", nullptr},
          {"description", "Maybe a kind"}}},
        {"note", {{"description", "A note"}, {"type", {"string", "null"}}}},
        {"tags",
         {{"default", {"a"}},
          {"description", "Tags"},
          {"items", {{"type", "string"}}},
          {"type", "array"}}},
        {"extra", {{"default", Json::object()}}},
        {"cap",
         {{"default", nullptr},
          {"description", "Cap"},
          {"format", "int32"},
          {"type", {"integer", "null"}}}}}},
      {"required", {"query", "entries", "data"}},
      {"title", "Rich"},
      {"type", "object"}};
  EXPECT_EQ(InputSchema<Rich>(), expected) << InputSchema<Rich>().dump(2);
}

TEST(InputSchema, ClosedRecordsSayNoAdditionalProperties) {
  // The fallback is true, so a schema lacking the key fails here just as one with the wrong value
  // does.
  EXPECT_EQ(InputSchema<NoArgsClosed>().value("additionalProperties", true), false);
  EXPECT_FALSE(InputSchema<Scan>().contains("additionalProperties"));
}

TEST(DecodeArgs, AbsentMembersTakeTheirDefaults) {
  // Three inputs that must decode alike: null in place of the object, an empty object, and one
  // holding an explicit null for an optional member plus an unknown key that an open record skips.
  for (const Json& arguments :
       {Json(nullptr), Json::object(), Json{{"filter", nullptr}, {"foo", 1}}}) {
    auto scan = DecodeArgs<Scan>(arguments);
    // Stops the test on failure, since the lines below read the decoded value, which exists only
    // on success.
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->projection, "id, text, metadata");
    EXPECT_EQ(scan->filter, std::nullopt);
    EXPECT_EQ(scan->limit, 20);
    EXPECT_FALSE(scan->include_metrics);
  }
  auto empty = DecodeArgs<NoArgs>(Json{{"anything", {1, 2}}});
  EXPECT_TRUE(empty);
}

TEST(DecodeArgs, ReadsEveryMemberKind) {
  // Goes through parsed text and sets each member to something other than its default, except
  // note, which is given as null. The second entry has its keys swapped, and the first carries an
  // undeclared one.
  auto rich = DecodeArgs<Rich>(Json::parse(R"({
      "query": "  q ", "mode": "sparse", "maybe_kind": "sparse", "note": null, "cap": -2147483648,
      "entries": [{"kind": "sparse", "target": "col", "ignored": 1}, {"target": "t2", "kind": "dense"}],
      "data": [{"id": 1}, null, "x", 2.5], "tags": [], "extra": [1, {"a": null}]})"));
  ASSERT_TRUE(rich) << rich.error();
  // Strings are taken as they are, with surrounding spaces kept.
  EXPECT_EQ(rich->query, "  q ");
  EXPECT_EQ(rich->mode, Mode::kSparse);
  ASSERT_EQ(rich->entries.size(), 2u);
  EXPECT_EQ(rich->entries[0].kind, Kind::kSparse);
  EXPECT_EQ(rich->entries[0].target, "col");
  EXPECT_EQ(rich->entries[1].kind, Kind::kDense);
  EXPECT_EQ(rich->entries[1].target, "t2");
  EXPECT_EQ(Json(rich->data), Json::parse(R"([{"id": 1}, null, "x", 2.5])"));
  EXPECT_EQ(rich->maybe_kind, Kind::kSparse);
  EXPECT_EQ(rich->note, std::nullopt);
  // The decoder fills a fresh vector and moves it over the member, so the default "a" does not
  // survive an empty list.
  EXPECT_TRUE(rich->tags.empty());
  EXPECT_EQ(rich->extra, Json::parse(R"([1, {"a": null}])"));
  EXPECT_EQ(rich->cap, std::numeric_limits<std::int32_t>::min());

  // Supplies just the three keys listed under "required". An empty string and empty lists count as
  // present.
  auto minimal =
      DecodeArgs<Rich>(Json{{"query", ""}, {"entries", Json::array()}, {"data", Json::array()}});
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->mode, Mode::kHybrid);
  EXPECT_EQ(minimal->maybe_kind, std::nullopt);
  // Reached by the path for a Required member of optional type: an absent key clears it instead of
  // raising "missing field".
  EXPECT_EQ(minimal->note, std::nullopt);
  EXPECT_EQ(minimal->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(minimal->cap, std::nullopt);
}

TEST(DecodeArgs, Int32Bounds) {
  // Parsed text, as the calls arrive: non-negative integers are stored unsigned.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483647}, std::int64_t{-2147483648}}) {
    auto scan = DecodeArgs<Scan>(Json::parse(R"({"limit": )" + std::to_string(n) + "}"));
    ASSERT_TRUE(scan) << n << ": " << scan.error();
    EXPECT_EQ(scan->limit, n);
  }
}

// One row of the failure table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores. The function pointer selects the record type, which
// lets rows for different records share one table.
struct ErrorCase {
  const char* name;
  std::string (*decode)(const Json&);
  const char* arguments;
  const char* error;
};

template <class T>
std::string ErrorOf(const Json& arguments) {
  // A decode that wrongly succeeds yields a marker that matches no expected text, so the row fails
  // readably instead of asking a successful result for its error.
  auto decoded = DecodeArgs<T>(arguments);
  return decoded ? std::string("<decoded>") : decoded.error();
}

class DecodeError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeError, ReportsTheDecoderText) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(c.decode(Json::parse(c.arguments)), c.error);
}

// The texts are compared in full, so any rewording in the decoder shows here. Integers fail in two
// ways: 3000000000 is an integer above 2147483647 and gives "invalid value", while 2.0 and 1e2 are
// parsed as floating point and give "invalid type" although they are whole numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeError,
    ::testing::Values(
        ErrorCase{"IntFromString", ErrorOf<Scan>, R"({"limit": "5"})",
                  "invalid type: string \"5\", expected i32"},
        ErrorCase{"IntFromFraction", ErrorOf<Scan>, R"({"limit": 2.5})",
                  "invalid type: floating point `2.5`, expected i32"},
        ErrorCase{"IntFromIntegralFloat", ErrorOf<Scan>, R"({"limit": 2.0})",
                  "invalid type: floating point `2.0`, expected i32"},
        ErrorCase{"IntFromExponent", ErrorOf<Scan>, R"({"limit": 1e2})",
                  "invalid type: floating point `100.0`, expected i32"},
        ErrorCase{"IntAboveRange", ErrorOf<Scan>, R"({"limit": 3000000000})",
                  "invalid value: integer `3000000000`, expected i32"},
        ErrorCase{"IntBelowRange", ErrorOf<Scan>, R"({"limit": -2147483649})",
                  "invalid value: integer `-2147483649`, expected i32"},
        ErrorCase{"IntFromNull", ErrorOf<Scan>, R"({"limit": null})",
                  "invalid type: null, expected i32"},
        ErrorCase{"StringFromNull", ErrorOf<Scan>, R"({"projection": null})",
                  "invalid type: null, expected a string"},
        ErrorCase{"StringFromArray", ErrorOf<Scan>, R"({"filter": ["a"]})",
                  "invalid type: sequence, expected a string"},
        ErrorCase{"BoolFromString", ErrorOf<Scan>, R"({"include_metrics": "true"})",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"BoolFromInt", ErrorOf<Scan>, R"({"include_metrics": 1})",
                  "invalid type: integer `1`, expected a boolean"},
        // Keys are walked in byte order: "include_metrics" < "limit" < "projection".
        ErrorCase{"FirstKeyInByteOrderWins", ErrorOf<Scan>,
                  R"({"projection": 1, "limit": "x", "include_metrics": null})",
                  "invalid type: null, expected a boolean"},
        ErrorCase{"ArgumentsNotAnObject", ErrorOf<Scan>, R"([1])",
                  "invalid type: sequence, expected struct ScanDataArgs"},
        ErrorCase{"MissingRequired", ErrorOf<Rich>, R"({"entries": [], "data": []})",
                  "missing field `query`"},
        ErrorCase{"MissingInDeclarationOrder", ErrorOf<Rich>, R"({})", "missing field `query`"},
        ErrorCase{"MissingAnyJsonList", ErrorOf<Rich>, R"({"query": "q", "entries": []})",
                  "missing field `data`"},
        // Type errors while walking come before the missing-member check.
        ErrorCase{"WrongTypeBeforeMissing", ErrorOf<Rich>, R"({"mode": 3})",
                  "invalid type: integer `3`, expected enum Mode"},
        ErrorCase{"UnknownVariantOfThree", ErrorOf<Rich>, R"({"mode": "Hybrid"})",
                  "unknown variant `Hybrid`, expected one of `dense`, `sparse`, `hybrid`"},
        ErrorCase{"UnknownVariantOfTwo", ErrorOf<Rich>, R"({"maybe_kind": "both"})",
                  "unknown variant `both`, expected `dense` or `sparse`"},
        ErrorCase{"NestedRecordMember", ErrorOf<Rich>,
                  R"({"entries": [{"kind": "dense", "target": "a"}, {"kind": "dense"}]})",
                  "missing field `target`"},
        ErrorCase{"NestedRecordEnum", ErrorOf<Rich>,
                  R"({"entries": [{"kind": "DENSE", "target": "a"}]})",
                  "unknown variant `DENSE`, expected `dense` or `sparse`"},
        ErrorCase{"NestedRecordNotObject", ErrorOf<Rich>, R"({"entries": ["dense"]})",
                  "invalid type: string \"dense\", expected struct Entry"},
        ErrorCase{"ListNotArray", ErrorOf<Rich>, R"({"data": {"id": 1}})",
                  "invalid type: map, expected a sequence"},
        ErrorCase{"ListElement", ErrorOf<Rich>, R"({"tags": ["a", false]})",
                  "invalid type: boolean `false`, expected a string"},
        ErrorCase{"OptionalIntWrongType", ErrorOf<Rich>, R"({"cap": 1.5})",
                  "invalid type: floating point `1.5`, expected i32"},
        ErrorCase{"ClosedUnknownOneName", ErrorOf<OneKey>, R"({"object_key": "k", "foo": 1})",
                  "unknown field `foo`, expected `object_key`"},
        ErrorCase{"ClosedUnknownTwoNames", ErrorOf<TwoKeys>, R"({"foo": 1})",
                  "unknown field `foo`, expected `object_key` or `filename`"},
        ErrorCase{"ClosedUnknownNoFields", ErrorOf<NoArgsClosed>, R"({"foo": 1})",
                  "unknown field `foo`, there are no fields"},
        // "bad" sorts before "cap": the unknown key is met first.
        ErrorCase{"ClosedUnknownManyNames", ErrorOf<Rich>, R"({"cap": "x", "bad": 1})",
                  "unknown field `bad`, expected one of `query`, `mode`, `entries`, `data`, "
                  "`maybe_kind`, `note`, "
                  "`tags`, `extra`, `cap`"},
        ErrorCase{"ClosedUnknownAfterBadValue", ErrorOf<Rich>, R"({"cap": "x", "zz": 1})",
                  "invalid type: string \"x\", expected i32"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(Encode, RecordsAndEnumsAsTheDecoderReadsThem) {
  const Entry entry{Kind::kSparse, "sparse_vector"};
  EXPECT_EQ(util::DumpCompact(Encode(entry)), R"({"kind":"sparse","target":"sparse_vector"})");
  EXPECT_EQ(EnumName(Mode::kHybrid), "hybrid");
  // Encoding writes enumerations as their wire strings, so the output can be fed straight back to
  // the decoder.
  auto round_trip = DecodeArgs<Entry>(Encode(entry));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->kind, Kind::kSparse);
}

TEST(AddTool, DecodesBeforeTheHandlerRuns) {
  mcp::ToolRegistry registry;
  // Captured by reference in the handler, so it counts handler bodies that really ran.
  int calls = 0;
  args::AddTool<Scan>(
      registry, "scan_data", "Scan.",
      [&calls](Scan args, mcp::CallContext) -> asio::awaitable<mcp::CallToolResult> {
        ++calls;
        co_return mcp::CallToolResult{Json{{"limit", args.limit}, {"projection", args.projection}}};
      });
  args::AddTool<Scan>(registry, "scan_again", "Scan again.",
                      [](Scan, mcp::CallContext) -> asio::awaitable<mcp::CallToolResult> {
                        co_return mcp::CallToolResult();
                      });

  const mcp::ToolRoute* route = registry.Find("scan_data");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->description, "Scan.");
  // Compares pointers: the route refers to the cached schema instead of holding its own copy, and
  // two tools with the same record share it.
  EXPECT_EQ(route->input_schema, &InputSchema<Scan>());
  EXPECT_EQ(registry.Find("scan_again")->input_schema, route->input_schema);

  // Decoding happens inside invoke itself, so a refusal comes back as an error value with no
  // coroutine to run and the counter still at zero.
  auto refused = route->invoke(Json{{"limit", "5"}}, mcp::CallContext{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid type: string \"5\", expected i32");
  EXPECT_EQ(calls, 0);

  // Success yields a coroutine that has not started; the handler body runs only once it is spawned
  // and the io_context is run.
  auto running = route->invoke(Json{{"limit", 7}}, mcp::CallContext{});
  ASSERT_TRUE(running) << running.error();
  asio::io_context io;
  // The awaitable can only be moved, not copied. The future carries the handler's result, or an
  // exception it throws, back to the test.
  auto result = asio::co_spawn(io, std::move(*running), asio::use_future);
  // Must come before get(): no other thread runs this context, so the future would otherwise never
  // become ready.
  io.run();
  // Only limit was sent; projection shows that the handler receives the record with its defaults
  // filled in.
  EXPECT_EQ(result.get().payload, (Json{{"limit", 7}, {"projection", "id, text, metadata"}}));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnwick::args
