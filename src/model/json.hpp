#pragma once
// The JSON layer of every record of the program.
//
// Reading: a strict reader of our own checks a text and keeps it, with one slot of eight
// bytes per value (its kind, where it starts, how many slots its members take), in a
// JsonDocument; numbers and strings are decoded from the text when they are read, and
// positions (" at line L column C") are worked out only for a message. Every member is
// kept, repeated keys included, so that the record readers can refuse repeated fields.
// Records are read by key from an object or by position from an array of their field
// values; an already parsed value (nlohmann::json: the command arguments) is written out
// and read the same way, and its messages carry no position.
//
// Writing: nlohmann::json is the value type: its `json` objects keep keys in ascending
// byte order (objects assembled key by key), `ordered_json` keeps the declared order of
// records written whole. The text writer is ours: floats as the shortest digits that read
// back to the same number (12.0, 0.1, 1e-7), a non-finite float as null.

#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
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
// A longer text is refused before it is read.
inline constexpr std::size_t MAX_JSON_TEXT_SIZE = std::size_t{1} << 30;

struct JsonPos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

namespace detail {
// One value: its kind in the low three bits of `info`, above them the number of slots
// that its elements, or its keys and values, take (zero for a scalar); `at` is the offset
// of its first character. Slots are in document order, so a value's members follow it.
struct JsonSlot {
    std::uint32_t at;
    std::uint32_t info;
};
inline constexpr int JSON_KIND_BITS = 3;

struct JsonTape {
    std::string text;
    std::vector<JsonSlot> slots;
    bool from_text = true;  // JsonSource::Text

    // The index of the slot that follows the value at `index` and all its members.
    std::uint32_t after(std::uint32_t index) const { return index + 1 + (slots[index].info >> JSON_KIND_BITS); }
};
}  // namespace detail

class JsonNode;
struct JsonMember;

// The elements of an array, or the members of an object, as a forward range.
template <class Item>
class JsonRange {
public:
    class iterator {
    public:
        iterator(const detail::JsonTape* tape, std::uint32_t index) : tape_(tape), index_(index) {}
        Item operator*() const;
        iterator& operator++();
        bool operator==(const iterator& other) const { return index_ == other.index_; }

    private:
        const detail::JsonTape* tape_;
        std::uint32_t index_;
    };

    JsonRange() = default;
    JsonRange(const detail::JsonTape* tape, std::uint32_t first, std::uint32_t after)
        : tape_(tape), first_(first), after_(after) {}
    iterator begin() const { return {tape_, first_}; }
    iterator end() const { return {tape_, after_}; }
    bool empty() const { return first_ == after_; }
    std::size_t size() const {
        std::size_t n = 0;
        for (auto it = begin(); it != end(); ++it) ++n;
        return n;
    }

private:
    const detail::JsonTape* tape_ = nullptr;
    std::uint32_t first_ = 0;
    std::uint32_t after_ = 0;
};

using JsonItems = JsonRange<JsonNode>;
using JsonMembers = JsonRange<JsonMember>;

// One value of a JsonDocument, valid while the document lives. A default node is null.
class JsonNode {
public:
    enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

    JsonNode() = default;
    JsonNode(const detail::JsonTape* tape, std::uint32_t index) : tape_(tape), index_(index) {}

    Kind kind() const;
    // Whether the document is JsonSource::Text.
    bool from_text() const { return tape_ && tape_->from_text; }

    bool boolean() const;                  // Boolean
    std::uint64_t unsigned_value() const;  // Unsigned
    std::int64_t negative_value() const;   // Negative: an integer below zero
    double float_value() const;            // Float: a number with fraction or exponent, or beyond 64 bits
    std::string text() const;              // String, escapes decoded
    // The same without a copy when the string holds no escape; else decoded into `buffer`.
    std::string_view text(std::string& buffer) const;

    JsonItems items() const;      // Array: the elements; empty for any other kind
    JsonMembers members() const;  // Object: the members in document order, repeats kept
    // Object: the value of the last member named `key` (the one a repeated key leaves).
    std::optional<JsonNode> find(std::string_view key) const;
    // Object: that value when it is a string.
    std::optional<std::string> find_text(std::string_view key) const;
    // Object: whether that value is true.
    bool find_true(std::string_view key) const;

    JsonPos begin() const;  // first character of the value
    JsonPos end() const;    // last character of the value

private:
    std::size_t last_offset() const;
    JsonPos position(std::size_t offset) const;

    const detail::JsonTape* tape_ = nullptr;
    std::uint32_t index_ = 0;
};

struct JsonMember {
    JsonNode key;  // a String
    JsonNode value;
};

template <>
inline JsonNode JsonItems::iterator::operator*() const {
    return {tape_, index_};
}
template <>
inline JsonItems::iterator& JsonItems::iterator::operator++() {
    index_ = tape_->after(index_);
    return *this;
}
template <>
inline JsonMember JsonMembers::iterator::operator*() const {
    return {{tape_, index_}, {tape_, index_ + 1}};
}
template <>
inline JsonMembers::iterator& JsonMembers::iterator::operator++() {
    index_ = tape_->after(index_ + 1);
    return *this;
}

// A checked JSON text with the slots of its values. Moving it keeps its nodes valid.
class JsonDocument {
public:
    explicit JsonDocument(std::unique_ptr<detail::JsonTape> tape) : tape_(std::move(tape)) {}
    JsonNode root() const { return {tape_.get(), 0}; }

private:
    std::unique_ptr<detail::JsonTape> tape_;
};

// What a document stands for. Records read from Text report faults with their position
// and refuse surplus elements of an array as "trailing characters"; a Value (a generic
// frame, an already parsed value) gives the same messages without a position, and
// "invalid length <n>, expected fewer elements in array".
enum class JsonSource : std::uint8_t { Text, Value };

// Strict parse of a whole text (one value, white space around it only); the document
// keeps the text. Faults of the text itself always carry their position.
Result<JsonDocument> parse_json_document(std::string text, JsonSource source = JsonSource::Text);
// An already parsed value as a document.
Result<JsonDocument> json_document_from_value(const nlohmann::json& value);
// Strict parse into a JSON value (a repeated key keeps its last value).
Result<nlohmann::json> parse_json_value(std::string_view text);
nlohmann::json json_value_from_node(const JsonNode& node);

// Where a reader fault is reported: at the first or the last character of a value.
enum class JsonEdge : std::uint8_t { First, Last };
// The message of a reader fault at `node`, with the position when it came from text.
std::unexpected<std::string> json_error(const JsonNode& node, std::string message, JsonEdge edge = JsonEdge::Last);
// "invalid type: <what the node is>, expected <expected>".
std::unexpected<std::string> json_invalid_type(const JsonNode& node, std::string_view expected);
// How a node is named in an "invalid type" message: null, boolean `true`, integer `5`, ...
std::string json_unexpected(const JsonNode& node);

// Value readers, one per field type.
Status read_json(const JsonNode& node, std::string& out);
Status read_json(const JsonNode& node, bool& out);
Status read_json(const JsonNode& node, std::uint8_t& out);
Status read_json(const JsonNode& node, std::uint16_t& out);
Status read_json(const JsonNode& node, std::uint32_t& out);
Status read_json(const JsonNode& node, std::uint64_t& out);
Status read_json(const JsonNode& node, std::int64_t& out);
Status read_json(const JsonNode& node, double& out);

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
    Status (*read)(const JsonNode&, T&);
    void (*write)(std::string&, const T&);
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
Status read_json(const JsonNode& node, T& out);

template <class T>
Status read_json(const JsonNode& node, std::vector<T>& out) {
    if (node.kind() != JsonNode::Kind::Array) return json_invalid_type(node, "a sequence");
    std::vector<T> items;
    items.reserve(node.items().size());
    for (const JsonNode& item : node.items()) {
        T value{};
        TRY(read_json(item, value));
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

// An optional value: null means none; anything else must be a valid value.
template <class T>
Status read_json(const JsonNode& node, std::optional<T>& out) {
    if (node.kind() == JsonNode::Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    TRY(read_json(node, value));
    out = std::move(value);
    return {};
}

namespace detail {
template <class C, class M>
C record_of(M C::*);
template <class C, class M>
M member_of(M C::*);
}  // namespace detail

// Value writers, one per field type: the compact text that to_json_text gives the same value.
void write_json(std::string& out, std::string_view value);
void write_json(std::string& out, bool value);
void write_json(std::string& out, std::uint8_t value);
void write_json(std::string& out, std::uint16_t value);
void write_json(std::string& out, std::uint32_t value);
void write_json(std::string& out, std::uint64_t value);
void write_json(std::string& out, std::int64_t value);
void write_json(std::string& out, double value);

template <class T>
    requires JsonReadableRecord<T>
void write_json(std::string& out, const T& record);

template <class T>
void write_json(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        write_json(out, values[i]);
    }
    out += ']';
}

// None is null.
template <class T>
void write_json(std::string& out, const std::optional<T>& value) {
    if (value)
        write_json(out, *value);
    else
        out += "null";
}

template <auto Member>
constexpr auto json_field(std::string_view key, JsonNeed need) {
    using Record = decltype(detail::record_of(Member));
    return JsonField<Record>{key, need,
                             [](const JsonNode& node, Record& record) { return read_json(node, record.*Member); },
                             [](std::string& out, const Record& record) { write_json(out, record.*Member); }};
}

// The record writer: an object with every field, keys in declared order (an absent optional
// value as null), written straight to text without building a value first.
template <class T>
    requires JsonReadableRecord<T>
void write_json(std::string& out, const T& record) {
    out += '{';
    bool first = true;
    for (const JsonField<T>& field : JsonRecord<T>::fields) {
        if (!first) out += ',';
        first = false;
        write_json(out, field.key);
        out += ':';
        field.write(out, record);
    }
    out += '}';
}

// A record's compact text, as the record writer gives it.
template <class T>
    requires JsonReadableRecord<T>
std::string json_record_text(const T& record) {
    std::string text;
    write_json(text, record);
    return text;
}

// The record reader: an object by key (unknown keys ignored, a repeated field refused,
// a missing required field refused) or an array of the field values in declared order.
template <class T>
    requires JsonReadableRecord<T>
Status read_json(const JsonNode& node, T& out) {
    constexpr std::string_view name = JsonRecord<T>::name;
    constexpr auto& fields = JsonRecord<T>::fields;
    constexpr std::size_t count = std::size(fields);
    T record{};
    if (node.kind() == JsonNode::Kind::Array) {
        JsonItems items = node.items();
        auto item = items.begin();
        for (std::size_t i = 0; i < count; ++i) {
            if (item != items.end()) {
                TRY(fields[i].read(*item, record));
                ++item;
            } else if (fields[i].need == JsonNeed::Required) {
                return json_error(node, "invalid length " + std::to_string(i) + ", expected struct " +
                                            std::string(name) + " with " + std::to_string(count) + " elements");
            }
        }
        if (item != items.end()) {
            if (node.from_text()) return json_error(*item, "trailing characters", JsonEdge::First);
            return json_error(node, "invalid length " + std::to_string(items.size()) +
                                        ", expected fewer elements in array");
        }
        out = std::move(record);
        return {};
    }
    if (node.kind() != JsonNode::Kind::Object) return json_invalid_type(node, "struct " + std::string(name));
    std::array<bool, count> seen{};
    std::string buffer;
    for (const JsonMember& member : node.members()) {
        std::string_view key = member.key.text(buffer);
        for (std::size_t i = 0; i < count; ++i) {
            if (fields[i].key != key) continue;
            if (seen[i]) return json_error(member.key, "duplicate field `" + std::string(key) + "`");
            seen[i] = true;
            TRY(fields[i].read(member.value, record));
            break;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!seen[i] && fields[i].need == JsonNeed::Required)
            return json_error(node, "missing field `" + std::string(fields[i].key) + "`");
    }
    out = std::move(record);
    return {};
}

// A value of type T from a node of a document (a member of a request or a reply).
template <class T>
Result<T> read_json_node(const JsonNode& node) {
    T value{};
    TRY(read_json(node, value));
    return value;
}

// A value of type T from JSON text (a stored file, a row, a frame body).
template <class T>
Result<T> read_json_text(std::string_view text) {
    JsonDocument document = TRY(parse_json_document(std::string(text)));
    return read_json_node<T>(document.root());
}

// A value of type T from an already parsed JSON value (command arguments).
template <class T>
Result<T> read_json_value(const nlohmann::json& json) {
    JsonDocument document = TRY(json_document_from_value(json));
    return read_json_node<T>(document.root());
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
