/*
 * Turns `.env` text into name and value pairs and puts them into the process environment.
 * LoadDotEnv climbs from a start directory to the first file it finds, reads it whole and hands
 * the text to ParseDotEnv. The parser goes line by line, but a quoted value is read from the whole
 * text by ReadQuoted and may move the position several lines on. Bad input drops an entry and
 * nothing is reported, so callers see just the result.
 */
#include "config/dot_env.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tarnwick::config {
namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }

bool IsKeyChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '.';
}

// Also drops '\r', which IsBlankChar does not count, so files with CRLF line ends give values
// without it.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlankChar(text.front()) || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlankChar(text.back()) || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t LineEnd(std::string_view content, size_t from) {
  const size_t end = content.find('\n', from);
  return end == std::string_view::npos ? content.size() : end;
}

// What follows a closing quote up to the end of its line may only be blanks
// and an optional comment.
bool TailIsComment(std::string_view tail) {
  tail = TrimBlanks(tail);
  return tail.empty() || tail.front() == '#';
}

// Reads a quoted value starting at content[open] (the quote). On success sets
// `value` and returns the position just past the closing quote.
std::optional<size_t> ReadQuoted(std::string_view content, size_t open, std::string& value) {
  const char quote = content[open];
  value.clear();
  for (size_t i = open + 1; i < content.size(); ++i) {
    const char c = content[i];
    if (c == quote) return i + 1;
    if (quote == '"' && c == '\\' && i + 1 < content.size()) {
      const char next = content[++i];
      switch (next) {
        case 'n':
          value.push_back('\n');
          break;
        case 'r':
          value.push_back('\r');
          break;
        case 't':
          value.push_back('\t');
          break;
        case '"':
        case '\\':
        case '$':
          value.push_back(next);
          break;
        // An unknown escape keeps its backslash: `\x` stays two characters.
        default:
          value.push_back('\\');
          value.push_back(next);
      }
      continue;
    }
    value.push_back(c);
  }
  // No closing quote: value now holds the text read so far, which the caller has to discard.
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);

  size_t pos = 0;
  while (pos < content.size()) {
    const size_t eol = LineEnd(content, pos);
    const size_t next_line = eol + 1;
    std::string_view line = content.substr(pos, eol - pos);
    const size_t line_start = pos;
    pos = next_line;  // A malformed line is skipped by simply moving on.

    size_t i = 0;
    while (i < line.size() && IsBlankChar(line[i])) ++i;
    if (i == line.size() || line[i] == '#' || TrimBlanks(line.substr(i)).empty()) continue;
    // The blank after the word is required, so `exportC=3` defines exportC.
    if (line.substr(i).starts_with("export") && i + 6 < line.size() && IsBlankChar(line[i + 6])) {
      i += 6;
      while (i < line.size() && IsBlankChar(line[i])) ++i;
    }

    const size_t key_start = i;
    if (i >= line.size() || !IsKeyChar(line[i], true)) continue;
    while (i < line.size() && IsKeyChar(line[i], false)) ++i;
    std::string key(line.substr(key_start, i - key_start));
    while (i < line.size() && IsBlankChar(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    // Taken before blanks are skipped, so that in `NAME= # note` the '#' still has a blank before
    // it and the value is empty.
    const std::string_view raw_value = line.substr(i);
    while (i < line.size() && IsBlankChar(line[i])) ++i;

    std::string value;
    if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
      // Quoted values may run over several lines, so read from the whole text.
      const auto close = ReadQuoted(content, line_start + i, value);
      // pos already stands at the next line, so after an unclosed quote the lines behind it are
      // still parsed on their own.
      if (!close) continue;
      const size_t tail_end = LineEnd(content, *close);
      if (!TailIsComment(content.substr(*close, tail_end - *close))) continue;
      pos = tail_end + 1;
    } else {
      // An unquoted value ends where a comment starts: '#' after white space.
      std::string_view text = raw_value;
      for (size_t j = 0; j < text.size(); ++j) {
        if (text[j] == '#' && j > 0 && IsBlankChar(text[j - 1])) {
          text = text.substr(0, j);
          break;
        }
      }
      value = std::string(TrimBlanks(text));
    }
    // setenv cannot carry an embedded NUL; such a value would be cut short.
    if (value.find('\0') != std::string::npos) continue;
    entries.emplace_back(std::move(key), std::move(value));
  }
  return entries;
}

std::optional<std::string> LoadDotEnv(const std::string& start_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(start_dir), ec);
  if (ec) return std::nullopt;
  // Climbing by parent_path needs `..` resolved first: the parent of /a/b/.. would be /a/b.
  dir = dir.lexically_normal();
  // A path ending in a slash has an empty last part, and its parent is the same directory: /a/b/
  // gives /a/b. Removing the slash here keeps the first step up from testing that directory twice.
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();

  while (true) {
    const fs::path candidate = dir / ".env";
    const auto status = fs::status(candidate, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
      std::ifstream file(candidate, std::ios::binary);
      // A file that exists but cannot be opened ends the search, so one further up is not used
      // instead.
      if (!file) return std::nullopt;
      const std::string content((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
      if (file.bad()) return std::nullopt;
      // With overwrite 0 a name that occurs twice in the file keeps its first value.
      for (const auto& [name, value] : ParseDotEnv(content)) {
        ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
      }
      return candidate.string();
    }
    const fs::path parent = dir.parent_path();
    // The root directory is its own parent, which ends the climb.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

}  // namespace tarnwick::config
