#pragma once
// The two lowest layers of every peer connection: the identification line
// that opens it, and length-prefixed JSON frames (4-byte big-endian length,
// then 1 to MAX_FRAME_SIZE bytes of compact JSON) on plain and TLS streams.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json.hpp"
#include "model/result.hpp"
#include "platform/stream.hpp"

namespace network {

inline constexpr std::size_t MAX_LINE_SIZE = 64;                 // the newline included
inline constexpr std::size_t MAX_FRAME_SIZE = 1'048'576;         // every frame body
inline constexpr std::size_t MAX_HANDSHAKE_FRAME_SIZE = 16'384;  // frames before the request

inline constexpr const char* LINE_TOO_LONG_TEXT = "識別行が長すぎます";
inline constexpr const char* BAD_FRAME_SIZE_TEXT = "不正なフレームサイズ";
inline constexpr const char* FRAME_TOO_LARGE_TEXT = "フレームが大きすぎます";

// One identification line without its newline, read a byte at a time so that
// nothing behind the newline is consumed.
Result<std::string> read_line(platform::Stream& stream);
// Writes text and the newline in one write.
Status write_line(platform::Stream& stream, const std::string& text);

// The body of one frame whose length is 1 to min(limit, MAX_FRAME_SIZE); the
// buffer is allocated only after the length has been checked.
Result<std::string> read_frame_body(platform::Stream& stream, std::size_t limit);
Status write_frame_body(platform::Stream& stream, const std::string& body);

// A frame holding any JSON value (a repeated key: the last value counts), kept as the
// checked body with a slot of eight bytes per value; records read from it are read as
// from an already parsed value.
Result<model::JsonDocument> read_frame(platform::Stream& stream, std::size_t limit = MAX_FRAME_SIZE);
// Compact JSON with object keys in ascending byte order.
Status write_frame(platform::Stream& stream, const nlohmann::json& value);

// A frame holding one record, read by the record rules (by key or by position).
template <class T>
Result<T> read_record_frame(platform::Stream& stream, std::size_t limit) {
    auto body = TRY(read_frame_body(stream, limit));
    model::JsonDocument document = TRY(model::parse_json_document(std::move(body)));
    return model::read_json_node<T>(document.root());
}
// A record written whole, in its declared key order.
inline Status write_record_frame(platform::Stream& stream, const nlohmann::ordered_json& record) {
    return write_frame_body(stream, model::to_json_text(record));
}

}  // namespace network
