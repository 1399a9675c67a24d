#include "model/json.hpp"

#include "model/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace model {

namespace {

using Kind = JsonNode::Kind;

// The shortest digits that read back to the value, laid out as 12.0, 0.001234 or 1.5e-7.
std::string float_text(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    std::string text;
    if (scientific.front() == '-') {
        text += '-';
        scientific.remove_prefix(1);
    }
    std::size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        text += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else {
        text += digits.substr(0, 1);
        if (length > 1) text += "." + digits.substr(1);
        text += "e" + std::to_string(point - 1);
    }
    return text;
}

void write_string(std::string& out, std::string_view raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Printable ASCII without a quotation mark or backslash (ids, numbers as text, most
    // names) is written as it stands.
    if (std::ranges::all_of(raw, [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
        })) {
        out += '"';
        out.append(raw);
        out += '"';
        return;
    }
    const std::string text = utf8_display_text(raw);
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += DIGITS[c >> 4];
                    out += DIGITS[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Compact when indent is 0, else the pretty form with `indent` spaces per level.
template <class Json>
void write_value(std::string& out, const Json& value, int indent, int level) {
    auto line = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: {
            double number = value.template get<double>();
            out += std::isfinite(number) ? float_text(number) : "null";
            return;
        }
        case nlohmann::json::value_t::string: write_string(out, value.template get_ref<const std::string&>()); return;
        case nlohmann::json::value_t::binary: {
            out += '[';
            bool first = true;
            for (std::uint8_t byte : value.get_binary()) {
                if (!first) out += ',';
                first = false;
                out += std::to_string(byte);
            }
            out += ']';
            return;
        }
        case nlohmann::json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                if (indent) line(level + 1);
                write_value(out, item, indent, level + 1);
            }
            if (indent) line(level);
            out += ']';
            return;
        }
        case nlohmann::json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (indent) line(level + 1);
                write_string(out, key);
                out += indent ? ": " : ":";
                write_value(out, item, indent, level + 1);
            }
            if (indent) line(level);
            out += '}';
            return;
        }
    }
}

template <class Json>
std::string write_text(const Json& value, int indent, std::size_t capacity = 128) {
    std::string out;
    out.reserve(capacity);
    write_value(out, value, indent, 0);
    return out;
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<JsonNode> parse_document() {
        skip_space();
        JsonNode node = TRY(parse_value());
        skip_space();
        if (i_ < s_.size()) return error_here("trailing characters");
        return node;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    int depth_ = 0;

    // The position of the character at index i_ (not yet consumed).
    JsonPos here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
    // The position of the last consumed character.
    JsonPos last() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

    static std::unexpected<std::string> error_at(JsonPos pos, std::string_view message) {
        return fail(std::string(message) + " at line " + std::to_string(pos.line) + " column " +
                    std::to_string(pos.column));
    }
    std::unexpected<std::string> error_here(std::string_view message) const { return error_at(here(), message); }
    std::unexpected<std::string> error_last(std::string_view message) const { return error_at(last(), message); }

    bool at_end() const { return i_ >= s_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

    void skip_space() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    Result<JsonNode> parse_value() {
        if (at_end()) return error_last("EOF while parsing a value");
        JsonNode node;
        node.begin = here();
        switch (peek()) {
            case 'n': TRY(parse_word("null")); node.kind = Kind::Null; break;
            case 't': TRY(parse_word("true")); node.kind = Kind::Boolean; node.boolean = true; break;
            case 'f': TRY(parse_word("false")); node.kind = Kind::Boolean; node.boolean = false; break;
            case '"':
                node.kind = Kind::String;
                node.text = TRY(parse_string());
                break;
            case '[': TRY(parse_array(node)); break;
            case '{': TRY(parse_object(node)); break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    TRY(parse_number(node));
                    break;
                }
                return error_here("expected value");
        }
        node.end = last();
        return node;
    }

    Status parse_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) return error_last("EOF while parsing a value");
            if (s_[i_] != c) return error_here("expected ident");
            ++i_;
        }
        return {};
    }

    Status enter() {
        if (++depth_ > MAX_JSON_DEPTH) return error_here("recursion limit exceeded");
        ++i_;
        return {};
    }

    Status parse_array(JsonNode& node) {
        node.kind = Kind::Array;
        TRY(enter());
        skip_space();
        if (at_end()) return error_last("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            node.items.push_back(TRY(parse_value()));
            skip_space();
            if (at_end()) return error_last("EOF while parsing a list");
            if (peek() == ']') break;
            if (peek() != ',') return error_here("expected `,` or `]`");
            ++i_;
            skip_space();
            if (at_end()) return error_last("EOF while parsing a value");
            if (peek() == ']') return error_here("trailing comma");
        }
        ++i_;
        --depth_;
        return {};
    }

    Status parse_object(JsonNode& node) {
        node.kind = Kind::Object;
        TRY(enter());
        skip_space();
        if (at_end()) return error_last("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            if (peek() != '"') return error_here("key must be a string");
            JsonMember member;
            member.key = TRY(parse_string());
            member.key_end = last();
            skip_space();
            if (at_end()) return error_last("EOF while parsing an object");
            if (peek() != ':') return error_here("expected `:`");
            ++i_;
            skip_space();
            member.value = TRY(parse_value());
            node.members.push_back(std::move(member));
            skip_space();
            if (at_end()) return error_last("EOF while parsing an object");
            if (peek() == '}') break;
            if (peek() != ',') return error_here("expected `,` or `}`");
            ++i_;
            skip_space();
            if (at_end()) return error_last("EOF while parsing a value");
            if (peek() == '}') return error_here("trailing comma");
        }
        ++i_;
        --depth_;
        return {};
    }

    static int hex_digit(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Result<std::uint32_t> parse_hex4() {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return error_last("EOF while parsing a string");
            int digit = hex_digit(peek());
            if (digit < 0) return error_here("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++i_;
        }
        return value;
    }

    Result<std::string> parse_string() {
        ++i_;  // the opening quotation mark
        std::string out;
        for (;;) {
            if (at_end()) return error_last("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                auto point = decode_utf8(s_, i_);
                if (!point || point->length < 2) return error_here("invalid unicode code point");
                out.append(s_.substr(i_, point->length));
                i_ += point->length;
                continue;
            }
            ++i_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) return error_last("EOF while parsing a string");
            char e = s_[i_];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    ++i_;
                    std::uint32_t cp = TRY(parse_hex4());
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return error_last("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        for (char expected : {'\\', 'u'}) {
                            if (at_end()) return error_last("EOF while parsing a string");
                            if (s_[i_] != expected) return error_here("unexpected end of hex escape");
                            ++i_;
                        }
                        std::uint32_t low = TRY(parse_hex4());
                        if (low < 0xDC00 || low > 0xDFFF) return error_last("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    continue;
                }
                default: return error_here("invalid escape");
            }
            ++i_;
        }
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    Status parse_number(JsonNode& node) {
        std::size_t start = i_;
        bool negative = peek() == '-';
        if (negative) ++i_;
        if (at_end()) return error_last("EOF while parsing a value");
        if (peek() == '0') {
            ++i_;
            if (!at_end() && is_digit(peek())) return error_here("invalid number");
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) ++i_;
        } else {
            return error_here("invalid number");
        }
        std::size_t integer_end = i_;
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            ++i_;
            if (at_end()) return error_last("EOF while parsing a value");
            if (!is_digit(peek())) return error_here("invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
            is_float = true;
        }
        bool negative_exponent = false;
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                negative_exponent = peek() == '-';
                ++i_;
            }
            if (at_end()) return error_last("EOF while parsing a value");
            if (!is_digit(peek())) return error_here("invalid number");
            while (!at_end() && is_digit(peek())) ++i_;
            is_float = true;
        }
        std::string_view token = s_.substr(start, i_ - start);
        if (!is_float) {
            std::string_view digits = s_.substr(negative ? start + 1 : start, integer_end - start - negative);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
                if (!negative) {
                    node.kind = Kind::Unsigned;
                    node.unsigned_value = value;
                    return {};
                }
                constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
                if (value != 0 && value <= limit) {
                    node.kind = Kind::Negative;
                    node.negative_value = value == limit ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(value);
                    return {};
                }
            }
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // Too small to hold is zero; too large is refused.
            if (!negative_exponent || !is_float) return error_last("number out of range");
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(value)) {
            return error_last("number out of range");
        }
        node.kind = Kind::Float;
        node.float_value = value;
        return {};
    }
};

Result<JsonNode> node_from_value(const nlohmann::json& value, int depth) {
    JsonNode node;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: node.kind = Kind::Null; break;
        case nlohmann::json::value_t::boolean:
            node.kind = Kind::Boolean;
            node.boolean = value.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            node.kind = Kind::Unsigned;
            node.unsigned_value = value.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if (v >= 0) {
                node.kind = Kind::Unsigned;
                node.unsigned_value = static_cast<std::uint64_t>(v);
            } else {
                node.kind = Kind::Negative;
                node.negative_value = v;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            node.kind = Kind::Float;
            node.float_value = value.get<double>();
            break;
        case nlohmann::json::value_t::string:
            node.kind = Kind::String;
            node.text = value.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::binary:
            node.kind = Kind::Array;
            for (std::uint8_t byte : value.get_binary()) {
                JsonNode item;
                item.kind = Kind::Unsigned;
                item.unsigned_value = byte;
                node.items.push_back(std::move(item));
            }
            break;
        case nlohmann::json::value_t::array:
            if (depth >= MAX_JSON_DEPTH) return fail("recursion limit exceeded");
            node.kind = Kind::Array;
            node.items.reserve(value.size());
            for (const auto& item : value) node.items.push_back(TRY(node_from_value(item, depth + 1)));
            break;
        case nlohmann::json::value_t::object:
            if (depth >= MAX_JSON_DEPTH) return fail("recursion limit exceeded");
            node.kind = Kind::Object;
            for (const auto& [key, item] : value.items())
                node.members.push_back(JsonMember{key, {}, TRY(node_from_value(item, depth + 1))});
            break;
    }
    return node;
}

}  // namespace

Result<JsonNode> parse_json_node(std::string_view text) { return Parser(text).parse_document(); }

Result<JsonNode> json_node_from_value(const nlohmann::json& value) { return node_from_value(value, 0); }

nlohmann::json json_value_from_node(const JsonNode& node) {
    switch (node.kind) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return node.boolean;
        case Kind::Unsigned: return node.unsigned_value;
        case Kind::Negative: return node.negative_value;
        case Kind::Float: return node.float_value;
        case Kind::String: return node.text;
        case Kind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const JsonNode& item : node.items) array.push_back(json_value_from_node(item));
            return array;
        }
        case Kind::Object: {
            nlohmann::json object = nlohmann::json::object();
            for (const JsonMember& member : node.members) object[member.key] = json_value_from_node(member.value);
            return object;
        }
    }
    return nullptr;
}

Result<nlohmann::json> parse_json_value(std::string_view text) {
    return json_value_from_node(TRY(parse_json_node(text)));
}

std::unexpected<std::string> json_error(const JsonSource& source, JsonPos pos, std::string message) {
    if (source.from_text)
        message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return fail(std::move(message));
}

std::string json_unexpected(const JsonNode& node) {
    switch (node.kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value) + "`";
        case Kind::Negative: return "integer `" + std::to_string(node.negative_value) + "`";
        case Kind::Float: return "floating point `" + float_text(node.float_value) + "`";
        case Kind::String: return "string " + to_json_text(nlohmann::json(node.text));
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

std::unexpected<std::string> json_invalid_type(const JsonSource& source, const JsonNode& node,
                                               std::string_view expected) {
    return json_error(source, node.end, "invalid type: " + json_unexpected(node) + ", expected " + std::string(expected));
}

Status read_json(const JsonNode& node, std::string& out, const JsonSource& source) {
    if (node.kind != Kind::String) return json_invalid_type(source, node, "a string");
    out = node.text;
    return {};
}

Status read_json(const JsonNode& node, bool& out, const JsonSource& source) {
    if (node.kind != Kind::Boolean) return json_invalid_type(source, node, "a boolean");
    out = node.boolean;
    return {};
}

namespace {

template <class T>
Status read_unsigned(const JsonNode& node, T& out, const JsonSource& source, std::string_view name) {
    if (node.kind == Kind::Unsigned) {
        if (node.unsigned_value > std::numeric_limits<T>::max())
            return json_error(source, node.end,
                              "invalid value: " + json_unexpected(node) + ", expected " + std::string(name));
        out = static_cast<T>(node.unsigned_value);
        return {};
    }
    if (node.kind == Kind::Negative)
        return json_error(source, node.end, "invalid value: " + json_unexpected(node) + ", expected " + std::string(name));
    return json_invalid_type(source, node, name);
}

}  // namespace

Status read_json(const JsonNode& node, std::uint8_t& out, const JsonSource& source) {
    return read_unsigned(node, out, source, "u8");
}
Status read_json(const JsonNode& node, std::uint16_t& out, const JsonSource& source) {
    return read_unsigned(node, out, source, "u16");
}
Status read_json(const JsonNode& node, std::uint32_t& out, const JsonSource& source) {
    return read_unsigned(node, out, source, "u32");
}
Status read_json(const JsonNode& node, std::uint64_t& out, const JsonSource& source) {
    return read_unsigned(node, out, source, "u64");
}

Status read_json(const JsonNode& node, std::int64_t& out, const JsonSource& source) {
    if (node.kind == Kind::Negative) {
        out = node.negative_value;
        return {};
    }
    if (node.kind == Kind::Unsigned) {
        if (node.unsigned_value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return json_error(source, node.end, "invalid value: " + json_unexpected(node) + ", expected i64");
        out = static_cast<std::int64_t>(node.unsigned_value);
        return {};
    }
    return json_invalid_type(source, node, "i64");
}

Status read_json(const JsonNode& node, double& out, const JsonSource& source) {
    switch (node.kind) {
        case Kind::Unsigned: out = static_cast<double>(node.unsigned_value); return {};
        case Kind::Negative: out = static_cast<double>(node.negative_value); return {};
        case Kind::Float: out = node.float_value; return {};
        default: return json_invalid_type(source, node, "f64");
    }
}

std::string to_json_text(const nlohmann::json& value) { return write_text(value, 0); }

std::string to_json_text(const nlohmann::ordered_json& value) { return write_text(value, 0); }

std::string to_json_text(const nlohmann::json& value, std::size_t capacity) {
    return write_text(value, 0, capacity);
}

std::string to_pretty_json_text(const nlohmann::ordered_json& value) { return write_text(value, 2); }

nlohmann::json json_float(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

nlohmann::json json_float(std::optional<double> value) {
    if (!value) return nullptr;
    return json_float(*value);
}

}  // namespace model
