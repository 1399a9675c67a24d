#pragma once
// The test applied to ids received from peers: 32 hexadecimal digits, plain or
// grouped 8-4-4-4-12, the grouped form also in braces or behind "urn:uuid:",
// digits of either case, any version. Ids are then kept as received.

#include <string_view>

#include "model/result.hpp"

namespace identity {

Status parse_uuid(std::string_view text);

}  // namespace identity
