// Argument records declared once. A record type lists its members a single
// time (in a static `Describe`), and both the decoder of a tools/call
// "arguments" object and the record's published JSON Schema (draft 2020-12)
// are derived from that list, so the two cannot disagree.
//
// A record:
//   struct ScanDataArgs {
//     std::string projection = "id, text, metadata";
//     std::optional<std::string> filter;
//     std::int32_t limit = 20;
//     static constexpr RecordInfo kInfo{"ScanDataArgs", "Arguments for ...", Openness::kOpen};
//     static void Describe(Fields<ScanDataArgs>& f) {
//       f.Optional("projection", &ScanDataArgs::projection, "Columns to return ...")
//        .Optional("filter", &ScanDataArgs::filter, "SQL WHERE clause filter")
//        .Optional("limit", &ScanDataArgs::limit, "Number of rows ...");
//     }
//   };
// An enumeration specialises EnumTraits (see below). Records must be default
// constructible: a decode starts from `T{}` and the schema defaults are read
// from a default-constructed value.
//
// Member types: std::string, std::int32_t, bool, Json (any value),
// std::vector<T>, std::optional<T> of any of these, enumerations and nested
// records. A nested record is published under "$defs" by its record name with
// its "type", "properties", "required" (and "additionalProperties" when
// closed); its own description is not shown there.
//
// Threading: the member list and the schema of each type are built once, on
// first use, behind function-local statics, and are read-only afterwards;
// InputSchema and DecodeArgs may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tarnwick::args {

enum class Openness {
  kOpen,    // undeclared keys are ignored
  kClosed,  // undeclared keys are an error; the schema says "additionalProperties": false
};

struct RecordInfo {
  std::string_view name;         // schema "title" and "$defs" key
  std::string_view description;  // schema "description" of a top-level record
  Openness openness;
};

// Enumerations specialise this:
//   template <> struct EnumTraits<SearchMode> {
//     static constexpr std::string_view kName = "SearchMode";
//     static constexpr std::array<std::pair<SearchMode, std::string_view>, 3> kValues{{
//         {SearchMode::kDense, "dense"}, {SearchMode::kSparse, "sparse"}, {SearchMode::kHybrid,
//         "hybrid"}}};
//   };
// The wire strings are matched exactly and listed in the schema in this order.
template <class E>
struct EnumTraits;

template <class T>
class Fields;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  { EnumTraits<E>::kName } -> std::convertible_to<std::string_view>;
  EnumTraits<E>::kValues;
};

template <class T>
concept Record = std::is_class_v<T> && std::is_default_constructible_v<T> &&
    requires(Fields<T>& fields) {
  { T::kInfo } -> std::convertible_to<RecordInfo>;
  T::Describe(fields);
};

namespace detail {

// How a found value is named in "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `2.5`, string "5", sequence, map.
std::string DescribeValue(const Json& value);
std::string InvalidType(const Json& found, std::string_view expected);
// `a` / `a` or `b` / one of `a`, `b`, `c`.
std::string ExpectedList(const std::vector<std::string_view>& names);
std::string RefTo(std::string_view definition_name);
// Widens a type part to also accept null: "type" becomes a two-element list,
// a reference or other schema becomes "anyOf" with {"type":"null"}.
Json Nullable(Json type_part);

}  // namespace detail

// Codec<M> decodes one member type and writes its schema part:
//   static bool Decode(const Json& value, M& out, std::string& error);
//   static Json Encode(const M& value);
//   static Json Schema(Json& defs);   // the type part; registers definitions in `defs`
//   static constexpr bool kOptional;  // absent -> empty, never listed as required
template <class M>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, std::string& out, std::string& error) {
    if (!value.is_string()) {
      error = detail::InvalidType(value, "a string");
      return false;
    }
    out = value.get_ref<const std::string&>();
    return true;
  }
  static Json Encode(const std::string& value) { return value; }
  static Json Schema(Json&) { return Json{{"type", "string"}}; }
};

template <>
struct Codec<std::int32_t> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, std::int32_t& out, std::string& error);
  static Json Encode(std::int32_t value) { return value; }
  static Json Schema(Json&) { return Json{{"format", "int32"}, {"type", "integer"}}; }
};

template <>
struct Codec<bool> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, bool& out, std::string& error) {
    if (!value.is_boolean()) {
      error = detail::InvalidType(value, "a boolean");
      return false;
    }
    out = value.get<bool>();
    return true;
  }
  static Json Encode(bool value) { return value; }
  static Json Schema(Json&) { return Json{{"type", "boolean"}}; }
};

// Any JSON value, null included; its schema is the boolean schema true.
template <>
struct Codec<Json> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, Json& out, std::string&) {
    out = value;
    return true;
  }
  static Json Encode(const Json& value) { return value; }
  static Json Schema(Json&) { return true; }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, std::vector<T>& out, std::string& error) {
    if (!value.is_array()) {
      error = detail::InvalidType(value, "a sequence");
      return false;
    }
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value) {
      T item{};
      if (!Codec<T>::Decode(element, item, error)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return true;
  }
  static Json Encode(const std::vector<T>& value) {
    Json array = Json::array();
    for (const T& item : value) array.push_back(Codec<T>::Encode(item));
    return array;
  }
  static Json Schema(Json& defs) {
    return Json{{"items", Codec<T>::Schema(defs)}, {"type", "array"}};
  }
};

// Null counts as absent.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kOptional = true;
  static bool Decode(const Json& value, std::optional<T>& out, std::string& error) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::Decode(value, inner, error)) return false;
    out = std::move(inner);
    return true;
  }
  static Json Encode(const std::optional<T>& value) {
    return value ? Codec<T>::Encode(*value) : Json(nullptr);
  }
  static Json Schema(Json& defs) { return detail::Nullable(Codec<T>::Schema(defs)); }
};

template <class E>
requires Enumeration<E>
struct Codec<E> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, E& out, std::string& error) {
    if (!value.is_string()) {
      error = detail::InvalidType(value, "enum " + std::string(EnumTraits<E>::kName));
      return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [variant, name] : EnumTraits<E>::kValues) {
      if (text == name) {
        out = variant;
        return true;
      }
    }
    std::vector<std::string_view> names;
    names.reserve(std::size(EnumTraits<E>::kValues));
    for (const auto& entry : EnumTraits<E>::kValues) names.push_back(entry.second);
    error = "unknown variant `" + text + "`, " +
            (names.empty() ? std::string("there are no variants")
                           : "expected " + detail::ExpectedList(names));
    return false;
  }
  static Json Encode(E value) {
    for (const auto& [variant, name] : EnumTraits<E>::kValues) {
      if (variant == value) return std::string(name);
    }
    return nullptr;
  }
  static Json Schema(Json& defs) {
    const std::string name(EnumTraits<E>::kName);
    if (!defs.contains(name)) {
      Json values = Json::array();
      for (const auto& entry : EnumTraits<E>::kValues) values.push_back(std::string(entry.second));
      defs[name] = Json{{"enum", std::move(values)}, {"type", "string"}};
    }
    return Json{{"$ref", detail::RefTo(name)}};
  }
};

// The member list of a record type, filled by the record's `Describe`.
template <class T>
class Fields {
 public:
  // No default: absent -> "missing field `x`". Listed under "required" unless
  // the member type is std::optional (then absent -> nullopt).
  template <class M>
  Fields& Required(std::string_view json_name, M T::*member, std::string_view description) {
    return Add(json_name, member, description, Presence::kRequired);
  }
  // Absent -> keeps the value the member has in a default-constructed T; the
  // schema shows that value as "default" (nullopt shows as null).
  template <class M>
  Fields& Optional(std::string_view json_name, M T::*member, std::string_view description) {
    return Add(json_name, member, description, Presence::kDefaulted);
  }
  // Like Optional, but the schema shows no "default".
  template <class M>
  Fields& OptionalWithoutSchemaDefault(std::string_view json_name, M T::*member,
                                       std::string_view description) {
    return Add(json_name, member, description, Presence::kDefaultedHidden);
  }

  // Used by the decoder and the schema writer.
  enum class Presence { kRequired, kDefaulted, kDefaultedHidden };
  struct Field {
    std::string json_name;
    std::string description;
    Presence presence;
    bool optional_type;  // std::optional member: never required, absent -> nullopt
    std::function<bool(const Json&, T&, std::string&)> decode;
    std::function<void(T&)> clear;  // what "absent" means for a Required optional member
    std::function<Json(const T&)> encode;
    std::function<Json(Json&)> schema;
  };
  const std::vector<Field>& list() const { return fields_; }

 private:
  template <class M>
  Fields& Add(std::string_view json_name, M T::*member, std::string_view description,
              Presence presence) {
    Field field;
    field.json_name = std::string(json_name);
    field.description = std::string(description);
    field.presence = presence;
    field.optional_type = Codec<M>::kOptional;
    field.decode = [member](const Json& value, T& out, std::string& error) {
      return Codec<M>::Decode(value, out.*member, error);
    };
    field.clear = [member](T& out) { out.*member = M{}; };
    field.encode = [member](const T& value) { return Codec<M>::Encode(value.*member); };
    field.schema = [](Json& defs) { return Codec<M>::Schema(defs); };
    fields_.push_back(std::move(field));
    return *this;
  }

  std::vector<Field> fields_;
};

namespace detail {

template <Record T>
const Fields<T>& FieldsOf() {
  static const Fields<T> fields = [] {
    Fields<T> f;
    T::Describe(f);
    return f;
  }();
  return fields;
}

template <Record T>
bool DecodeRecord(const Json& value, T& out, std::string& error) {
  constexpr RecordInfo info = T::kInfo;
  if (!value.is_object()) {
    error = InvalidType(value, "struct " + std::string(info.name));
    return false;
  }
  const auto& fields = FieldsOf<T>().list();
  std::vector<bool> seen(fields.size(), false);
  // Json objects iterate in ascending byte order of their keys, which fixes
  // which error is reported first when several keys are wrong.
  for (const auto& [key, member_value] : value.items()) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].json_name != key) ++index;
    if (index == fields.size()) {
      if (info.openness == Openness::kOpen) continue;
      if (fields.empty()) {
        error = "unknown field `" + key + "`, there are no fields";
      } else {
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& field : fields) names.push_back(field.json_name);
        error = "unknown field `" + key + "`, expected " + ExpectedList(names);
      }
      return false;
    }
    seen[index] = true;
    if (!fields[index].decode(member_value, out, error)) return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    const auto& field = fields[i];
    if (field.presence != Fields<T>::Presence::kRequired) continue;
    if (field.optional_type) {
      field.clear(out);
      continue;
    }
    error = "missing field `" + field.json_name + "`";
    return false;
  }
  return true;
}

// "type", "properties", "required" and "additionalProperties" of a record;
// definitions its members use go into `defs`.
template <Record T>
Json RecordBody(Json& defs) {
  constexpr RecordInfo info = T::kInfo;
  const auto& fields = FieldsOf<T>().list();
  Json body = Json::object();
  body["type"] = "object";
  if (!fields.empty()) {
    const T defaults{};
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& field : fields) {
      Json property = field.schema(defs);
      if (property.is_boolean()) property = Json::object();  // any value: no type constraint
      if (!field.description.empty()) property["description"] = field.description;
      if (field.presence == Fields<T>::Presence::kDefaulted)
        property["default"] = field.encode(defaults);
      properties[field.json_name] = std::move(property);
      if (field.presence == Fields<T>::Presence::kRequired && !field.optional_type) {
        required.push_back(field.json_name);
      }
    }
    body["properties"] = std::move(properties);
    if (!required.empty()) body["required"] = std::move(required);
  }
  if (info.openness == Openness::kClosed) body["additionalProperties"] = false;
  return body;
}

}  // namespace detail

template <class R>
requires Record<R>
struct Codec<R> {
  static constexpr bool kOptional = false;
  static bool Decode(const Json& value, R& out, std::string& error) {
    R record{};
    if (!detail::DecodeRecord(value, record, error)) return false;
    out = std::move(record);
    return true;
  }
  static Json Encode(const R& value) {
    Json object = Json::object();
    for (const auto& field : detail::FieldsOf<R>().list())
      object[field.json_name] = field.encode(value);
    return object;
  }
  static Json Schema(Json& defs) {
    const std::string name(R::kInfo.name);
    if (!defs.contains(name)) {
      defs[name] = nullptr;  // placeholder, so a record that contains itself terminates
      Json body = detail::RecordBody<R>(defs);
      defs[name] = std::move(body);
    }
    return Json{{"$ref", detail::RefTo(name)}};
  }
};

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The published input schema of a record type: built once per type, cached.
template <Record T>
const Json& InputSchema() {
  static const Json schema = [] {
    constexpr RecordInfo info = T::kInfo;
    Json defs = Json::object();
    Json root = detail::RecordBody<T>(defs);
    root["$schema"] = std::string(kSchemaDialect);
    root["title"] = std::string(info.name);
    if (!info.description.empty()) root["description"] = std::string(info.description);
    if (!defs.empty()) root["$defs"] = std::move(defs);
    return root;
  }();
  return schema;
}

// Decodes a tools/call "arguments" object (null counts as {}). The error is the
// decoder's text without any prefix.
template <Record T>
tl::expected<T, std::string> DecodeArgs(const Json& arguments) {
  static const Json kNoArguments = Json::object();
  T record{};
  std::string error;
  const Json& source = arguments.is_null() ? kNoArguments : arguments;
  if (!detail::DecodeRecord(source, record, error)) return tl::unexpected(std::move(error));
  return record;
}

// A value as the JSON the decoder would accept for it (records as objects,
// enumerations as their wire strings), e.g. for echoing into request bodies.
template <class M>
Json Encode(const M& value) {
  return Codec<M>::Encode(value);
}

// The wire string of an enumeration value ("" for a value not listed).
template <Enumeration E>
std::string_view EnumName(E value) {
  for (const auto& [variant, name] : EnumTraits<E>::kValues) {
    if (variant == value) return name;
  }
  return {};
}

}  // namespace tarnwick::args
