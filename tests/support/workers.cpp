/*
 * Polls Runtime.workers every 5 ms until it equals count or a 15-second steady-clock deadline
 * passes; wait_for_idle is the count-zero case.
 */
#include "support/workers.hpp"

#include <chrono>
#include <thread>

namespace test_support {

bool wait_for_workers(model::Runtime& runtime, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (runtime.workers.load() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool wait_for_idle(model::Runtime& runtime) { return wait_for_workers(runtime, 0); }

}  // namespace test_support
