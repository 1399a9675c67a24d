#pragma once
// An AppHandle for tests: counts the "state-changed" events it is given.

#include <atomic>

#include "model/runtime.hpp"

namespace test_support {

class RecordingAppHandle : public model::AppHandle {
public:
    void emit_state_changed() noexcept override { ++events; }
    std::atomic<int> events{0};
};

}  // namespace test_support
