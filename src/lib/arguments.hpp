#pragma once
// Decoding of command arguments, one by key from the call body, in the order the command
// asks for them. The first failure is the call's answer: it names the argument key, the
// command and the reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/dispatch.hpp"
#include "model/result.hpp"

namespace lib {

class Arguments {
public:
    Arguments(std::string_view command, const CommandBody& body) : command_(command), body_(body) {}

    // A string, the empty string included.
    Result<std::string> text(std::string_view key) const;
    // An integer in the signed 64-bit range without fraction or exponent; absent or null is none.
    Result<std::optional<std::int64_t>> optional_int64(std::string_view key) const;
    // An array whose elements are all strings; the empty array included.
    Result<std::vector<std::string>> texts(std::string_view key) const;
    // true or false.
    Result<bool> boolean(std::string_view key) const;
    // An integer from 0 to 65535 without fraction or exponent (0 is refused by the operations).
    Result<std::uint16_t> port(std::string_view key) const;

    // A record argument read by its own reader from the already parsed value.
    template <class T, class Reader>
    Result<T> record(std::string_view key, Reader&& reader) const {
        const nlohmann::json* value = TRY(lookup(key));
        auto decoded = reader(*value);
        if (!decoded) return fail(fault(key, decoded.error()));
        return std::move(decoded).value();
    }

private:
    // The value under key; a fault when the body has no such key (or no keys at all).
    // With optional set, a missing key or a null value gives nullptr instead.
    Result<const nlohmann::json*> lookup(std::string_view key, bool optional = false) const;
    std::string fault(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const CommandBody& body_;
};

// The serde-style description of what a JSON value is, used in type faults:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_json(const nlohmann::json& value);

}  // namespace lib
