#pragma once
// One frame read as a JSON value that tests can compare.

#include <nlohmann/json.hpp>

#include "network/frames.hpp"

namespace test_support {

inline Result<nlohmann::json> read_frame_value(platform::Stream& stream,
                                               std::size_t limit = network::MAX_FRAME_SIZE) {
    model::JsonDocument document = TRY(network::read_frame(stream, limit));
    return model::json_value_from_node(document.root());
}

}  // namespace test_support
