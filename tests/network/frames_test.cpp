/*
 * Unit tests for the identification-line reader and the length-prefixed JSON frame reader and
 * writer, run against an in-memory stream. MemoryStream supplies the input bytes and records
 * written output, the read position and the flush count. frame_prefix builds the 4-byte length
 * prefix that comes before each body. The tests pin down size limits, UTF-8 checks, JSON
 * strictness and the exact error texts.
 */
#include <gtest/gtest.h>

#include "network/frames.hpp"
#include "support/frame_value.hpp"
#include "support/memory_stream.hpp"

using test_support::frame_prefix;
using test_support::MemoryStream;
using test_support::read_frame_value;

namespace {

// 63 bytes plus a newline pass, while 64 bytes before the newline are too long, so the newline
// must fall within the first 64 bytes.
TEST(IdentificationLine, ReadsUpToTheNewlineWithinSixtyFourBytes) {
    struct Case {
        std::string input;
        std::optional<std::string> line;  // nullopt: error
        std::string error;
    };
    const std::string too_long = std::string(64, 'a') + "\n";
    // The CR is kept and an empty line is valid. A missing newline yields the stream's
    // end-of-stream error. Invalid UTF-8 is reported with the byte index where it starts, while a
    // well-formed three-byte sequence passes.
    const Case cases[] = {
        {std::string(63, 'a') + "\n", std::string(63, 'a'), ""},
        {too_long, std::nullopt, "識別行が長すぎます"},
        {"TLM_IDENTITY 1\r\n", "TLM_IDENTITY 1\r", ""},
        {"\n", "", ""},
        {"TLM_TLS 1", std::nullopt, std::string(platform::END_OF_STREAM_TEXT)},
        {"ab\xff\n", std::nullopt, "invalid utf-8 sequence from index 2"},
        {"\xe3\x81\x82\n", "\xe3\x81\x82", ""},
        {"\xed\xa0\x80\n", std::nullopt, "invalid utf-8 sequence from index 0"},  // a surrogate
    };
    for (const auto& c : cases) {
        MemoryStream stream(c.input);
        auto line = network::read_line(stream);
        if (c.line) {
            ASSERT_TRUE(line) << line.error();
            EXPECT_EQ(*line, *c.line);
        } else {
            ASSERT_FALSE(line) << c.input;
            EXPECT_EQ(line.error(), c.error);
        }
    }
}

TEST(IdentificationLine, LeavesWhatFollowsTheNewlineForTheFrameReader) {
    // read_line must stop right after the newline, or the frame that follows would lose bytes and
    // fail to parse.
    MemoryStream stream("TLM_AUTO_TLS 1\n" + frame_prefix(7) + "{\"a\":1}");
    EXPECT_EQ(network::read_line(stream).value(), "TLM_AUTO_TLS 1");
    EXPECT_EQ(read_frame_value(stream, network::MAX_HANDSHAKE_FRAME_SIZE).value(), nlohmann::json({{"a", 1}}));
}

// Returns a JSON string literal of exactly n bytes: two quotes around n-2 x's, so n=5 gives quote,
// xxx, quote. n must be at least 2.
std::string json_text_of_size(std::size_t n) { return '"' + std::string(n - 2, 'x') + '"'; }

TEST(Frame, LengthMustBeWithinTheReadersLimit) {
    struct Case {
        std::uint32_t length;
        std::size_t limit;
        bool ok;
    };
    // Zero is refused. 16384 is the handshake maximum and 1048576 the normal one. 1048577 is
    // refused even with a 1 GiB limit, so MAX_FRAME_SIZE bounds any limit a caller passes.
    const Case cases[] = {
        {0, network::MAX_FRAME_SIZE, false},
        {16384, network::MAX_HANDSHAKE_FRAME_SIZE, true},
        {16385, network::MAX_HANDSHAKE_FRAME_SIZE, false},
        {1048576, network::MAX_FRAME_SIZE, true},
        {1048577, network::MAX_FRAME_SIZE, false},
        {1048577, 1u << 30, false},
    };
    for (const auto& c : cases) {
        MemoryStream stream(frame_prefix(c.length) + (c.length ? json_text_of_size(c.length) : ""));
        auto value = network::read_frame(stream, c.limit);
        EXPECT_EQ(value.has_value(), c.ok) << c.length;
        if (!c.ok) {
            EXPECT_EQ(value.error(), "不正なフレームサイズ");
            // Position 4 means only the prefix was consumed, and the oversized body was never
            // read.
            EXPECT_EQ(stream.position, 4u) << "no body is read";
        }
    }
}

TEST(Frame, BodyIsOneJsonValueWithWhiteSpaceAround) {
    struct Case {
        std::string body;
        bool ok;
    };
    // Whitespace around the value is allowed. Trailing text, a truncated object, an empty body and
    // invalid UTF-8 inside a string are refused.
    const Case cases[] = {
        {"{\"a\":1} \n", true}, {" [1,2]\t\r\n", true}, {"{\"a\":1}x", false},
        {"{\"a\":1", false},    {"", false},            {"\"\xff\"", false},
    };
    for (const auto& c : cases) {
        MemoryStream stream(frame_prefix(static_cast<std::uint32_t>(c.body.size())) + c.body);
        auto value = network::read_frame(stream);
        EXPECT_EQ(value.has_value(), c.ok) << c.body;
    }
    // With a repeated key the later value wins: the body of 13 bytes parses to a equal to 2.
    MemoryStream repeated(frame_prefix(13) + "{\"a\":1,\"a\":2}");
    EXPECT_EQ(read_frame_value(repeated).value(), nlohmann::json({{"a", 2}}));
}

TEST(Frame, StreamEndingInsidePrefixOrBodyIsTheStreamsError) {
    // Two bytes of a prefix, or 4 of a 10-byte body, end early, and the error is the stream's own
    // end-of-stream text rather than a frame error.
    for (std::string input : {std::string("\0\0", 2), frame_prefix(10) + "{\"a\""}) {
        MemoryStream stream(input);
        auto value = network::read_frame(stream);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error(), platform::END_OF_STREAM_TEXT);
    }
}

TEST(Frame, WriterSendsCompactSortedJsonUpToOneMebibyte) {
    MemoryStream stream;
    // The body is written compact with keys sorted, whatever the insertion order, and flushed
    // exactly once.
    ASSERT_TRUE(network::write_frame(stream, nlohmann::json{{"version", 1}, {"data", {{"type", "ping"}}}, {"deviceId", "x"}}));
    const std::string body = R"({"data":{"type":"ping"},"deviceId":"x","version":1})";
    EXPECT_EQ(stream.output, frame_prefix(static_cast<std::uint32_t>(body.size())) + body);
    EXPECT_EQ(stream.flushes, 1);

    MemoryStream exact;
    // A string of MAX_FRAME_SIZE-2 characters encodes to exactly MAX_FRAME_SIZE bytes with its
    // quotes. One more character is refused before anything is written.
    ASSERT_TRUE(network::write_frame(exact, nlohmann::json(std::string(network::MAX_FRAME_SIZE - 2, 'x'))));
    EXPECT_EQ(exact.output.size(), 4 + network::MAX_FRAME_SIZE);
    MemoryStream over;
    auto too_big = network::write_frame(over, nlohmann::json(std::string(network::MAX_FRAME_SIZE - 1, 'x')));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), "フレームが大きすぎます");
    EXPECT_TRUE(over.output.empty());
}

}  // namespace
