#pragma once
// Waiting for a device's connection and probe threads (Runtime.workers) to end.

#include <cstddef>

#include "model/runtime.hpp"

namespace test_support {

// Waits up to 15 seconds until Runtime.workers holds count; whether it came to.
bool wait_for_workers(model::Runtime& runtime, std::size_t count);
// The same for 0: every worker has ended.
bool wait_for_idle(model::Runtime& runtime);

}  // namespace test_support
