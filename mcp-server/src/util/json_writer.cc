#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::util {

namespace {

// Where the written bytes go: a string, memory already sized for them, or
// only a byte count.
struct StringSink {
  std::string& out;
  void Write(const char* data, std::size_t size) { out.append(data, size); }
  void Put(char c) { out.push_back(c); }
};

struct PointerSink {
  char* at;
  void Write(const char* data, std::size_t size) {
    std::memcpy(at, data, size);
    at += size;
  }
  void Put(char c) { *at++ = c; }
};

struct CountSink {
  std::size_t size = 0;
  void Write(const char*, std::size_t n) { size += n; }
  void Put(char) { ++size; }
};

inline bool NeedsAttention(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// Length of the run at the start of [p, end) that is copied unchanged: no
// quote, back-slash, control character or non-ASCII byte (non-ASCII text is
// copied too, but only after its UTF-8 has been checked).
std::size_t PlainRunBytewise(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: bytes >= 0x80 are negative, so "less than a space"
    // catches control characters and non-ASCII bytes at once.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return static_cast<std::size_t>(p - start) + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !NeedsAttention(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

#if defined(__x86_64__)
// The same, 32 bytes a step where the processor has AVX2 (chosen at run time:
// the program itself is built for any x86-64).
__attribute__((target("avx2"))) std::size_t PlainRunAvx2(const char* p, const char* end) {
  const char* const start = p;
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Signed: a space is greater than control characters and (negative)
    // non-ASCII bytes.
    const __m256i hits = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    if (mask != 0) return static_cast<std::size_t>(p - start) + __builtin_ctz(mask);
    p += 32;
  }
  return static_cast<std::size_t>(p - start) + PlainRunBytewise(p, end);
}

std::size_t PlainRun(const char* p, const char* end) {
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return avx2 ? PlainRunAvx2(p, end) : PlainRunBytewise(p, end);
}
#else
std::size_t PlainRun(const char* p, const char* end) { return PlainRunBytewise(p, end); }
#endif

// The UTF-8 sequence that starts at the non-ASCII byte *p: how many bytes it
// takes and whether it is valid. An invalid sequence is its longest prefix
// that could still have become valid (at least one byte), which is where the
// library's decoder rejects it and writes one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

Utf8Step StepUtf8(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  if (end - p < 2 || p[1] < low || p[1] > high) return {1, false};
  for (std::size_t i = 2; i < length; ++i) {
    if (static_cast<std::size_t>(end - p) <= i || (p[i] & 0xC0) != 0x80) return {i, false};
  }
  return {length, true};
}

// The library's escape of one ASCII byte that needs one; returns its length.
std::size_t EscapeAscii(unsigned char c, char* buf) {
  buf[0] = '\\';
  switch (c) {
    case '\b':
      buf[1] = 'b';
      return 2;
    case '\t':
      buf[1] = 't';
      return 2;
    case '\n':
      buf[1] = 'n';
      return 2;
    case '\f':
      buf[1] = 'f';
      return 2;
    case '\r':
      buf[1] = 'r';
      return 2;
    case '"':
      buf[1] = '"';
      return 2;
    case '\\':
      buf[1] = '\\';
      return 2;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 0xF];
      return 6;
    }
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Splits `text` into the pieces the escaper treats alike: runs of bytes
// copied unchanged (`on_run(data, size)`), ASCII bytes that take an escape
// (`on_escape(escape, size)`, the library's escape of the byte) and UTF-8
// sequences (`on_sequence(data, step)`, valid or not).
template <class OnRun, class OnEscape, class OnSequence>
void SplitForEscaping(std::string_view text, OnRun on_run, OnEscape on_escape,
                      OnSequence on_sequence) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::size_t run = PlainRun(p, end);
    if (run > 0) {
      on_run(p, run);
      p += run;
      if (p == end) break;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      char escape[6];
      on_escape(escape, EscapeAscii(c, escape));
      ++p;
      continue;
    }
    const Utf8Step step = StepUtf8(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end));
    on_sequence(p, step);
    p += step.length;
  }
}

// Writes `text` escaped as string content. With kNested the result is itself
// inside a JSON string, so every back-slash and quote of the escapes is
// escaped once more; plain bytes and UTF-8 text are the same at both levels.
template <bool kNested, class Sink>
void WriteEscaped(Sink& sink, std::string_view text) {
  SplitForEscaping(
      text, [&](const char* data, std::size_t size) { sink.Write(data, size); },
      [&](const char* escape, std::size_t size) {
        if constexpr (kNested) {
          for (std::size_t i = 0; i < size; ++i) {
            if (escape[i] == '\\' || escape[i] == '"') sink.Put('\\');
            sink.Put(escape[i]);
          }
        } else {
          sink.Write(escape, size);
        }
      },
      [&](const char* data, Utf8Step step) {
        if (step.valid) {
          sink.Write(data, step.length);
        } else {
          sink.Write(kReplacement, sizeof kReplacement - 1);
        }
      });
}

template <class Sink>
void WriteInteger(Sink& sink, auto value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  sink.Write(buf, static_cast<std::size_t>(result.ptr - buf));
}

template <class Sink>
void WriteFloat(Sink& sink, double value) {
  if (!std::isfinite(value)) {
    sink.Write("null", 4);
    return;
  }
  // The library's own shortest round-trip formatting, so the digits, the
  // exponent form and the ".0" of integral values are exactly its own.
  std::array<char, 64> buf;
  const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
  sink.Write(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

// One writer per output level: kNested writes everything as the inside of a
// JSON string (only quotes and line breaks of the structure change then).
template <class Sink, bool kNested>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  void Compact(const Json& value) { Value<false>(value, 0); }
  void Pretty(const Json& value, std::size_t indent) { Value<true>(value, indent); }

  // One walk for both layouts: the pretty one adds line breaks, indentation
  // and the space after each colon, nothing else.
  template <bool kPretty>
  void Value(const Json& value, std::size_t indent) {
    switch (value.type()) {
      case Json::value_t::object: {
        const auto& object = value.get_ref<const Json::object_t&>();
        if (object.empty()) {
          sink_.Write("{}", 2);
          return;
        }
        sink_.Put('{');
        bool first = true;
        for (const auto& [key, member] : object) {
          if (!first) sink_.Put(',');
          first = false;
          if constexpr (kPretty) BreakLine(indent + 2);
          String(key);
          if constexpr (kPretty) {
            sink_.Write(": ", 2);
          } else {
            sink_.Put(':');
          }
          Value<kPretty>(member, indent + 2);
        }
        if constexpr (kPretty) BreakLine(indent);
        sink_.Put('}');
        return;
      }
      case Json::value_t::array: {
        const auto& array = value.get_ref<const Json::array_t&>();
        if (array.empty()) {
          sink_.Write("[]", 2);
          return;
        }
        sink_.Put('[');
        bool first = true;
        for (const Json& element : array) {
          if (!first) sink_.Put(',');
          first = false;
          if constexpr (kPretty) BreakLine(indent + 2);
          Value<kPretty>(element, indent + 2);
        }
        if constexpr (kPretty) BreakLine(indent);
        sink_.Put(']');
        return;
      }
      case Json::value_t::binary:
        Binary(value.get_binary(), kPretty, indent);
        return;
      default:
        Scalar(value);
        return;
    }
  }

  void String(std::string_view text) {
    Quote();
    WriteEscaped<kNested>(sink_, text);
    Quote();
  }

 private:
  void Quote() {
    if constexpr (kNested) {
      sink_.Write("\\\"", 2);
    } else {
      sink_.Put('"');
    }
  }

  void Newline() {
    if constexpr (kNested) {
      sink_.Write("\\n", 2);
    } else {
      sink_.Put('\n');
    }
  }

  void BreakLine(std::size_t indent) {
    Newline();
    Indent(indent);
  }

  void Indent(std::size_t width) {
    static const std::string kSpaces(256, ' ');
    while (width > 0) {
      const std::size_t n = width < kSpaces.size() ? width : kSpaces.size();
      sink_.Write(kSpaces.data(), n);
      width -= n;
    }
  }

  void Scalar(const Json& value) {
    switch (value.type()) {
      case Json::value_t::string:
        String(value.get_ref<const std::string&>());
        return;
      case Json::value_t::boolean:
        if (value.get<bool>()) {
          sink_.Write("true", 4);
        } else {
          sink_.Write("false", 5);
        }
        return;
      case Json::value_t::number_integer:
        WriteInteger(sink_, value.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        WriteInteger(sink_, value.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        WriteFloat(sink_, value.get<Json::number_float_t>());
        return;
      case Json::value_t::discarded:
        sink_.Write("<discarded>", 11);
        return;
      default:
        sink_.Write("null", 4);
        return;
    }
  }

  // Byte strings never come from parsed text; written as the library does.
  void Binary(const Json::binary_t& bytes, bool pretty, std::size_t indent) {
    const char* const separator = pretty ? ", " : ",";
    sink_.Put('{');
    if (pretty) BreakLine(indent + 2);
    Quote();
    sink_.Write("bytes", 5);
    Quote();
    sink_.Write(pretty ? ": [" : ":[", pretty ? 3 : 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) sink_.Write(separator, pretty ? 2 : 1);
      WriteInteger(sink_, static_cast<unsigned>(bytes[i]));
    }
    sink_.Write("],", 2);
    if (pretty) BreakLine(indent + 2);
    Quote();
    sink_.Write("subtype", 7);
    Quote();
    sink_.Write(pretty ? ": " : ":", pretty ? 2 : 1);
    if (bytes.has_subtype()) {
      WriteInteger(sink_, bytes.subtype());
    } else {
      sink_.Write("null", 4);
    }
    if (pretty) BreakLine(indent);
    sink_.Put('}');
  }

  Sink& sink_;
};

// Sizes of one string's escaped content in the two forms of an answer.
struct StringSizes {
  std::size_t compact = 0;
  std::size_t nested = 0;
  bool unchanged = true;  // both are the text's own bytes
};

StringSizes MeasureString(std::string_view text) {
  StringSizes sizes;
  SplitForEscaping(
      text,
      [&](const char*, std::size_t size) {
        sizes.compact += size;
        sizes.nested += size;
      },
      [&](const char* escape, std::size_t size) {
        sizes.compact += size;
        sizes.nested += size;
        for (std::size_t i = 0; i < size; ++i) {
          if (escape[i] == '\\' || escape[i] == '"') ++sizes.nested;
        }
        sizes.unchanged = false;
      },
      [&](const char*, Utf8Step step) {
        const std::size_t written = step.valid ? step.length : sizeof kReplacement - 1;
        sizes.compact += written;
        sizes.nested += written;
        sizes.unchanged = sizes.unchanged && step.valid;
      });
  return sizes;
}

// One walk that adds up what the compact writer and the nested pretty writer
// would write, visiting strings in their order.
class Measurer {
 public:
  explicit Measurer(std::vector<bool>& unchanged) : unchanged_(unchanged) {}

  std::size_t compact = 0;
  std::size_t nested = 0;

  void Value(const Json& value, std::size_t indent) {
    switch (value.type()) {
      case Json::value_t::object: {
        const auto& object = value.get_ref<const Json::object_t&>();
        Container(object.size(), indent);
        for (const auto& [key, member] : object) {
          String(key);
          compact += 1;  // ':'
          nested += 2;   // ": "
          Value(member, indent + 2);
        }
        return;
      }
      case Json::value_t::array: {
        const auto& array = value.get_ref<const Json::array_t&>();
        Container(array.size(), indent);
        for (const Json& element : array) Value(element, indent + 2);
        return;
      }
      case Json::value_t::string:
        String(value.get_ref<const std::string&>());
        return;
      case Json::value_t::binary: {
        CountSink compact_sink;
        Writer<CountSink, false>(compact_sink).Compact(value);
        compact += compact_sink.size;
        CountSink nested_sink;
        Writer<CountSink, true>(nested_sink).Pretty(value, indent);
        nested += nested_sink.size;
        return;
      }
      default: {
        // Numbers, booleans and null read the same in both forms.
        CountSink sink;
        Writer<CountSink, false>(sink).Compact(value);
        compact += sink.size;
        nested += sink.size;
        return;
      }
    }
  }

 private:
  // Brackets, commas and (pretty) line breaks of a container of `count`
  // members or elements at `indent`.
  void Container(std::size_t count, std::size_t indent) {
    compact += 2;
    nested += 2;
    if (count == 0) return;
    compact += count - 1;
    nested += count - 1;
    constexpr std::size_t kNestedNewline = 2;  // "\n"
    nested += count * (kNestedNewline + indent + 2) + kNestedNewline + indent;
  }

  void String(std::string_view text) {
    const StringSizes sizes = MeasureString(text);
    compact += sizes.compact + 2;  // quotes
    nested += sizes.nested + 4;    // escaped quotes
    unchanged_.push_back(sizes.unchanged);
  }

  std::vector<bool>& unchanged_;
};

// Writes the two forms Measurer measures in one walk: the pretty text as
// string content into one place and the compact text into another.
class DualWriter {
 public:
  DualWriter(char* pretty, char* compact, const std::vector<bool>& unchanged)
      : pretty_{pretty}, compact_{compact}, unchanged_(unchanged) {}

  void Value(const Json& value, std::size_t indent) {
    switch (value.type()) {
      case Json::value_t::object: {
        const auto& object = value.get_ref<const Json::object_t&>();
        if (Open(object.empty(), '{', '}')) return;
        bool first = true;
        for (const auto& [key, member] : object) {
          Separate(first, indent + 2);
          String(key);
          pretty_.Write(": ", 2);
          compact_.Put(':');
          Value(member, indent + 2);
        }
        Close(indent, '}');
        return;
      }
      case Json::value_t::array: {
        const auto& array = value.get_ref<const Json::array_t&>();
        if (Open(array.empty(), '[', ']')) return;
        bool first = true;
        for (const Json& element : array) {
          Separate(first, indent + 2);
          Value(element, indent + 2);
        }
        Close(indent, ']');
        return;
      }
      case Json::value_t::string:
        String(value.get_ref<const std::string&>());
        return;
      case Json::value_t::binary:
        Writer<PointerSink, true>(pretty_).Pretty(value, indent);
        Writer<PointerSink, false>(compact_).Compact(value);
        return;
      default: {
        // Numbers, booleans and null read the same in both forms: formatted
        // once, then copied.
        const char* const start = pretty_.at;
        Writer<PointerSink, true>(pretty_).Compact(value);
        compact_.Write(start, static_cast<std::size_t>(pretty_.at - start));
        return;
      }
    }
  }

 private:
  // Writes the opening bracket, or both brackets of an empty container;
  // true when the container is done.
  bool Open(bool empty, char open, char close) {
    const char both[] = {open, close};
    if (empty) {
      pretty_.Write(both, 2);
      compact_.Write(both, 2);
      return true;
    }
    pretty_.Put(open);
    compact_.Put(open);
    return false;
  }

  void Separate(bool& first, std::size_t indent) {
    if (!first) {
      pretty_.Put(',');
      compact_.Put(',');
    }
    first = false;
    BreakLine(indent);
  }

  void Close(std::size_t indent, char close) {
    BreakLine(indent);
    pretty_.Put(close);
    compact_.Put(close);
  }

  void BreakLine(std::size_t indent) {
    pretty_.Write("\\n", 2);
    std::memset(pretty_.at, ' ', indent);
    pretty_.at += indent;
  }

  void String(std::string_view text) {
    if (unchanged_[next_string_++]) {
      pretty_.Write("\\\"", 2);
      pretty_.Write(text.data(), text.size());
      pretty_.Write("\\\"", 2);
      compact_.Put('"');
      compact_.Write(text.data(), text.size());
      compact_.Put('"');
      return;
    }
    Writer<PointerSink, true>(pretty_).String(text);
    Writer<PointerSink, false>(compact_).String(text);
  }

  PointerSink pretty_;
  PointerSink compact_;
  const std::vector<bool>& unchanged_;
  std::size_t next_string_ = 0;
};

}  // namespace

void AppendJsonCompact(std::string& out, const Json& value) {
  StringSink sink{out};
  Writer<StringSink, false>(sink).Compact(value);
}

void AppendJsonPretty(std::string& out, const Json& value) {
  StringSink sink{out};
  Writer<StringSink, false>(sink).Pretty(value, 0);
}

void AppendJsonString(std::string& out, std::string_view text) {
  StringSink sink{out};
  Writer<StringSink, false>(sink).String(text);
}

JsonAnswerForms::JsonAnswerForms(const Json& value) : value_(value) {
  Measurer measurer(unchanged_);
  measurer.Value(value, 0);
  pretty_content_size_ = measurer.nested;
  compact_size_ = measurer.compact;
}

void JsonAnswerForms::Write(char* pretty_out, char* compact_out) const {
  DualWriter(pretty_out, compact_out, unchanged_).Value(value_, 0);
}

}  // namespace tarnwick::util
