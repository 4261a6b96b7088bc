// The readers of gateway answers and agent-given paths: the whole input goes
// through parse_json_or_raw, and the value it yields through every row finder,
// count finder and listing normaliser; the same bytes as text go through the
// pattern and path rules. Also checks the properties the tools lean on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/shared/envelope.h"
#include "tools/shared/table_payloads.h"
#include "tools/storage/storage_objects.h"
#include "tools/storage/storage_paths.h"
#include "tools/table_read/chunk.h"
#include "tools/table_read/search.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Json answer = parse_json_or_raw(text);
  // Whatever it yields must be writable, since payloads embed it.
  (void)util::DumpCompact(answer);

  for (const Json& row : extract_scan_rows(answer)) (void)parse_result_row(row);
  (void)extract_search_results(answer);
  (void)extract_adjacent_chunks(answer, std::string("a"), "b");
  (void)extract_count(answer, {"data.total_count", "total_count", "data.count", "count"});
  for (const Json& object : normalize_storage_objects(answer)) {
    if (!object.contains("key") || !object["key"].is_string()) __builtin_trap();
  }
  (void)extract_string_array(answer, {"data.deleted", "deleted"});

  const auto filters = derive_query_filters_from_pattern(text);
  if (filters.path && !filters.path->empty() && filters.path->back() != '/') __builtin_trap();
  (void)wildcard_keyword(text);

  if (validate_path(text)) {
    // An accepted path never climbs out or starts at the root.
    if (text.empty() || text.front() == '/' || text.front() == '\\' ||
        text.find("..") != std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
