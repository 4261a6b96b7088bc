// Readers of JSON values that come from outside (gateway answers, rows,
// metadata): member and dotted-path lookup that never throw, the int64
// readers, and the finder of the row array in a table answer. Each gives
// nothing (null or nullopt) where the shape is not the expected one.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace tarnwick::util {

// The member `key` of an object; null when `object` is not an object or has no such member.
const Json* Member(const Json& object, std::string_view key);

// The value at a dotted path of object members ("data.total_count"); null
// when any step is missing or is not an object.
const Json* AtPath(const Json& root, std::string_view dotted);

// A decimal signed 64-bit integer: an optional single '+' or '-', then one or
// more ASCII digits and nothing else. Leading zeros allowed; no trimming.
std::optional<std::int64_t> ParseDecimalI64(std::string_view text);

// A JSON integer within int64 (floats such as 3.0 give nothing), or a string
// holding a decimal int64 after Unicode trimming.
std::optional<std::int64_t> ReadInt64(const Json& value);

// The array holding the rows of a table answer, or null: data.data (its first
// element when that is an array), else data.results, else results. With
// `flat_data` false, a data.data whose first element is not an array is
// passed over instead of being the row list itself.
const Json* FindRowArray(const Json& answer, bool flat_data);

}  // namespace tarnwick::util
