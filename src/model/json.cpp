/*
 * Writes nlohmann values as JSON text with its own number and string layout, and reads JSON text
 * strictly into a tape: the text kept whole, plus one slot per value in document order holding the
 * value's offset, its kind and how many values nest inside it. parse_tape runs the Parser twice,
 * first to check the text and count its values, then to fill the reserved slots. JsonNode answers
 * from that tape lazily, parsing a string or number again at its slot's offset on each read and
 * finding a container's contents through tape_->after. Error texts name a line and column, and
 * json_error adds them only for documents read from text. The read_json and write_json overloads
 * map nodes and values to C++ scalars with range checks.
 */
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
    // Without a precision, to_chars gives the shortest scientific form that reads back exactly,
    // such as "1.234e-03" or "-1.5e+02"; the code below splits off the sign, keeps the mantissa
    // digits without the point, reads the exponent, and lays the digits out again.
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
    // Example: 1500.0 comes as "1.5e+03", so digits is "15", exponent is 3 and point is 4.
    const int point = exponent + 1;  // digits before the decimal point
    // Whole numbers of up to 16 digits keep their zeros and gain ".0": for 1500.0, "15" + "00" +
    // ".0" gives "1500.0"; zero comes as "0e+00" and becomes "0.0".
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
    // The escape loop reads the text that utf8_display_text returns, not the raw bytes.
    const std::string text = utf8_display_text(raw);
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // Five control characters have short escapes; 0x7F is not escaped at all.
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
    // Starts a new line indented to `depth` levels; it is called only when indent is nonzero, so
    // the compact form holds no white space at all.
    auto line = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        // A discarded value is written as null too.
        case nlohmann::json::value_t::discarded: out += "null"; return;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); return;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); return;
        case nlohmann::json::value_t::number_float: {
            double number = value.template get<double>();
            // NaN and the infinities have no JSON form and are written as null.
            out += std::isfinite(number) ? float_text(number) : "null";
            return;
        }
        case nlohmann::json::value_t::string: write_string(out, value.template get_ref<const std::string&>()); return;
        // Binary values become an array of byte numbers, e.g. the bytes 0x01 0xFF as [1,255].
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
            // Empty arrays and objects stay "[]" and "{}" in the pretty form too, with no line
            // break inside.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                // In the pretty form each item starts a new line one level deeper, and the closing
                // bracket goes back to this value's level after the last item.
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
            // Members come in the container's own order: ascending byte order of keys for
            // nlohmann::json, whose objects are sorted maps, and insertion order for ordered_json.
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

using detail::JsonSlot;
using detail::JsonTape;

// The four white-space characters JSON allows, the same set that skip_space passes over.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A parsed number: kind says which of the three value fields holds it, and the other two stay
// zero.
struct Number {
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0;
};

// The strict reader. Checking a text fills `slots` (when given) with one slot per value;
// the same routines decode one string or number of a checked text from its offset.
class Parser {
public:
    // The checking form; with slots null it only checks and counts values, as in the first pass of
    // parse_tape.
    Parser(std::string_view text, std::vector<JsonSlot>* slots) : s_(text), slots_(slots) {}
    // The decoding form: starts at offset `at` of a text that has already been checked, to read
    // the single string or number found there again.
    Parser(std::string_view text, std::size_t at) : s_(text), i_(at) {}

    Status parse_document() {
        skip_space();
        TRY(parse_value());
        skip_space();
        if (i_ < s_.size()) return error_here("trailing characters");
        return {};
    }

    // The number of values seen.
    std::size_t values() const { return count_; }
    // The offset of the first character not yet consumed.
    std::size_t offset() const { return i_; }

    // Called with i_ on the opening quotation mark, it leaves i_ past the closing one; with `out`
    // null it only checks, otherwise it appends the decoded bytes.
    Status parse_string(std::string* out) {
        ++i_;  // the opening quotation mark
        for (;;) {
            if (at_end()) return error_last("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                ++i_;
                return {};
            }
            // Raw control bytes, newline and tab included, must come escaped inside a string.
            if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                auto point = decode_utf8(s_, i_);
                // A byte from 0x80 up must start a UTF-8 sequence that decode_utf8 accepts as at
                // least two bytes long; the sequence is copied to `out` as it stands.
                if (!point || point->length < 2) return error_here("invalid unicode code point");
                if (out) out->append(s_.substr(i_, point->length));
                i_ += point->length;
                continue;
            }
            ++i_;
            if (c != '\\') {
                if (out) *out += static_cast<char>(c);
                continue;
            }
            if (at_end()) return error_last("EOF while parsing a string");
            char decoded = 0;
            switch (s_[i_]) {
                case '"': decoded = '"'; break;
                case '\\': decoded = '\\'; break;
                case '/': decoded = '/'; break;
                case 'b': decoded = '\b'; break;
                case 'f': decoded = '\f'; break;
                case 'n': decoded = '\n'; break;
                case 'r': decoded = '\r'; break;
                case 't': decoded = '\t'; break;
                case 'u': {
                    ++i_;
                    std::uint32_t cp = TRY(parse_hex4());
                    // A trailing surrogate may only follow a leading one.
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
                    if (out) append_utf8(*out, static_cast<char32_t>(cp));
                    // parse_hex4 has already moved past the four digits, so this skips the step
                    // over the escape letter below.
                    continue;
                }
                default: return error_here("invalid escape");
            }
            if (out) *out += decoded;
            ++i_;
        }
    }

    // Reads the JSON number grammar from i_: an optional minus, a lone 0 or digits not starting
    // with 0, then an optional fraction and an optional exponent, each with at least one digit, so
    // "01", "1." and "1e" are refused.
    Result<Number> parse_number() {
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
        Number number;
        // Plain integers try uint64 first.
        if (!is_float) {
            // The digits without the minus: for "-42", start 0 and integer_end 3 give the two
            // characters "42".
            std::string_view digits = s_.substr(negative ? start + 1 : start, integer_end - start - negative);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
                if (!negative) {
                    number.kind = Kind::Unsigned;
                    number.unsigned_value = value;
                    return number;
                }
                // limit is 2^63, the magnitude of INT64_MIN, which cannot be made by negating an
                // int64 and so is set directly.
                constexpr std::uint64_t limit = std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1;
                // "-0" and integers past the uint64 or int64 ranges fall through and are read as
                // floats: "-0" becomes the float -0.0, and "18446744073709551616" becomes a float
                // near 1.8e19.
                if (value != 0 && value <= limit) {
                    number.kind = Kind::Negative;
                    number.negative_value = value == limit ? std::numeric_limits<std::int64_t>::min()
                                                           : -static_cast<std::int64_t>(value);
                    return number;
                }
            }
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
        // An out-of-range report is taken as zero with the text's sign only for a text with a
        // negative exponent, so "1e-400" reads as 0.0 while "1e400" fails.
        if (ec == std::errc::result_out_of_range) {
            // Too small to hold is zero; too large is refused.
            if (!negative_exponent || !is_float) return error_last("number out of range");
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(value)) {
            return error_last("number out of range");
        }
        number.kind = Kind::Float;
        number.float_value = value;
        return number;
    }

private:
    std::string_view s_;
    // Null in the counting pass; in the filling pass one slot per value is appended.
    std::vector<JsonSlot>* slots_ = nullptr;
    // Values opened so far, which is also the index the next slot gets.
    std::size_t count_ = 0;
    std::size_t i_ = 0;
    // line_ and line_start_ (the offset where the current line starts) serve only the error
    // positions.
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    // Nesting of the open arrays and objects, checked against MAX_JSON_DEPTH.
    int depth_ = 0;

    // The position of the character at index i_ (not yet consumed).
    JsonPos here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_ + 1)}; }
    // The position of the last consumed character.
    JsonPos last() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

    // Every error text ends in " at line L column C", with lines and columns counted from 1.
    static std::unexpected<std::string> error_at(JsonPos pos, std::string_view message) {
        return fail(std::string(message) + " at line " + std::to_string(pos.line) + " column " +
                    std::to_string(pos.column));
    }
    std::unexpected<std::string> error_here(std::string_view message) const { return error_at(here(), message); }
    std::unexpected<std::string> error_last(std::string_view message) const { return error_at(last(), message); }

    bool at_end() const { return i_ >= s_.size(); }
    // Callers check at_end first.
    unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // The only place a newline is consumed, since strings refuse raw control bytes, so line_ and
    // line_start_ stay exact.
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

    // A slot for the value that starts here; its kind and extent are set by finish().
    std::size_t open_slot() {
        // Slots are opened in document order, a container before its contents, so a value's slot
        // index is the number of values before it, and both passes give the same indexes; info
        // stays 0 until finish.
        if (slots_) slots_->push_back({static_cast<std::uint32_t>(i_), 0});
        return count_++;
    }
    // Packs the kind into the low JSON_KIND_BITS bits and, above them, the number of values opened
    // since this one, keys included: for [1,{"a":2}] the array's slot counts 4 (1, the object, the
    // key "a" and 2) and the object's slot counts 2.
    void finish(std::size_t index, Kind kind) {
        if (slots_)
            (*slots_)[index].info =
                static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(count_ - index - 1) << detail::JSON_KIND_BITS;
    }

    // Chooses the value's form by its first character; the slot is opened before parsing, so it
    // comes before the value's contents.
    Status parse_value() {
        if (at_end()) return error_last("EOF while parsing a value");
        std::size_t index = open_slot();
        Kind kind = Kind::Null;
        switch (peek()) {
            case 'n': TRY(parse_word("null")); break;
            case 't': TRY(parse_word("true")); kind = Kind::Boolean; break;
            case 'f': TRY(parse_word("false")); kind = Kind::Boolean; break;
            case '"': TRY(parse_string(nullptr)); kind = Kind::String; break;
            case '[': TRY(parse_array()); kind = Kind::Array; break;
            case '{': TRY(parse_object()); kind = Kind::Object; break;
            default:
                if (peek() == '-' || is_digit(peek())) {
                    // Only the kind is kept; the value itself is read again from the slot's offset
                    // when asked for.
                    kind = TRY(parse_number()).kind;
                    break;
                }
                return error_here("expected value");
        }
        finish(index, kind);
        return {};
    }

    // "nul" at the end of the text fails as EOF, and "nulx" fails as expected ident.
    Status parse_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) return error_last("EOF while parsing a value");
            if (s_[i_] != c) return error_here("expected ident");
            ++i_;
        }
        return {};
    }

    Status enter() {
        // Refused before the bracket is consumed; depth_ goes back down at each closing bracket,
        // and after an error the parser is dropped, so nothing needs unwinding.
        if (++depth_ > MAX_JSON_DEPTH) return error_here("recursion limit exceeded");
        ++i_;
        return {};
    }

    Status parse_array() {
        TRY(enter());
        skip_space();
        if (at_end()) return error_last("EOF while parsing a list");
        // "[]" closes at once.
        if (peek() == ']') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            TRY(parse_value());
            skip_space();
            if (at_end()) return error_last("EOF while parsing a list");
            if (peek() == ']') break;
            // "[1 2]" fails at the 2 with "expected `,` or `]`", and "[1,]" fails with "trailing
            // comma".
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

    Status parse_object() {
        TRY(enter());
        skip_space();
        if (at_end()) return error_last("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            --depth_;
            return {};
        }
        for (;;) {
            // Keys must be strings; each key gets a slot of its own just before its value's slot,
            // so an object's direct slots alternate key, value.
            if (peek() != '"') return error_here("key must be a string");
            std::size_t key = open_slot();
            TRY(parse_string(nullptr));
            finish(key, Kind::String);
            skip_space();
            if (at_end()) return error_last("EOF while parsing an object");
            if (peek() != ':') return error_here("expected `:`");
            ++i_;
            skip_space();
            TRY(parse_value());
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

    // Exactly four hex digits of either case: "00E9" gives 0xE9.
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
};

// Arrays and objects nested deeper than the reader takes.
bool too_deep(const nlohmann::json& value, int depth) {
    // Mirrors the reader's limit: the reader refuses a container whose nesting level passes
    // MAX_JSON_DEPTH, counting the outermost as 1, while here the outermost is depth 0, so the
    // same values are refused on both sides.
    if (!value.is_array() && !value.is_object()) return false;
    if (depth >= MAX_JSON_DEPTH) return true;
    // Scalars never count, however deep they sit.
    return std::ranges::any_of(value, [&](const nlohmann::json& item) { return too_deep(item, depth + 1); });
}

Result<JsonDocument> parse_tape(std::unique_ptr<JsonTape> tape) {
    if (tape->text.size() >= MAX_JSON_TEXT_SIZE) return fail("JSON text too long");
    // The first pass checks and counts, the second fills the slots without growing them.
    Parser counter(tape->text, nullptr);
    TRY(counter.parse_document());
    // The exact count, so the filling pass never reallocates the vector.
    tape->slots.reserve(counter.values());
    TRY(Parser(tape->text, &tape->slots).parse_document());
    // The document takes the tape that its nodes point into.
    return JsonDocument(std::move(tape));
}

}  // namespace

Result<JsonDocument> parse_json_document(std::string text, JsonSource source) {
    auto tape = std::make_unique<JsonTape>();
    tape->text = std::move(text);
    // from_text decides whether the error texts of this document's nodes carry a line and column;
    // see json_error.
    tape->from_text = source == JsonSource::Text;
    return parse_tape(std::move(tape));
}

Result<JsonDocument> json_document_from_value(const nlohmann::json& value) {
    // A value nested past the reader's limit fails before any text is written.
    if (too_deep(value, 0)) return fail("recursion limit exceeded");
    auto tape = std::make_unique<JsonTape>();
    // The value is written as compact text and read back, so it is served by the same tape and
    // JsonNode code as a parsed text; from_text false keeps positions in that generated text out
    // of error messages.
    tape->text = to_json_text(value);
    tape->from_text = false;
    return parse_tape(std::move(tape));
}

JsonNode::Kind JsonNode::kind() const {
    // A node without a tape, such as a default JsonNode, is Null.
    if (!tape_) return Kind::Null;
    return static_cast<Kind>(tape_->slots[index_].info & ((1u << detail::JSON_KIND_BITS) - 1));
}

// True only for the word true, recognized by its first character.
bool JsonNode::boolean() const { return kind() == Kind::Boolean && tape_->text[tape_->slots[index_].at] == 't'; }

namespace {

// Numbers are not cached: each read parses the number again from its offset.
Number number_of(const JsonTape& tape, std::uint32_t at) { return Parser(tape.text, at).parse_number().value_or(Number{}); }

}  // namespace

// Each number reader answers 0 for any other kind; read_json(double) does the conversions between
// kinds.
std::uint64_t JsonNode::unsigned_value() const {
    return kind() == Kind::Unsigned ? number_of(*tape_, tape_->slots[index_].at).unsigned_value : 0;
}

std::int64_t JsonNode::negative_value() const {
    return kind() == Kind::Negative ? number_of(*tape_, tape_->slots[index_].at).negative_value : 0;
}

double JsonNode::float_value() const {
    return kind() == Kind::Float ? number_of(*tape_, tape_->slots[index_].at).float_value : 0;
}

std::string_view JsonNode::text(std::string& buffer) const {
    if (kind() != Kind::String) return {};
    std::string_view all = tape_->text;
    std::size_t at = tape_->slots[index_].at;
    // The first quotation mark or backslash after the opening quote decides: a closing quote means
    // no escapes, and the string is returned as a view into the tape with no copy; a backslash
    // means the string is decoded into `buffer`. The view lasts as long as the tape or the buffer.
    std::size_t stop = all.find_first_of("\"\\", at + 1);
    if (all[stop] == '"') return all.substr(at + 1, stop - at - 1);
    buffer.clear();
    (void)Parser(all, at).parse_string(&buffer);
    return buffer;
}

std::string JsonNode::text() const {
    std::string buffer;
    std::string_view view = text(buffer);
    // When the view already points into buffer, the decoded text is there; otherwise it is copied
    // from the tape.
    if (view.data() != buffer.data()) buffer.assign(view);
    return buffer;
}

JsonItems JsonNode::items() const {
    if (kind() != Kind::Array) return {};
    // The slots after the node, up to tape_->after(index_), are its contents.
    return {tape_, index_ + 1, tape_->after(index_)};
}

JsonMembers JsonNode::members() const {
    if (kind() != Kind::Object) return {};
    return {tape_, index_ + 1, tape_->after(index_)};
}

// Every member is compared and the last match is kept, so with a duplicated key the last value
// wins, as it does in json_value_from_node; one buffer serves all the escaped keys.
std::optional<JsonNode> JsonNode::find(std::string_view key) const {
    std::optional<JsonNode> found;
    std::string buffer;
    for (const JsonMember& member : members())
        if (member.key.text(buffer) == key) found = member.value;
    return found;
}

std::optional<std::string> JsonNode::find_text(std::string_view key) const {
    auto value = find(key);
    // A missing key and a value of another kind both give nullopt.
    if (!value || value->kind() != Kind::String) return std::nullopt;
    return value->text();
}

// Only a present boolean true gives true; a missing key, null or the string "true" give false.
bool JsonNode::find_true(std::string_view key) const { return find(key).value_or(JsonNode{}).boolean(); }

// The offset of the value's last character: the end of the word for null, true and false; the last
// digit or closing quotation mark, found by parsing again; or the closing bracket.
std::size_t JsonNode::last_offset() const {
    if (!tape_) return 0;
    const std::string_view all = tape_->text;
    const std::size_t at = tape_->slots[index_].at;
    switch (kind()) {
        case Kind::Null: return at + 3;
        case Kind::Boolean: return boolean() ? at + 3 : at + 4;
        case Kind::Unsigned:
        case Kind::Negative:
        case Kind::Float: {
            Parser parser(all, at);
            (void)parser.parse_number();
            return parser.offset() - 1;
        }
        case Kind::String: {
            Parser parser(all, at);
            (void)parser.parse_string(nullptr);
            return parser.offset() - 1;
        }
        case Kind::Array:
        case Kind::Object: {
            // The closing bracket: the first character after the last member, or after the
            // opening bracket, that is not white space.
            std::size_t from = at + 1;
            const std::uint32_t after = tape_->after(index_);
            // The direct children are walked by jumping over each one's contents, and the last
            // child is the one whose contents end where the container's do. For "[1, 2 ]" that is
            // 2 at offset 4, so the search starts at 5 and stops at the bracket at 6.
            for (std::uint32_t child = index_ + 1; child < after; child = tape_->after(child))
                if (tape_->after(child) == after) from = JsonNode(tape_, child).last_offset() + 1;
            while (from < all.size() && is_space(all[from])) ++from;
            return from;
        }
    }
    return at;
}

JsonPos JsonNode::position(std::size_t offset) const {
    if (!tape_) return {};
    std::string_view before = std::string_view(tape_->text).substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    return {static_cast<std::uint32_t>(1 + std::ranges::count(before, '\n')),
            static_cast<std::uint32_t>(offset - line_start + 1)};
}

JsonPos JsonNode::begin() const { return position(tape_ ? tape_->slots[index_].at : 0); }

// The position of the last character, not of the one after it.
JsonPos JsonNode::end() const { return position(last_offset()); }

// Kinds survive the conversion: Unsigned becomes a uint64 value, Negative an int64 and Float a
// double.
nlohmann::json json_value_from_node(const JsonNode& node) {
    switch (node.kind()) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return node.boolean();
        case Kind::Unsigned: return node.unsigned_value();
        case Kind::Negative: return node.negative_value();
        case Kind::Float: return node.float_value();
        case Kind::String: return node.text();
        case Kind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const JsonNode& item : node.items()) array.push_back(json_value_from_node(item));
            return array;
        }
        case Kind::Object: {
            nlohmann::json object = nlohmann::json::object();
            // A later duplicate key overwrites the earlier one.
            for (const JsonMember& member : node.members()) object[member.key.text()] = json_value_from_node(member.value);
            return object;
        }
    }
    return nullptr;
}

Result<nlohmann::json> parse_json_value(std::string_view text) {
    // The text is copied into the tape and read with the same strict rules as any document.
    JsonDocument document = TRY(parse_json_document(std::string(text)));
    return json_value_from_node(document.root());
}

std::unexpected<std::string> json_error(const JsonNode& node, std::string message, JsonEdge edge) {
    if (node.from_text()) {
        // First points at the node's first character; the other edge points at its last.
        JsonPos pos = edge == JsonEdge::First ? node.begin() : node.end();
        message += " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    }
    return fail(std::move(message));
}

// Describes a node for error texts, e.g. "integer `300`" or "string "a\"b"", with a string quoted
// and escaped by write_string.
std::string json_unexpected(const JsonNode& node) {
    switch (node.kind()) {
        case Kind::Null: return "null";
        case Kind::Boolean: return node.boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_value()) + "`";
        case Kind::Negative: return "integer `" + std::to_string(node.negative_value()) + "`";
        // The float is shown through float_text, so 1.5 reads "floating point `1.5`".
        case Kind::Float: return "floating point `" + float_text(node.float_value()) + "`";
        case Kind::String: {
            std::string named = "string ";
            std::string buffer;
            write_string(named, node.text(buffer));
            return named;
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

std::unexpected<std::string> json_invalid_type(const JsonNode& node, std::string_view expected) {
    return json_error(node, "invalid type: " + json_unexpected(node) + ", expected " + std::string(expected));
}

Status read_json(const JsonNode& node, std::string& out) {
    if (node.kind() != Kind::String) return json_invalid_type(node, "a string");
    out = node.text();
    return {};
}

Status read_json(const JsonNode& node, bool& out) {
    if (node.kind() != Kind::Boolean) return json_invalid_type(node, "a boolean");
    out = node.boolean();
    return {};
}

namespace {

template <class T>
Status read_unsigned(const JsonNode& node, T& out, std::string_view name) {
    if (node.kind() == Kind::Unsigned) {
        std::uint64_t value = node.unsigned_value();
        if (value > std::numeric_limits<T>::max())
            return json_error(node, "invalid value: " + json_unexpected(node) + ", expected " + std::string(name));
        out = static_cast<T>(value);
        return {};
    }
    if (node.kind() == Kind::Negative)
        return json_error(node, "invalid value: " + json_unexpected(node) + ", expected " + std::string(name));
    return json_invalid_type(node, name);
}

}  // namespace

Status read_json(const JsonNode& node, std::uint8_t& out) { return read_unsigned(node, out, "u8"); }
Status read_json(const JsonNode& node, std::uint16_t& out) { return read_unsigned(node, out, "u16"); }
Status read_json(const JsonNode& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Status read_json(const JsonNode& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }

Status read_json(const JsonNode& node, std::int64_t& out) {
    // Accepts negative values, and unsigned values up to INT64_MAX, so 9223372036854775808 is
    // refused.
    if (node.kind() == Kind::Negative) {
        out = node.negative_value();
        return {};
    }
    if (node.kind() == Kind::Unsigned) {
        std::uint64_t value = node.unsigned_value();
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return json_error(node, "invalid value: " + json_unexpected(node) + ", expected i64");
        out = static_cast<std::int64_t>(value);
        return {};
    }
    return json_invalid_type(node, "i64");
}

Status read_json(const JsonNode& node, double& out) {
    switch (node.kind()) {
        // Every number kind is taken; integers beyond 2^53 may not convert exactly.
        case Kind::Unsigned: out = static_cast<double>(node.unsigned_value()); return {};
        case Kind::Negative: out = static_cast<double>(node.negative_value()); return {};
        case Kind::Float: out = node.float_value(); return {};
        default: return json_invalid_type(node, "f64");
    }
}

// The writers match the readers, with strings escaped as in write_value and non-finite doubles
// written as null.
void write_json(std::string& out, std::string_view value) { write_string(out, value); }
void write_json(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_json(std::string& out, std::uint8_t value) { out += std::to_string(value); }
void write_json(std::string& out, std::uint16_t value) { out += std::to_string(value); }
void write_json(std::string& out, std::uint32_t value) { out += std::to_string(value); }
void write_json(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void write_json(std::string& out, std::int64_t value) { out += std::to_string(value); }
void write_json(std::string& out, double value) { out += std::isfinite(value) ? float_text(value) : "null"; }

std::string to_json_text(const nlohmann::json& value) { return write_text(value, 0); }

std::string to_json_text(const nlohmann::ordered_json& value) { return write_text(value, 0); }

// For callers that know the rough final size, as snapshot_command does with its estimate.
std::string to_json_text(const nlohmann::json& value, std::size_t capacity) {
    return write_text(value, 0, capacity);
}

// Two spaces per level; ordered_json keeps its members in insertion order.
std::string to_pretty_json_text(const nlohmann::ordered_json& value) { return write_text(value, 2); }

nlohmann::json json_float(double value) {
    // Non-finite numbers already become null here, matching how write_value would write them.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

nlohmann::json json_float(std::optional<double> value) {
    // An absent value is null too.
    if (!value) return nullptr;
    return json_float(*value);
}

}  // namespace model
