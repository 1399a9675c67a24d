#pragma once
// A stream over bytes in memory: reads take from `input`, writes append to
// `output`. Reading past the end fails like a closed connection.

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/stream.hpp"

namespace test_support {

class MemoryStream final : public platform::Stream {
public:
    explicit MemoryStream(std::string input = {}) : input(std::move(input)) {}

    Status read_exact(std::span<std::byte> out) override {
        std::size_t n = std::min(out.size(), input.size() - position);
        std::memcpy(out.data(), input.data() + position, n);
        position += n;
        if (n < out.size()) return fail(std::string(platform::END_OF_STREAM_TEXT));
        return {};
    }
    Status write_all(std::span<const std::byte> data) override {
        output.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }
    Status flush() override {
        ++flushes;
        return {};
    }

    std::string input;
    std::size_t position = 0;
    std::string output;
    int flushes = 0;
};

// The 4-byte big-endian length prefix of a frame.
inline std::string frame_prefix(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace test_support
