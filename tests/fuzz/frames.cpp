// Identification lines and frames read from whatever bytes a peer may send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../support/memory_stream.hpp"
#include "network/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader's limit, the rest is the connection.
    std::size_t limit = data[0] & 1 ? network::MAX_FRAME_SIZE : network::MAX_HANDSHAKE_FRAME_SIZE;
    test_support::MemoryStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (data[0] & 2) {
        if (!network::read_line(stream)) return 0;
    }
    while (network::read_frame(stream, limit)) {
    }
    return 0;
}
