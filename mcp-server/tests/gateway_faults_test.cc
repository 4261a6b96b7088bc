// A broken gateway through the binary: refused connections, answers cut or
// reset halfway, lying lengths, HTML error pages, bytes that are not UTF-8, a
// body nested 100,000 deep and a redirect elsewhere. Each case checks the
// payload the tool reports and that the same endpoint serves the next call.
//
// The faults are written byte for byte by a small peer in this file, since an
// HTTP server library will not send a Content-Length it does not keep, cut a
// chunked body or reset a connection on request.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_gateway.h"
#include "file_contents.h"
#include "mcp_process.h"
#include "refusing_port.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr char kHealthyBody[] = R"({"success":true,"data":{"data":[[{"id":"ok"}]]}})";

// A loopback HTTP peer that answers the first request with `first_answer`
// (raw bytes, status line included) and every later one with a healthy JSON
// answer. Each connection carries one request. With `reset_after_first`, the
// first connection ends with a TCP reset instead of an orderly close.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string first_answer, bool reset_after_first)
      : first_answer_(std::move(first_answer)), reset_after_first_(reset_after_first) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const bool first = requests_ == 0;
      if (ReadRequest(fd)) {
        ++requests_;
        const std::string healthy =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(sizeof kHealthyBody - 1) + "\r\n\r\n" + kHealthyBody;
        WriteAll(fd, first ? first_answer_ : healthy);
        if (first && reset_after_first_) {
          // Let the bytes reach the client before the reset overtakes them.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          linger hard{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
          shutdown(fd, SHUT_WR);
        }
      }
      close(fd);
    }
  }

  // Reads the head and a Content-Length body; false if the client went away.
  static bool ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = data.substr(0, head_end);
          for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const std::size_t at = head.find("\r\ncontent-length:");
          need = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
        }
      }
      if (head_end != std::string::npos && data.size() >= need) return true;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  static void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  std::string first_answer_;
  bool reset_after_first_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string Answer(const std::string& status_line, const std::string& content_type,
                   const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: " + content_type +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST(GatewayFaultsTest, EachFaultIsReportedAndTheEndpointServesTheNextCall) {
  FakeGateway elsewhere;
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string not_utf8 = "bad \xff\xfe body";
  const std::string binary("\xff\xfe\x00\x80 raw", 8);
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: " + elsewhere.base_url() +
      "/v2/data/scan\r\nConnection: close\r\nContent-Length: 5\r\n\r\nmoved";
  const std::string chunked_cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n10\r\n{\"success\":true,\r\n20\r\n{\"data\"";
  const std::string truncated =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: 400\r\n\r\n{\"success\":true,\"data\":";
  const std::string reset_mid_body =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
      "100000\r\n\r\n" +
      std::string(1000, 'x');

  struct Case {
    std::string name;
    std::string tool;    // scan_data or download_object
    std::string answer;  // raw bytes of the first answer; empty: connection refused
    bool reset = false;
    std::string error;  // the payload's error, exactly or (prefix) as its beginning
    bool prefix = false;
    Json status = nullptr;  // api_status_code (scan_data only); null when absent
  } cases[] = {
      {"refused scan", "scan_data", "", false, "Scan request failed: Couldn't connect to server",
       true},
      {"refused download", "download_object", "", false,
       "Download request failed: Couldn't connect to server", true},
      {"reset mid-body scan", "scan_data", reset_mid_body, true,
       "Failed to read response body: ", true, 200},
      {"reset mid-body download", "download_object", reset_mid_body, true,
       "Failed to read response bytes: ", true},
      {"truncated scan", "scan_data", truncated, false, "Failed to read response body: ", true,
       200},
      {"truncated download", "download_object", truncated, false,
       "Failed to read response bytes: ", true},
      {"chunked cut scan", "scan_data", chunked_cut, false, "Failed to read response body: ", true,
       200},
      {"chunked cut download", "download_object", chunked_cut, false,
       "Failed to read response bytes: ", true},
      {"5xx html scan", "scan_data", Answer("502 Bad Gateway", "text/html", html), false,
       "Scan API error (502): " + html, false, 502},
      {"5xx html download", "download_object", Answer("502 Bad Gateway", "text/html", html), false,
       "Download API error (502): " + html},
      {"invalid utf-8 scan", "scan_data", Answer("500 Oops", "text/plain", not_utf8), false,
       "Scan API error (500): bad \xEF\xBF\xBD\xEF\xBF\xBD body", false, 500},
      // Bytes of a download are saved as they came.
      {"invalid utf-8 download", "download_object",
       Answer("200 OK", "application/octet-stream", binary), false, ""},
      {"100,000-deep json scan", "scan_data", Answer("200 OK", "application/json", deep), false, "",
       false, 200},
      {"302 elsewhere scan", "scan_data", redirect, false, "Scan API error (302): moved", false,
       302},
      {"302 elsewhere download", "download_object", redirect, false,
       "Download API error (302): moved"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingPort refusing;
    std::optional<ScriptedPeer> peer;
    if (!c.answer.empty()) peer.emplace(c.answer, c.reset);
    const std::string url = peer ? peer->url() : refusing.url();
    ScopedTempDir dir("gateway-faults");
    const fs::path temp = dir.path() / "agent-temp";
    auto process = StartInitialized({{"TARNWICK_API_KEY", "key-1"},
                                     {"TARNWICK_TABLE_ENDPOINT", url},
                                     {"TARNWICK_STORAGE_ENDPOINT", url},
                                     {"TARNWICK_TEMP_DIR", temp.string()}});
    const Json arguments =
        c.tool == "scan_data" ? Json::object() : Json{{"object_key", "dir/out.bin"}};

    const Json payload = ToolPayload(process->CallTool(c.tool, arguments));
    if (c.error.empty()) {
      EXPECT_EQ(payload["success"], true) << payload.dump();
    } else if (c.prefix) {
      EXPECT_THAT(payload["error"].get<std::string>(), StartsWith(c.error));
    } else {
      EXPECT_EQ(payload["error"], c.error);
    }
    if (c.tool == "scan_data") {
      EXPECT_EQ(payload.contains("api_status_code") ? payload["api_status_code"] : Json(nullptr),
                c.status);
    } else {
      // A failed download leaves nothing behind, not even a partial file.
      if (c.error.empty()) {
        EXPECT_EQ(ReadFile(temp / "out.bin"), binary);
      } else {
        EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
      }
    }
    if (c.name == "100,000-deep json scan") {
      // Too deep to hold as JSON: read as text, so no rows are found in it.
      EXPECT_EQ(payload["rows"], Json::array());
      EXPECT_EQ(payload["total_count"], 0);
    }

    // The next call on the same endpoint gets the healthy answer.
    if (peer) {
      const Json next = ToolPayload(process->CallTool(c.tool, arguments));
      EXPECT_EQ(next["success"], true) << next.dump();
      EXPECT_EQ(peer->requests(), 2);
    } else {
      EXPECT_TRUE(process->Request("ping").contains("result"));
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick::testing
