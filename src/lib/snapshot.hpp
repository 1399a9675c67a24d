#pragma once
// The page's view of this device, polled every 2 s by each window: identity, settings,
// running, the peers with their unread counts, the transfers, the clock, the interface rows
// and the discovery error, keys in ascending byte order. Offered or accepted transfers past
// their deadline become "expired" (memory only, nothing emitted).

#include <nlohmann/json.hpp>

#include "model/result.hpp"

namespace model {
struct Runtime;
}

namespace lib {

Result<nlohmann::json> snapshot(model::Runtime& runtime);

}  // namespace lib
