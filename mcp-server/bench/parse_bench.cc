// Parsing cost by text size, in this process: the JSON library alone, the
// fast parser alone (simdjson document copied into the library's tree) and
// ParseBounded (NUL and nesting checks, then whichever parser the size picks).
// The figures chose kFastParseMinBytes. Prints "name value" lines (microseconds
// per parse, median of 5 runs of at least 0.2 s each).
//
//   parse_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_server.h"
#include "util/json.h"
#include "util/json_fast_parse.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// Rows of a storage listing: short strings and numbers, many members per byte.
std::string Listing(int objects) {
  std::string text = R"({"success":true,"data":{"objects":[)";
  for (int i = 0; i < objects; ++i) {
    if (i) text += ",";
    text += R"({"key":"docs/report-)" + std::to_string(i) + R"(.pdf","size":)" +
            std::to_string(1000 + i * 37) + R"(,"etag":"9b2cf535f27731c974343645a3985328",)" +
            R"("last_modified":"2026-12-15T10:00:00Z"})";
  }
  return text + "]}}";
}

std::string Rows(int rows, std::size_t text_bytes) {
  return R"({"success":true,"data":{"data":[[)" + testing::GatewayRows(rows, text_bytes) + "]]}}";
}

template <typename Parse>
double MicrosPerParse(const std::string& text, Parse parse) {
  std::vector<double> runs;
  for (int run = 0; run < 5; ++run) {
    long count = 0;
    std::size_t sink = 0;
    const auto start = Clock::now();
    Clock::duration elapsed{};
    do {
      sink += parse(text);
      ++count;
      elapsed = Clock::now() - start;
    } while (elapsed < std::chrono::milliseconds(200));
    if (sink == 0) std::printf("# nothing parsed\n");
    runs.push_back(std::chrono::duration<double, std::micro>(elapsed).count() / count);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const std::string line =
      R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"search",)"
      R"("arguments":{"query":"what is the refund policy","top_k":5,"filter":"doc_name = 'a.pdf'"}}})";
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"number_5B", "12345"},
      {"ping_40B", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"metadata_58B", R"({"doc_name":"a.pdf","object_key":"docs/a.pdf","page":"17"})"},
      {"call_164B", line},
      {"search_5x512B", Rows(5, 512)},
      {"rows_4x1KiB", Rows(4, 1024)},
      {"rows_16x1KiB", Rows(16, 1024)},
      {"rows_64x1KiB", Rows(64, 1024)},
      {"rows_10000x1KiB", Rows(10'000, 1024)},
      {"listing_40", Listing(40)},
      {"listing_160", Listing(160)},
      {"listing_640", Listing(640)},
  };
  for (const auto& [name, text] : documents) {
    std::printf("# %s: %zu bytes\n", name.c_str(), text.size());
    const double library =
        MicrosPerParse(text, [](const std::string& t) { return Json::parse(t).size(); });
    const double fast = MicrosPerParse(
        text, [](const std::string& t) { return util::ParseFast(t, /*padded=*/false)->size(); });
    const double bounded = MicrosPerParse(
        text, [](const std::string& t) { return util::ParseBounded(std::string_view(t))->size(); });
    std::printf("parse_%s_library_us %.3f\n", name.c_str(), library);
    std::printf("parse_%s_fast_us %.3f\n", name.c_str(), fast);
    std::printf("parse_%s_bounded_us %.3f\n", name.c_str(), bounded);
  }
  return 0;
}
