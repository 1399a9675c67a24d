// Argument decoding: accepted forms per type, and faults that name key, command and reason.
#include <gtest/gtest.h>

#include "lib/arguments.hpp"

namespace {

using nlohmann::json;

// For a failing case, want holds only the reason; the test puts the key and command name in front
// of it.
struct DecodeCase {
    const char* body;
    const char* key;
    const char* kind;          // text, int64, texts, boolean, port
    const char* want;          // decoded value as JSON text, or the fault's reason
    bool ok;
};

// Each result becomes one string, either the decoded value as JSON text or the error text, so a
// single comparison checks both outcomes.
std::string decode(const lib::Arguments& args, const DecodeCase& c) {
    auto show = [](auto result) -> std::string {
        if (!result) return result.error();
        return json(*result).dump();
    };
    std::string kind = c.kind;
    if (kind == "text") return show(args.text(c.key));
    if (kind == "texts") return show(args.texts(c.key));
    if (kind == "boolean") return show(args.boolean(c.key));
    if (kind == "port") return show(args.port(c.key));
    // The int64 argument is optional: a missing key or a null both decode to an empty value, shown
    // as "none".
    auto number = args.optional_int64(c.key);
    if (!number) return number.error();
    return *number ? std::to_string(**number) : "none";
}

TEST(ArgumentDecoding, AcceptsTheListedFormsAndNamesKeyCommandAndReason) {
    // Key names are case-sensitive and extra keys are ignored. The int64 range ends exactly at the
    // i64 limits. 1e3 is refused as a floating point value even though it is whole, and is shown
    // as 1000.0.
    const DecodeCase cases[] = {
        {R"({"peerId":""})", "peerId", "text", R"("")", true},
        {R"({"peerId":"a","x":1})", "peerId", "text", R"("a")", true},
        {R"({"PeerId":"a"})", "peerId", "text", "missing field `peerId`", false},
        {R"({"peerId":null})", "peerId", "text", "invalid type: null, expected a string", false},
        {R"({"peerId":5})", "peerId", "text", "invalid type: integer `5`, expected a string", false},
        {R"({})", "before", "int64", "none", true},
        {R"({"before":null})", "before", "int64", "none", true},
        {R"({"before":-9223372036854775808})", "before", "int64", "-9223372036854775808", true},
        {R"({"before":9223372036854775807})", "before", "int64", "9223372036854775807", true},
        {R"({"before":9223372036854775808})", "before", "int64",
         "invalid value: integer `9223372036854775808`, expected i64", false},
        {R"({"before":1.5})", "before", "int64", "invalid type: floating point `1.5`, expected i64", false},
        {R"({"before":1e3})", "before", "int64", "invalid type: floating point `1000.0`, expected i64", false},
        {R"({"before":"10"})", "before", "int64", "invalid type: string \"10\", expected i64", false},
        {R"({"paths":[]})", "paths", "texts", "[]", true},
        {R"({"paths":["a","b"]})", "paths", "texts", R"(["a","b"])", true},
        {R"({"paths":["a",1]})", "paths", "texts", "invalid type: integer `1`, expected a string", false},
        {R"({"paths":"a"})", "paths", "texts", "invalid type: string \"a\", expected a sequence of strings", false},
        {R"({"enabled":false})", "enabled", "boolean", "false", true},
        {R"({"enabled":"true"})", "enabled", "boolean", "invalid type: string \"true\", expected a boolean", false},
        {R"({"port":0})", "port", "port", "0", true},
        {R"({"port":65535})", "port", "port", "65535", true},
        {R"({"port":70000})", "port", "port", "invalid value: integer `70000`, expected u16", false},
        {R"({"port":-1})", "port", "port", "invalid value: integer `-1`, expected u16", false},
        {R"({"port":8080.5})", "port", "port", "invalid type: floating point `8080.5`, expected u16", false},
        {R"([1])", "port", "port", "invalid type: sequence, expected a JSON object of arguments", false},
    };
    for (const auto& c : cases) {
        lib::CommandBody body = json::parse(c.body);
        lib::Arguments args("cmd_x", body);
        std::string want = c.want;
        // For example, {"peerId":null} is expected to give "invalid argument `peerId` of command
        // `cmd_x`: invalid type: null, expected a string".
        if (!c.ok) want = std::string("invalid argument `") + c.key + "` of command `cmd_x`: " + c.want;
        EXPECT_EQ(decode(args, c), want) << c.body << " " << c.key;
    }
}

TEST(ArgumentDecoding, RawBytesFailEveryNamedArgumentTheOptionalOneIncluded) {
    // The raw bytes spell {} but are never parsed as JSON, so even the optional argument fails
    // instead of decoding to none.
    lib::CommandBody body = lib::RawBody{{'{', '}'}};
    lib::Arguments args("list_messages", body);
    EXPECT_EQ(args.optional_int64("before").error(),
              "invalid argument `before` of command `list_messages`: invalid type: raw bytes, "
              "expected a JSON object of arguments");
    EXPECT_FALSE(args.text("peerId"));
}

}  // namespace
