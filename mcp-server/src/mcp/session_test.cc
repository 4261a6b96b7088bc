/*
 * Runs a real Session over two pipes, with the io_context on one thread and Serve on another,
 * while the test thread plays the host. Requests are written as lines and the answers are read
 * back and compared as whole JSON values. The test tools are coroutines that answer at once or
 * wait for a flag, which lets a test decide which call finishes first. The input has to be closed
 * before Serve is joined, since the end of input is what lets it return here.
 */
#include "mcp/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "json_text.h"
#include "mcp/tool_result.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;

// The payload a test tool answers with.
Json Payload(const std::string& text) { return Json{{"answer", text}}; }

// The CallToolResult the session writes for `Payload(text)`.
Json TextResult(const std::string& text) {
  // The innermost braces form one object and the pair around them an array, so content is a list
  // with a single text block. The payload is expected twice: printed as text and again as
  // structuredContent.
  return Json{{"content", {{{"type", "text"}, {"text", testing::DumpJsonPretty(Payload(text))}}}},
              {"isError", false},
              {"structuredContent", Payload(text)}};
}

// Answers at once.
asio::awaitable<CallToolResult> AnswerNow(std::string text) {
  // The text is taken by value because an asio awaitable starts suspended: its body runs only
  // after the tool's handler has returned, so the coroutine must own what it uses.
  co_return CallToolResult{Payload(text), false};
}

// Answers once `release` is set (or after ten seconds, so that a failed test
// cannot hold the session open for ever).
asio::awaitable<CallToolResult> AnswerWhenReleased(const std::atomic<bool>* release,
                                                   std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 2000 turns of 5 ms make up the ten seconds. Each wait suspends the coroutine instead of
  // blocking, which leaves the one thread that runs the io_context free to finish other calls
  // meanwhile.
  for (int i = 0; i < 2000 && !release->load(); ++i) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return CallToolResult{Payload(text), false};
}

// A session served in-process: the test writes requests into one pipe and
// reads the answers from another, as a host would through stdin and stdout.
// `registry` must outlive the object.
class PipedSession {
 public:
  explicit PipedSession(const ToolRegistry& registry) {
    EXPECT_EQ(::pipe2(to_session_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_session_, O_CLOEXEC), 0);
    transport_ = std::make_unique<StdioTransport>(to_session_[0], from_session_[1]);
    ServerIdentity identity{OrderedJson{{"tools", OrderedJson::object()}},
                            OrderedJson{{"name", "piped"}, {"version", "1"}}};
    session_ = std::make_unique<Session>(io_, *transport_, registry, std::move(identity));
    // The threads start last, once the transport and the session they use exist.
    worker_ = std::thread([this] { io_.run(); });
    server_ = std::thread([this] { outcome_ = session_->Serve(); });
  }

  // The order matters. Closing the input lets Serve return, so the join can finish; the session
  // goes before the transport it refers to; and only then is the work guard dropped, without which
  // run() would not return and the worker could not be joined. The write end of the input pipe is
  // missing from the final loop because EndInput has closed it.
  ~PipedSession() {
    EndInput();
    JoinServer();
    session_.reset();
    transport_.reset();
    work_.reset();
    worker_.join();
    for (int fd : {to_session_[0], from_session_[0], from_session_[1]}) ::close(fd);
  }

  void Send(const Json& message) {
    // The newline ends the message for the reader; dump() escapes any newline inside a string, so
    // one message stays one line.
    const std::string line = message.dump() + "\n";
    ASSERT_EQ(::write(to_session_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next answer, or null after ten seconds without one.
  Json Read() {
    while (true) {
      // Buffered bytes are looked at before the pipe: if one read brought two answers, the second
      // is returned by the next call without polling, where a poll might wait in vain.
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // A line that does not parse comes back as a JSON string holding its text, so the failed
        // comparison shows what was written.
        return util::ParseBounded(line).value_or(Json("unparsable: " + line));
      }
      pollfd ready{from_session_[0], POLLIN, 0};
      // The limit is in milliseconds and holds for each wait, so an answer that arrives in pieces
      // may take longer in all.
      if (::poll(&ready, 1, 10'000) <= 0) return nullptr;
      char buffer[4096];
      const ssize_t n = ::read(from_session_[0], buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Closes the session's input; Serve returns once the calls in flight are answered.
  void EndInput() {
    // The exchange leaves -1 behind, so the destructor's second call does nothing instead of
    // closing a descriptor number that may have been reused.
    if (to_session_[1] >= 0) ::close(std::exchange(to_session_[1], -1));
  }
  void JoinServer() {
    if (server_.joinable()) server_.join();
  }
  // Empty until Serve has returned. The server thread sets it without a lock, so call JoinServer
  // before reading it.
  const std::optional<tl::expected<StopReason, std::string>>& outcome() const { return outcome_; }

 private:
  int to_session_[2] = {-1, -1};
  int from_session_[2] = {-1, -1};
  asio::io_context io_;
  // Keeps run() from returning whenever no handler is pending, such as between two requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<StdioTransport> transport_;
  std::unique_ptr<Session> session_;
  std::thread worker_;
  std::thread server_;
  std::optional<tl::expected<StopReason, std::string>> outcome_;
  // Bytes read from the pipe but not yet returned, possibly ending in part of a line.
  std::string pending_;
};

Json Request(const Json& id, const std::string& method, Json params = nullptr) {
  Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leave the member out altogether rather than sending "params":null.
  if (!params.is_null()) request["params"] = std::move(params);
  return request;
}

Json Result(const Json& id, const Json& result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

Json Error(const Json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

const Json kInitializeParams = {{"protocolVersion", "2024-11-05"},
                                {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "t"}, {"version", "1"}}}};

// Tools are registered with the address of this schema, so it has to outlive every registry that
// holds it.
const Json kEmptySchema = {{"type", "object"}};

// Walks one table twice over the same session, with the handshake between the passes, so each
// method meets both states of the session.
TEST(SessionTest, EachMethodIsAnsweredByItsRuleBeforeAndAfterTheHandshake) {
  ToolRegistry registry;
  PipedSession session(registry);
  const Json not_initialized =
      Error(nullptr, -32600, "Invalid Request: the session is not initialized");
  struct Case {
    std::string method;
    Json before;  // answer before initialize, id left null
    Json after;   // answer after initialize, id left null
  } cases[] = {
      {"ping", Result(nullptr, Json::object()), Result(nullptr, Json::object())},
      {"tools/list", not_initialized, Result(nullptr, {{"tools", Json::array()}})},
      {"prompts/list", not_initialized, Result(nullptr, {{"prompts", Json::array()}})},
      {"resources/list", not_initialized, Result(nullptr, {{"resources", Json::array()}})},
      {"resources/templates/list", not_initialized,
       Result(nullptr, {{"resourceTemplates", Json::array()}})},
      {"logging/setLevel", not_initialized, Result(nullptr, Json::object())},
      // Known but not served: refused before, not found after.
      {"prompts/get", not_initialized, Error(nullptr, -32601, "prompts/get")},
      {"resources/read", not_initialized, Error(nullptr, -32601, "resources/read")},
      {"completion/complete", not_initialized, Error(nullptr, -32601, "completion/complete")},
      // Unknown: not found either way.
      {"server/discover", Error(nullptr, -32601, "server/discover"),
       Error(nullptr, -32601, "server/discover")},
  };
  // Counts on through both passes: the ten cases use ids 1 to 10 before the handshake and 11 to 20
  // after it.
  int id = 0;
  for (bool initialized : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + (initialized ? " after" : " before"));
      session.Send(Request(++id, c.method));
      Json want = initialized ? c.after : c.before;
      // The table's answers carry a null id; the id just sent is filled in, so the comparison also
      // proves that it is echoed.
      want["id"] = id;
      EXPECT_EQ(session.Read(), want);
    }
    if (!initialized) {
      session.Send(Request("init", "initialize", kInitializeParams));
      const Json init = session.Read();
      EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "piped"}, {"version", "1"}}));
    }
  }
  // A repeated initialize is refused even with valid params, and the refusal carries the new
  // request's id.
  session.Send(Request("again", "initialize", kInitializeParams));
  EXPECT_EQ(session.Read(),
            Error("again", -32600, "Invalid Request: the session is already initialized"));
}

TEST(SessionTest, CallsInFlightAreAnsweredAsTheyCompleteAndEndOfInputWaitsForThem) {
  // Declared before the session, like the registry, and so destroyed after it: a running call
  // still reads the flag through a pointer.
  std::atomic<bool> release{false};
  ToolRegistry registry;
  registry.Add({"slow", "answers when released", &kEmptySchema,
                [&release](const Json&, CallContext)
                    -> tl::expected<asio::awaitable<CallToolResult>, std::string> {
                  return AnswerWhenReleased(&release, "slow");
                }});
  registry.Add(
      {"fast", "answers at once", &kEmptySchema,
       [](const Json&, CallContext) -> tl::expected<asio::awaitable<CallToolResult>, std::string> {
         return AnswerNow("fast");
       }});
  PipedSession session(registry);
  session.Send(Request(0, "initialize", kInitializeParams));
  // The handshake must have succeeded, or both tool calls below would be refused.
  ASSERT_TRUE(session.Read().contains("result"));

  session.Send(Request(1, "tools/call", {{"name", "slow"}}));
  session.Send(Request(2, "tools/call", {{"name", "fast"}}));
  // The later call finishes first and is answered first.
  EXPECT_EQ(session.Read(), Result(2, TextResult("fast")));
  // The input ends while the first call still runs: it is answered all the same.
  session.EndInput();
  // Set only after the input is closed, so the slow call is still unfinished at that moment and
  // Serve has to wait for it.
  release = true;
  EXPECT_EQ(session.Read(), Result(1, TextResult("slow")));
  session.JoinServer();
  ASSERT_TRUE(session.outcome().has_value());
  // An expected that holds an error never equals a plain value, so this also fails if Serve
  // reported one.
  EXPECT_EQ(*session.outcome(), StopReason::kClosed);
}

}  // namespace
}  // namespace tarnwick::mcp
