// Memory that reading one frame costs: for each shape (about 1 MiB, the largest frame a
// peer may send, and a realistic chat envelope) the frame size, the peak of the bytes
// held while `read_frame` reads it (the body and the parsed value included) and their
// ratio (target: at most 8).

#include <cstdio>

#include "../tests/support/frame_memory.hpp"
#include "network/frames.hpp"

int main() {
    std::printf("%-24s %12s %14s %8s\n", "shape", "frame bytes", "peak bytes", "ratio");
    for (const auto& shape : test_support::frame_shapes(network::MAX_FRAME_SIZE)) {
        bool parsed = false;
        std::size_t peak = test_support::frame_read_peak(shape.body, [&](platform::Stream& stream) {
            parsed = network::read_frame(stream).has_value();
        });
        std::printf("%-24s %12zu %14zu %8.2f%s\n", shape.name, shape.body.size(), peak,
                    static_cast<double>(peak) / static_cast<double>(shape.body.size()), parsed ? "" : "  (refused)");
    }
    return 0;
}
