// Every allocation of this test program is counted (support/frame_memory.hpp): reading a
// frame, as a JSON value or as a record, holds at most eight times the frame's size.
#include <gtest/gtest.h>

#include "identity/public_identity.hpp"
#include "network/frames.hpp"
#include "support/frame_memory.hpp"

namespace {

constexpr std::size_t MAX_RATIO = 8;

TEST(FrameMemory, ReadingAFrameHoldsAtMostEightTimesItsSize) {
    auto shapes = test_support::frame_shapes(network::MAX_FRAME_SIZE);
    std::string certificate = test_support::frame_shapes(network::MAX_FRAME_SIZE - 100).front().body;
    shapes.push_back({"record with a large byte string",
                      R"({"deviceId":"d","displayName":"n","certificate":)" + certificate + R"(,"fingerprint":"f"})"});
    for (const auto& shape : shapes) {
        bool value_read = false;
        std::size_t value_peak = test_support::frame_read_peak(shape.body, [&](platform::Stream& stream) {
            value_read = network::read_frame(stream).has_value();
        });
        EXPECT_TRUE(value_read) << shape.name;
        EXPECT_LE(value_peak, MAX_RATIO * shape.body.size()) << shape.name << " read as a JSON value";

        std::size_t record_peak = test_support::frame_read_peak(shape.body, [&](platform::Stream& stream) {
            (void)network::read_record_frame<identity::PublicIdentity>(stream, network::MAX_FRAME_SIZE);
        });
        EXPECT_LE(record_peak, MAX_RATIO * shape.body.size()) << shape.name << " read as a record";
    }
}

}  // namespace
