#pragma once
// The JSON layer of every record of the program.
//
// Reading: a strict reader of our own turns text into a JsonNode tree that keeps every
// member (repeated keys included) and the position of every value, so that the record
// readers can refuse repeated fields and report " at line L column C". Records are read
// by key from an object or by position from an array of their field values; already
// parsed values (nlohmann::json, the command arguments and frame bodies) go through the
// same readers and give the same messages without a position.
//
// Writing: nlohmann::json is the value type: its `json` objects keep keys in ascending
// byte order (objects assembled key by key), `ordered_json` keeps the declared order of
// records written whole. The text writer is ours: floats as the shortest digits that read
// back to the same number (12.0, 0.1, 1e-7), a non-finite float as null.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace model {

using Bytes = std::vector<std::uint8_t>;

// Nesting deeper than this many arrays and objects is refused.
inline constexpr int MAX_JSON_DEPTH = 127;

struct JsonPos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct JsonMember;

struct JsonNode {
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  // Unsigned
    std::int64_t negative_value = 0;   // Negative: an integer below zero
    double float_value = 0;            // Float: a number with fraction or exponent, or beyond 64 bits
    std::string text;                  // String
    std::vector<JsonNode> items;       // Array
    std::vector<JsonMember> members;   // Object, in document order, repeats kept
    JsonPos begin;                     // first character of the value
    JsonPos end;                       // last character of the value
};

struct JsonMember {
    std::string key;
    JsonPos key_end;
    JsonNode value;
};

// Where a node came from: text gives positions and refuses surplus array elements as
// "trailing characters"; an already parsed value gives neither.
struct JsonSource {
    bool from_text = false;
};

// Strict parse of a whole text (one value, white space around it only).
Result<JsonNode> parse_json_node(std::string_view text);
// An already parsed value as a node (no positions).
Result<JsonNode> json_node_from_value(const nlohmann::json& value);
// Strict parse into a JSON value (a repeated key keeps its last value).
Result<nlohmann::json> parse_json_value(std::string_view text);
nlohmann::json json_value_from_node(const JsonNode& node);

// The message of a reader fault at `pos`, with the position when the node came from text.
std::unexpected<std::string> json_error(const JsonSource& source, JsonPos pos, std::string message);
// "invalid type: <what the node is>, expected <expected>".
std::unexpected<std::string> json_invalid_type(const JsonSource& source, const JsonNode& node,
                                               std::string_view expected);
// How a node is named in an "invalid type" message: null, boolean `true`, integer `5`, ...
std::string json_unexpected(const JsonNode& node);

// Value readers, one per field type.
Status read_json(const JsonNode& node, std::string& out, const JsonSource& source);
Status read_json(const JsonNode& node, bool& out, const JsonSource& source);
Status read_json(const JsonNode& node, std::uint8_t& out, const JsonSource& source);
Status read_json(const JsonNode& node, std::uint16_t& out, const JsonSource& source);
Status read_json(const JsonNode& node, std::uint32_t& out, const JsonSource& source);
Status read_json(const JsonNode& node, std::uint64_t& out, const JsonSource& source);
Status read_json(const JsonNode& node, std::int64_t& out, const JsonSource& source);
Status read_json(const JsonNode& node, double& out, const JsonSource& source);

// A record type is made readable by specialising JsonRecord<T> with its name and its
// fields in declared order:
//
//   template <> struct JsonRecord<Settings> {
//       static constexpr std::string_view name = "Settings";
//       static constexpr JsonField<Settings> fields[] = {
//           json_field<&Settings::display_name>("displayName", JsonNeed::Required), ...};
//   };
//
// Optional fields keep the value that T{} gives them when their key is absent.
enum class JsonNeed : std::uint8_t { Required, Optional };

template <class T>
struct JsonField {
    std::string_view key;
    JsonNeed need;
    Status (*read)(const JsonNode&, T&, const JsonSource&);
};

template <class T>
struct JsonRecord;

template <class T>
concept JsonReadableRecord = requires {
    JsonRecord<T>::name;
    JsonRecord<T>::fields;
};

template <class T>
    requires JsonReadableRecord<T>
Status read_json(const JsonNode& node, T& out, const JsonSource& source);

template <class T>
Status read_json(const JsonNode& node, std::vector<T>& out, const JsonSource& source) {
    if (node.kind != JsonNode::Kind::Array) return json_invalid_type(source, node, "a sequence");
    std::vector<T> items;
    items.reserve(node.items.size());
    for (const JsonNode& item : node.items) {
        T value{};
        TRY(read_json(item, value, source));
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

// An optional value: null means none; anything else must be a valid value.
template <class T>
Status read_json(const JsonNode& node, std::optional<T>& out, const JsonSource& source) {
    if (node.kind == JsonNode::Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    TRY(read_json(node, value, source));
    out = std::move(value);
    return {};
}

namespace detail {
template <class C, class M>
C record_of(M C::*);
template <class C, class M>
M member_of(M C::*);
}  // namespace detail

template <auto Member>
constexpr auto json_field(std::string_view key, JsonNeed need) {
    using Record = decltype(detail::record_of(Member));
    return JsonField<Record>{key, need, [](const JsonNode& node, Record& record, const JsonSource& source) {
                                 return read_json(node, record.*Member, source);
                             }};
}

// The record reader: an object by key (unknown keys ignored, a repeated field refused,
// a missing required field refused) or an array of the field values in declared order.
template <class T>
    requires JsonReadableRecord<T>
Status read_json(const JsonNode& node, T& out, const JsonSource& source) {
    constexpr std::string_view name = JsonRecord<T>::name;
    constexpr auto& fields = JsonRecord<T>::fields;
    constexpr std::size_t count = std::size(fields);
    T record{};
    if (node.kind == JsonNode::Kind::Array) {
        for (std::size_t i = 0; i < count; ++i) {
            if (i < node.items.size()) {
                TRY(fields[i].read(node.items[i], record, source));
            } else if (fields[i].need == JsonNeed::Required) {
                return json_error(source, node.end,
                                  "invalid length " + std::to_string(i) + ", expected struct " +
                                      std::string(name) + " with " + std::to_string(count) + " elements");
            }
        }
        if (node.items.size() > count) {
            if (source.from_text) return json_error(source, node.items[count].begin, "trailing characters");
            return json_error(source, node.end,
                              "invalid length " + std::to_string(node.items.size()) +
                                  ", expected fewer elements in array");
        }
        out = std::move(record);
        return {};
    }
    if (node.kind != JsonNode::Kind::Object)
        return json_invalid_type(source, node, "struct " + std::string(name));
    std::array<bool, count> seen{};
    for (const JsonMember& member : node.members) {
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].key != member.key) continue;
            if (seen[i]) return json_error(source, member.key_end, "duplicate field `" + member.key + "`");
            seen[i] = true;
            TRY(fields[i].read(member.value, record, source));
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!seen[i] && fields[i].need == JsonNeed::Required)
            return json_error(source, node.end, "missing field `" + std::string(fields[i].key) + "`");
    }
    out = std::move(record);
    return {};
}

// A value of type T from JSON text (a stored file, a row, a frame body).
template <class T>
Result<T> read_json_text(std::string_view text) {
    JsonNode node = TRY(parse_json_node(text));
    T value{};
    TRY(read_json(node, value, JsonSource{.from_text = true}));
    return value;
}

// A value of type T from an already parsed JSON value (command arguments, request data).
template <class T>
Result<T> read_json_value(const nlohmann::json& json) {
    JsonNode node = TRY(json_node_from_value(json));
    T value{};
    TRY(read_json(node, value, JsonSource{}));
    return value;
}

// Compact text: no white space, nothing after the value. Strings escape the quotation
// mark, the backslash and the characters below U+0020 only; a byte that is not part of
// well-formed UTF-8 is written as U+FFFD, so writing cannot fail.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
// The same into a buffer reserved with `capacity` bytes: for large values, whose text
// would otherwise grow step by step.
std::string to_json_text(const nlohmann::json& value, std::size_t capacity);
// The pretty form: two spaces per level, ": " after a key, [] for an empty list.
std::string to_pretty_json_text(const nlohmann::ordered_json& value);

// A float as JSON: the number when finite, else null.
nlohmann::json json_float(double value);
nlohmann::json json_float(std::optional<double> value);

}  // namespace model
