/*
 * Feeds single lines to ParseIncoming and compares the kind, error code and id it finds, then
 * builds answer lines and compares them character by character. The tests are plain calls with no
 * transport or thread. NegotiateProtocolVersion is covered here too, as it only maps one string to
 * another.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include "mcp/session.h"

namespace tarnwick::mcp {
namespace {

TEST(ParseIncomingTest, ClassifiesLines) {
  using K = Incoming::Kind;
  struct Case {
    // A std::string, not a C string: one row has a NUL byte between two valid requests, and a C
    // string would end there and pass as the first one.
    std::string line;
    K kind;
    int code;
    // Null also where the id itself is refused, as with 1.5; a bad params value still gives back
    // its id, here 7.
    Json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", K::kRequest, 0, 1},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", K::kRequest, 0, "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::kNotification, 0, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", K::kResponse, 0, 3},
      {"not json", K::kInvalid, kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", K::kInvalid, kInvalidRequest, nullptr},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", K::kInvalid, kInvalidRequest, 4},
      {R"({"jsonrpc":"2.0","id":5})", K::kInvalid, kInvalidRequest, 5},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", K::kInvalid, kInvalidRequest, 6},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", K::kInvalid, kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":3})", K::kInvalid, kInvalidRequest, 7},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", K::kRequest, 0, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping","params":null})", K::kRequest, 0, 9},
      {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0' +
           R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       K::kInvalid, kParseError, nullptr},
      {"42", K::kInvalid, kInvalidRequest, nullptr},
      {std::string(100000, '[') + std::string(100000, ']'), K::kInvalid, kParseError, nullptr},
  };
  for (const auto& c : cases) {
    Incoming in = ParseIncoming(c.line);
    EXPECT_EQ(in.kind, c.kind) << c.line.substr(0, 80);
    EXPECT_EQ(in.error_code, c.code) << c.line.substr(0, 80);
    EXPECT_EQ(in.id, c.id) << c.line.substr(0, 80);
  }
}

TEST(ParseIncomingTest, ParamsErrorNamesEveryAcceptedKind) {
  for (const char* params : {"3", "\"x\"", "true"}) {
    Incoming in = ParseIncoming(
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)") + params + "}");
    EXPECT_EQ(in.error_message, "Invalid Request: params must be an object, an array or null")
        << params;
  }
}

// The comparison goes character by character: "2025" exceeds "2024" at the fourth, so the server's
// own version is answered, while "2024-10" falls below "2024-11" and is echoed.
TEST(NegotiateProtocolVersionTest, AnswersTheLowerVersionAsText) {
  EXPECT_EQ(NegotiateProtocolVersion("2025-03-26"), "2024-11-05");
  EXPECT_EQ(NegotiateProtocolVersion("2024-10-07"), "2024-10-07");
  EXPECT_EQ(NegotiateProtocolVersion("2024-11-05"), "2024-11-05");
  EXPECT_EQ(NegotiateProtocolVersion("2024"), "2024");  // a prefix is lower
}

// Sorted keys would put capabilities before protocolVersion, so this fails if the insertion order
// is lost.
TEST(AnswerLinesTest, KeepResultMemberOrder) {
  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = "2024-11-05";
  result["capabilities"] = OrderedJson::object();
  EXPECT_EQ(
      ResultLine(Json("x"), result),
      R"({"jsonrpc":"2.0","id":"x","result":{"protocolVersion":"2024-11-05","capabilities":{}}})");
  EXPECT_EQ(ErrorLine(nullptr, kParseError, "Parse error"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

}  // namespace
}  // namespace tarnwick::mcp
