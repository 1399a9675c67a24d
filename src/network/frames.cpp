/*
 * Implements the line and frame layers over platform::Stream. read_line collects bytes up to a
 * newline, then checks that the line is well-formed UTF-8 using decode_utf8. Frames carry a 4-byte
 * big-endian length ahead of the body. read_frame and write_frame wrap the body functions with
 * parse_json_document and to_json_text. Any failure from read_exact or write_all is passed
 * straight up through TRY.
 */
#include "network/frames.hpp"

#include <array>
#include <optional>

#include "model/json.hpp"
#include "model/utf8.hpp"

namespace network {

namespace {

// The index of the first byte that does not start a well-formed UTF-8 sequence, if any.
std::optional<std::size_t> invalid_utf8_at(std::string_view text) {
    // Stepping by each decoded length keeps at on sequence starts, so the reported index is where
    // the bad sequence begins.
    for (std::size_t at = 0; at < text.size();) {
        auto c = model::decode_utf8(text, at);
        if (!c) return at;
        at += c->length;
    }
    return std::nullopt;
}

std::span<const std::byte> as_bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

}  // namespace

Result<std::string> read_line(platform::Stream& stream) {
    std::string line;
    // The count includes the newline: a line of 63 bytes plus its newline fits, while 64 bytes
    // without a newline end the loop with the too-long error.
    for (std::size_t i = 0; i < MAX_LINE_SIZE; ++i) {
        std::array<std::byte, 1> byte{};
        TRY(stream.read_exact(byte));
        char c = static_cast<char>(byte[0]);
        if (c == '\n') {
            // The check runs only once the whole line is in, so the index counts from the line's
            // first byte with the newline excluded.
            if (auto at = invalid_utf8_at(line)) return fail("invalid utf-8 sequence from index " + std::to_string(*at));
            return line;
        }
        line.push_back(c);
    }
    return fail(LINE_TOO_LONG_TEXT);
}

Status write_line(platform::Stream& stream, const std::string& text) {
    return stream.write_all(as_bytes(text + '\n'));
}

Result<std::string> read_frame_body(platform::Stream& stream, std::size_t limit) {
    std::array<std::byte, 4> prefix{};
    TRY(stream.read_exact(prefix));
    // Assembled big-endian, so the prefix 00 00 01 00 gives 256.
    std::size_t length = (std::to_integer<std::size_t>(prefix[0]) << 24) | (std::to_integer<std::size_t>(prefix[1]) << 16) |
                         (std::to_integer<std::size_t>(prefix[2]) << 8) | std::to_integer<std::size_t>(prefix[3]);
    // Zero is rejected, and limit can only lower the cap below MAX_FRAME_SIZE, never raise it.
    if (length == 0 || length > std::min(limit, MAX_FRAME_SIZE)) return fail(BAD_FRAME_SIZE_TEXT);
    std::string body(length, '\0');
    TRY(stream.read_exact(std::as_writable_bytes(std::span(body.data(), body.size()))));
    return body;
}

Status write_frame_body(platform::Stream& stream, const std::string& body) {
    // Keeping the body within MAX_FRAME_SIZE also makes the cast to 32 bits lossless.
    if (body.size() > MAX_FRAME_SIZE) return fail(FRAME_TOO_LARGE_TEXT);
    auto n = static_cast<std::uint32_t>(body.size());
    // Prefix and body in one write: one TLS record, one segment for a small frame.
    std::string frame;
    frame.reserve(4 + body.size());
    // Each narrowing to char keeps only the low byte of the shifted value, so 300 is written as 00
    // 00 01 2C.
    frame += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    frame += body;
    TRY(stream.write_all(as_bytes(frame)));
    // The flush follows the write so the frame is not left waiting in the stream's buffer while
    // the other side expects it.
    return stream.flush();
}

Result<model::JsonDocument> read_frame(platform::Stream& stream, std::size_t limit) {
    return model::parse_json_document(TRY(read_frame_body(stream, limit)), model::JsonSource::Value);
}

Status write_frame(platform::Stream& stream, const nlohmann::json& value) {
    return write_frame_body(stream, model::to_json_text(value));
}

}  // namespace network
