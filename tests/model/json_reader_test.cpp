/*
 * Checks the JSON readers for settings, presence and identity records. Settings are read either as
 * an object with named fields or as an array of four or five values in declared order. Each
 * refusal carries an exact message; for text input the message ends with a 1-based line and the
 * column of the last character read, which is 0 for empty text. The same messages come without a
 * position when an already parsed value is read. A table-driven parameterized test covers most
 * settings cases, and single tests cover escapes, defaults, the nesting limit and identity bytes.
 */
#include <gtest/gtest.h>

#include "model/records.hpp"
#include "model/transfer.hpp"

namespace {

using model::Presence;
using model::Settings;

// One table row: the input text, and the exact expected error, or nullptr when the text must be
// accepted.
struct SettingsCase {
    const char* text;
    const char* error;  // nullptr: accepted
};

class SettingsReader : public testing::TestWithParam<SettingsCase> {};

// Accepted rows only need a value. Refused rows must fail with the error text matched exactly.
TEST_P(SettingsReader, AcceptsOrRefusesWithTheExactMessage) {
    auto [text, error] = GetParam();
    auto settings = model::read_settings(text);
    if (error == nullptr) {
        EXPECT_TRUE(settings.has_value()) << settings.error();
    } else {
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error(), error);
    }
}

// Port 0 is accepted here; only the save_settings command refuses it. Unknown keys, even repeated
// ones, are skipped, while a repeated known field is refused. Worked position: in
// {"displayName":"a"} the closing brace is character 19, where the missing port is reported. Ports
// must be integers in 0 to 65535: 24250.0 and 2e2 are refused as floating point, and 2e2 is
// reported as 200.0. A byte order mark, leading zeros, trailing commas and trailing text are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsReader,
    testing::Values(
        SettingsCase{R"({"displayName":"a","port":1})", nullptr},
        SettingsCase{R"({"displayName":"a","port":0})", nullptr},
        SettingsCase{R"( {"displayName":"a","port":1,"extra":[[{"x":null}]]} )" "\n\t\r", nullptr},
        SettingsCase{R"({"displayName":"a","port":1,"extra":1,"extra":2})", nullptr},
        SettingsCase{R"({"displayName":"a","presence":{"busy":null},"port":1})", nullptr},
        SettingsCase{R"(["a","busy","",24250])", nullptr},
        SettingsCase{R"(["a","busy","",24250,["eth0"]])", nullptr},
        SettingsCase{R"({"displayName":"a","displayName":"b","port":1})",
                     "duplicate field `displayName` at line 1 column 32"},
        SettingsCase{R"({"displayName":"a","port":1,"presence":"away","presence":"away"})",
                     "duplicate field `presence` at line 1 column 56"},
        SettingsCase{R"({"displayName":"a"})", "missing field `port` at line 1 column 19"},
        SettingsCase{"{\n  \"port\": 1\n}", "missing field `displayName` at line 3 column 1"},
        SettingsCase{R"(["a"])", "invalid length 3, expected struct Settings with 5 elements at line 1 column 5"},
        SettingsCase{R"(["a","online","x"])",
                     "invalid length 3, expected struct Settings with 5 elements at line 1 column 18"},
        SettingsCase{R"([])", "invalid length 0, expected struct Settings with 5 elements at line 1 column 2"},
        SettingsCase{R"(["a","online","",1,[],"x"])", "trailing characters at line 1 column 23"},
        SettingsCase{R"("a")", "invalid type: string \"a\", expected struct Settings at line 1 column 3"},
        SettingsCase{R"(null)", "invalid type: null, expected struct Settings at line 1 column 4"},
        SettingsCase{R"(12)", "invalid type: integer `12`, expected struct Settings at line 1 column 2"},
        SettingsCase{R"({"displayName":"a","port":65536})",
                     "invalid value: integer `65536`, expected u16 at line 1 column 31"},
        SettingsCase{R"({"displayName":"a","port":-1})",
                     "invalid value: integer `-1`, expected u16 at line 1 column 28"},
        SettingsCase{R"({"displayName":"a","port":24250.0})",
                     "invalid type: floating point `24250.0`, expected u16 at line 1 column 33"},
        SettingsCase{R"({"displayName":"a","port":2e2})",
                     "invalid type: floating point `200.0`, expected u16 at line 1 column 29"},
        SettingsCase{R"({"displayName":"a","port":"1"})",
                     "invalid type: string \"1\", expected u16 at line 1 column 29"},
        SettingsCase{R"({"displayName":null,"port":1})",
                     "invalid type: null, expected a string at line 1 column 19"},
        SettingsCase{R"({"displayName":"a","port":1,"presence":null})",
                     "invalid type: null, expected enum Presence at line 1 column 43"},
        SettingsCase{R"({"displayName":"a","port":1,"disabledInterfaces":null})",
                     "invalid type: null, expected a sequence at line 1 column 53"},
        SettingsCase{R"({"displayName":"a","port":1,"presence":"offline"})",
                     "unknown variant `offline`, expected one of `online`, `away`, `busy` at line 1 column 48"},
        SettingsCase{R"({"displayName":"a","port":1,"presence":"Online"})",
                     "unknown variant `Online`, expected one of `online`, `away`, `busy` at line 1 column 47"},
        SettingsCase{R"({"displayName":"a","port":1,"presence":{"busy":1}})",
                     "invalid type: integer `1`, expected unit variant at line 1 column 48"},
        SettingsCase{R"({"displayName":"a","port":1} x)", "trailing characters at line 1 column 30"},
        SettingsCase{R"({"displayName":"a","port":1}{})", "trailing characters at line 1 column 29"},
        SettingsCase{"\xEF\xBB\xBF{\"displayName\":\"a\",\"port\":1}", "expected value at line 1 column 1"},
        SettingsCase{R"({"displayName":"a","port":1,})", "trailing comma at line 1 column 29"},
        SettingsCase{R"({"displayName":"a","port":[1,]})", "trailing comma at line 1 column 30"},
        SettingsCase{"", "EOF while parsing a value at line 1 column 0"},
        SettingsCase{R"({"displayName":"a)", "EOF while parsing a string at line 1 column 17"},
        SettingsCase{R"({"displayName" "a"})", "expected `:` at line 1 column 16"},
        SettingsCase{R"({displayName:"a"})", "key must be a string at line 1 column 2"},
        SettingsCase{R"({"displayName":"a\q","port":1})", "invalid escape at line 1 column 19"},
        SettingsCase{R"({"displayName":"a","port":01})", "invalid number at line 1 column 28"},
        SettingsCase{R"({"displayName":"a","port":1e999})", "number out of range at line 1 column 31"},
        SettingsCase{"{\"displayName\":\"a\x01\",\"port\":1}",
                     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        SettingsCase{"{\"displayName\":\"\xC3\x28\",\"port\":1}", "invalid unicode code point at line 1 column 17"},
        SettingsCase{R"({"displayName":"\ud800","port":1})", "unexpected end of hex escape at line 1 column 23"},
        SettingsCase{R"({"displayName":tru})", "expected ident at line 1 column 19"}));

// Escapes are decoded in keys as well, so the escaped key still matches displayName. A surrogate
// pair decodes to one four-byte character, and \/ becomes a plain slash.
TEST(JsonReader, DecodesEscapesInKeysAndValues) {
    auto settings = model::read_settings(R"({"display\u004eame":"\u3053\ud83d\ude00\"\\\/\n","port":7})");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->display_name, "こ😀\"\\/\n");
    EXPECT_EQ(settings->port, 7);
}

// The four-element array leaves disabledInterfaces at its default. The port and address given
// equal their defaults, so the result equals a default Settings with only the name and presence
// set.
TEST(JsonReader, PositionalFormTakesDefaultsAtTheEnd) {
    auto settings = model::read_settings(R"(["name","busy","",24250])");
    ASSERT_TRUE(settings) << settings.error();
    Settings expected;
    expected.display_name = "name";
    expected.presence = Presence::Busy;
    EXPECT_EQ(*settings, expected);
}

// nested(d) is one object level plus d-1 arrays, so d levels in all: 127 is accepted and 128
// refused. The prefix before the arrays is 32 characters, so the 127th '[', which opens level 128,
// is at column 32 + 127 = 159.
TEST(JsonReader, NestingIsLimitedTo127Levels) {
    auto nested = [](int depth) {
        return R"({"displayName":"a","port":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(model::read_settings(nested(127)));
    auto refused = model::read_settings(nested(128));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 159");
}

// The messages match the text form without the position. The one exception is an over-long array,
// which reports its length instead of trailing characters.
TEST(JsonReader, ParsedValuesGiveTheSameMessagesWithoutPosition) {
    struct Case {
        nlohmann::json value;
        const char* error;
    };
    const Case cases[] = {
        {nlohmann::json::parse(R"({"displayName":"a"})"), "missing field `port`"},
        {nlohmann::json::parse(R"(["a"])"), "invalid length 3, expected struct Settings with 5 elements"},
        {nlohmann::json::parse(R"(["a","online","",1,[],"x"])"), "invalid length 6, expected fewer elements in array"},
        {nlohmann::json::parse(R"(true)"), "invalid type: boolean `true`, expected struct Settings"},
        {nlohmann::json::parse(R"({"displayName":"a","port":65536})"), "invalid value: integer `65536`, expected u16"},
    };
    for (const auto& c : cases) {
        auto settings = model::read_json_value<Settings>(c.value);
        ASSERT_FALSE(settings) << c.value.dump();
        EXPECT_EQ(settings.error(), c.error);
    }
    // Presence read from a value also takes the one-key object form. An object with two keys is
    // refused.
    auto presence = model::read_json_value<Presence>(nlohmann::json::parse(R"({"away":null})"));
    ASSERT_TRUE(presence);
    EXPECT_EQ(*presence, Presence::Away);
    EXPECT_EQ(model::read_json_value<Presence>("offline").error(),
              "unknown variant `offline`, expected one of `online`, `away`, `busy`");
    EXPECT_FALSE(model::read_json_value<Presence>(nlohmann::json::parse(R"({"away":null,"busy":null})")));
}

// Byte fields are arrays of integers from 0 to 255. A value of 256 is refused as out of u8 range,
// and a string is refused even if it looks encoded. Every field is required: without "key" the
// record is refused.
TEST(JsonReader, IdentityBytesAreArraysOfSmallIntegers) {
    auto identity = model::read_identity(R"({"device_id":"d","certificate":[0,255],"key":[]})");
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->certificate, (model::Bytes{0, 255}));
    EXPECT_EQ(model::read_identity(R"({"device_id":"d","certificate":[256],"key":[]})").error(),
              "invalid value: integer `256`, expected u8 at line 1 column 35");
    EXPECT_EQ(model::read_identity(R"({"device_id":"d","certificate":"AA==","key":[]})").error(),
              "invalid type: string \"AA==\", expected a sequence at line 1 column 37");
    EXPECT_EQ(model::read_identity(R"({"device_id":"d","certificate":[]})").error(),
              "missing field `key` at line 1 column 34");
    EXPECT_EQ(model::read_identity("").error(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
