/*
 * Reads named arguments from a command body as typed values. lookup refuses raw bodies and bodies
 * that are not objects, so any command that asks for an argument fails on them. Each typed reader
 * then checks the JSON kind, and integers also go through a range check in integer_in. Every
 * failure passes through fault, which prefixes the key and the command name.
 */
#include "lib/arguments.hpp"

#include "model/json.hpp"

#include <limits>

namespace lib {

namespace {

using nlohmann::json;

// Produces text such as: invalid type: string "x", expected a boolean.
std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

// An integer written without fraction or exponent in [low, high]; expected names the type.
Result<std::int64_t> integer_in(const json& value, std::int64_t low, std::int64_t high,
                                std::string_view expected) {
    // nlohmann stores non-negative parsed integers as unsigned, so only the upper bound is tested
    // here. Both callers pass a low of 0 or less, and that also makes the cast of high valid. For
    // example, 70000 read as a port fails with: invalid value: integer `70000`, expected u16.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high))
            return fail("invalid value: integer `" + std::to_string(number) + "`, expected " +
                        std::string(expected));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < low || number > high)
            return fail("invalid value: integer `" + std::to_string(number) + "`, expected " +
                        std::string(expected));
        return number;
    }
    // Floating values such as 1.0 or 1e3 are neither integer kind, so they fail as a type mismatch
    // rather than a range error.
    return fail(invalid_type(value, expected));
}

}  // namespace

// Scalars are described through the model's JSON document conversion. If that conversion fails,
// the generic word "value" is used.
std::string describe_json(const json& value) {
    // Containers are named by their kind alone, so a deep one needs no conversion.
    if (value.is_array()) return "sequence";
    if (value.is_object()) return "map";
    auto document = model::json_document_from_value(value);
    return document ? model::json_unexpected(document->root()) : "value";
}

// Example: invalid argument `port` of command `add_peer`: missing field `port`.
std::string Arguments::fault(std::string_view key, std::string_view reason) const {
    return "invalid argument `" + std::string(key) + "` of command `" + std::string(command_) +
           "`: " + std::string(reason);
}

Result<const json*> Arguments::lookup(std::string_view key, bool optional) const {
    if (std::holds_alternative<RawBody>(body_))
        return fail(fault(key, "invalid type: raw bytes, expected a JSON object of arguments"));
    const auto& object = std::get<json>(body_);
    if (!object.is_object())
        return fail(fault(key, invalid_type(object, "a JSON object of arguments")));
    auto found = object.find(key);
    // Only in optional mode does an explicit null count as absent. Otherwise a null is returned
    // and then fails the caller's type check.
    if (found == object.end() || (optional && found->is_null())) {
        if (optional) return nullptr;
        return fail(fault(key, "missing field `" + std::string(key) + "`"));
    }
    // The pointer points into body_ and stays valid only as long as the body does.
    return &*found;
}

Result<std::string> Arguments::text(std::string_view key) const {
    const json* value = TRY(lookup(key));
    if (!value->is_string()) return fail(fault(key, invalid_type(*value, "a string")));
    return value->get<std::string>();
}

Result<std::optional<std::int64_t>> Arguments::optional_int64(std::string_view key) const {
    const json* value = TRY(lookup(key, true));
    if (!value) return std::optional<std::int64_t>{};
    // Unsigned values above the i64 maximum fail the range check.
    auto number = integer_in(*value, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "i64");
    if (!number) return fail(fault(key, number.error()));
    return std::optional<std::int64_t>{*number};
}

Result<std::vector<std::string>> Arguments::texts(std::string_view key) const {
    const json* value = TRY(lookup(key));
    if (!value->is_array()) return fail(fault(key, invalid_type(*value, "a sequence of strings")));
    std::vector<std::string> items;
    items.reserve(value->size());
    for (const auto& element : *value) {
        // The first element that is not a string fails the whole argument, and no partial list is
        // returned.
        if (!element.is_string()) return fail(fault(key, invalid_type(element, "a string")));
        items.push_back(element.get<std::string>());
    }
    return items;
}

Result<bool> Arguments::boolean(std::string_view key) const {
    const json* value = TRY(lookup(key));
    if (!value->is_boolean()) return fail(fault(key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::uint16_t> Arguments::port(std::string_view key) const {
    const json* value = TRY(lookup(key));
    // 0 passes decoding here; the narrowing cast below cannot lose bits because the value is
    // already in range.
    auto number = integer_in(*value, 0, 65535, "u16");
    if (!number) return fail(fault(key, number.error()));
    return static_cast<std::uint16_t>(*number);
}

}  // namespace lib
