// Fast JSON writers for large values. Each writes exactly the bytes that the
// library's own dump writes with error_handler_t::replace (compact: dump(-1),
// pretty: dump(2)): keys in the value's own order, the library's number
// format, its escapes (\b \f \n \r \t, \" and \\, other control characters as
// \u00xx in lower-case hex; '/', DEL, U+2028 and all other non-ASCII text
// unescaped) and one U+FFFD per invalid UTF-8 sequence, cut exactly where the
// library cuts. They differ in speed only: runs of bytes that need no escape
// are copied in bulk, and the output is appended to the caller's string with
// no temporary per value.
//
// The functions are stateless and safe from any thread, and so are a
// JsonAnswerForms' const members. The writers recurse once per nesting level,
// like the library's: write only values whose depth is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::util {

// Appends `value` as Json::dump(-1) writes it.
void AppendJsonCompact(std::string& out, const Json& value);
// Appends `value` as Json::dump(2) writes it.
void AppendJsonPretty(std::string& out, const Json& value);
// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

// The two forms of one value that a tool's answer carries: its pretty text
// written as the inside of a JSON string (the same bytes as writing the string
// Json::dump(2) compact and dropping its quotes, without ever holding the
// pretty text) and its compact text. One walk measures both exactly, so the
// caller can size its buffer once and never copy it while it grows, and notes
// which strings are written unchanged in both forms; one more walk writes both
// forms, each into its place, and copies those strings whole instead of
// scanning them again.
//
// `value` is referred to, not copied: it must outlive this and stay
// unchanged until Write has returned.
class JsonAnswerForms {
 public:
  explicit JsonAnswerForms(const Json& value);

  std::size_t pretty_as_string_content_size() const { return pretty_content_size_; }
  std::size_t compact_size() const { return compact_size_; }

  // Writes both forms in one walk: the pretty text as string content from
  // `pretty_out` and the compact text from `compact_out`, which must have
  // room for pretty_as_string_content_size() and compact_size() bytes.
  void Write(char* pretty_out, char* compact_out) const;

 private:
  const Json& value_;
  // One entry per string (keys included) in writing order: true when its
  // bytes are written as they are.
  std::vector<bool> unchanged_;
  std::size_t pretty_content_size_ = 0;
  std::size_t compact_size_ = 0;
};

}  // namespace tarnwick::util
